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

// Who may change what is at `native`, or "" when only this user and root can.
QString writableByOthers(const QString& shown, const struct stat& st, bool isProgram)
{
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(shown).arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return QString();
    // Entries of a sticky folder can be renamed or removed only by their owner, so
    // nobody else can put a program in place of one that is checked here.
    if (!isProgram && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        return QString();
    return QStringLiteral("%1 can be written by other users (mode %2)")
        .arg(shown)
        .arg(QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'));
}

// The file itself, then every folder above it up to /.
QString checkChain(const QString& absolute)
{
    QString current = absolute;
    bool isProgram = true;
    for (;;) {
        struct stat st {};
        if (::stat(QFile::encodeName(current).constData(), &st) != 0)
            return QStringLiteral("cannot examine %1: %2").arg(current, errnoText(errno));
        if (isProgram && !S_ISREG(st.st_mode))
            return QStringLiteral("%1 is not a regular file").arg(current);
        if (QString why = writableByOthers(current, st, isProgram); !why.isEmpty())
            return why;
        if (current == QLatin1String("/"))
            return QString();
        isProgram = false;
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            return QString();
        current = parent;
    }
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

QString programTrustProblem(const QString& path)
{
    const QFileInfo info(path);
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    // The path as given (its folders decide who could swap a link in it) and the file
    // it leads to.
    if (QString why = checkChain(absolute); !why.isEmpty())
        return why;
    const QString real = info.canonicalFilePath();
    if (real.isEmpty())
        return QStringLiteral("%1 cannot be resolved").arg(absolute);
    if (real != absolute)
        return checkChain(real);
    return QString();
}

} // namespace halvex::platform
