#include "services/halvex_paths.h"

#include "platform/local_dirs.h"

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
    if (!QDir().mkpath(dir)) {
        qDebug().noquote() << "[Paths] could not create the data directory" << dir;
        co_return std::nullopt;
    }
    co_return dir;
}

} // namespace halvex
