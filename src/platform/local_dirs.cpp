/*
 * Works out the folders for shared machine data and the user's documents, trying environment
 * variables first and then fixed or Qt-supplied locations.
 */
#include "platform/local_dirs.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace halvex::platform {

QString joinPath(const QString& a, const QString& b)
{
    // With an empty a, b is returned as it stands, without separator conversion.
    if (a.isEmpty())
        return b;
    QString joined = a;
    // A separator already at the end is not doubled: "/srv/" and "x" give "/srv/x".
    if (!joined.endsWith(QLatin1Char('/')) && !joined.endsWith(QDir::separator()))
        joined += QDir::separator();
    return QDir::toNativeSeparators(joined + b);
}

QString machineDataDir()
{
    const QString programData = qEnvironmentVariable("ProgramData");
    if (!programData.isEmpty())
        return joinPath(programData, QStringLiteral("Halvex"));
#if defined(Q_OS_WIN)
    return QStringLiteral("C:\\ProgramData\\Halvex");
#else
    const QString varLib = QStringLiteral("/var/lib");
    const QFileInfo existing(varLib + QStringLiteral("/halvex"));
    // An existing folder must itself be writable; a missing one is accepted when /var/lib is
    // writable, since it can then be created.
    if (existing.isDir() ? existing.isWritable() : QFileInfo(varLib).isWritable())
        return existing.filePath();
    return joinPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), QStringLiteral("Halvex"));
#endif
}

QString documentsDir()
{
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return joinPath(profile, QStringLiteral("Documents"));
    const QString home = qEnvironmentVariable("HOMEPATH");
    if (!home.isEmpty())
        return joinPath(home, QStringLiteral("Documents"));
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

} // namespace halvex::platform
