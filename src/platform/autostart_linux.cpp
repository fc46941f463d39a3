#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace halvex::platform {

namespace {

QString autostartDir()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

// One argument of Exec= as desktop entries quote it: in double quotes, with ", `, $ and
// \ escaped by a backslash; then the value's own escaping doubles every backslash, and
// a per cent sign (a field code otherwise) is doubled.
QString execArgument(const QString& arg)
{
    QString quoted;
    for (const QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

} // namespace

QString autostartLocation()
{
    return autostartDir() + QStringLiteral("/halvex-user.desktop");
}

bool autostartEnabled()
{
    return QFileInfo(autostartLocation()).isFile();
}

QString setAutostart(bool enabled, const QString& program)
{
    const QString path = autostartLocation();
    if (!enabled) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return QStringLiteral("Could not remove %1").arg(path);
        return QString();
    }
    if (!QDir().mkpath(autostartDir()))
        return QStringLiteral("Could not create %1").arg(autostartDir());
    // Control characters would break the line-based file; such a program path cannot
    // be started from an entry.
    for (const QChar c : program) {
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("The program's path cannot be written to an autostart entry");
    }
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Halvex User\n"
                                        "Comment=Signs with your USB token for your other computers\n"
                                        "Exec=%1 --hidden\n"
                                        "Icon=halvex-user\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execArgument(program));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        return QStringLiteral("Could not write %1").arg(path);
    return QString();
}

} // namespace halvex::platform
