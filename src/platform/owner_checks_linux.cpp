#include "platform/owner_checks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace halvex::platform {

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

bool makePrivateDir(const QString& path, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QString absolute = QDir::cleanPath(QDir().absoluteFilePath(path));
    // Every missing folder from the top down, each made 0700 by mkdir itself.
    QStringList missing;
    for (QString p = absolute; !p.isEmpty() && p != QLatin1String("/"); p = QFileInfo(p).path()) {
        struct stat st {};
        if (::lstat(QFile::encodeName(p).constData(), &st) == 0)
            break;
        missing.prepend(p);
    }
    for (const QString& p : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(p).constData(), 0700) != 0 && errno != EEXIST)
            return fail(QStringLiteral("cannot create %1: %2").arg(p, errnoText(errno)));
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(absolute).constData(), &st) != 0)
        return fail(QStringLiteral("cannot examine %1: %2").arg(absolute, errnoText(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1 is not a folder").arg(absolute));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("%1 belongs to another user (uid %2)").arg(absolute).arg(st.st_uid));
    // A folder an earlier version made 0755 is narrowed.
    if ((st.st_mode & 077) != 0 && ::chmod(QFile::encodeName(absolute).constData(), 0700) != 0)
        return fail(QStringLiteral("cannot make %1 private: %2").arg(absolute, errnoText(errno)));
    return true;
}

} // namespace halvex::platform
