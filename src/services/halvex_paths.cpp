#include "services/halvex_paths.h"

#include "platform/local_dirs.h"
#include "platform/owner_checks.h"

#include <QDebug>
#include <QDir>


namespace halvex {

QString HalvexPaths::dataDir()
{
    return platform::machineDataDir();
}

QString HalvexPaths::file(const QString& name)
{
    return platform::joinPath(dataDir(), name);
}

QCoro::Task<std::optional<QString>> HalvexPaths::ensureDir()
{
    const QString dir = dataDir();
    // For this user alone on Linux; refused when another user owns it.
    QString error;
    if (!platform::makePrivateDir(dir, &error)) {
        qDebug().noquote() << "[Paths] no data directory:" << error;
        co_return std::nullopt;
    }
    co_return dir;
}

} // namespace halvex
