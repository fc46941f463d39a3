/*
 * Keeps the login entry as one value of the user's Run registry key, opened afresh for each check
 * or change.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QSettings>

namespace halvex::platform {

namespace {
const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValueName = QStringLiteral("Halvex User");
} // namespace

QString autostartLocation()
{
    return kRunKey + QStringLiteral("\\") + kValueName;
}

bool autostartEnabled()
{
    QSettings run(kRunKey, QSettings::NativeFormat);
    return run.contains(kValueName);
}

QString setAutostart(bool enabled, const QString& program)
{
    QSettings run(kRunKey, QSettings::NativeFormat);
    // The quotes keep a path with spaces in one piece, as in "C:\My Apps\h.exe" --hidden.
    if (enabled)
        run.setValue(kValueName, QStringLiteral("\"%1\" --hidden").arg(QDir::toNativeSeparators(program)));
    else
        run.remove(kValueName);
    // QSettings may delay writes, so status() reports a failed one only after sync().
    run.sync();
    if (run.status() != QSettings::NoError)
        return QStringLiteral("Could not change the Run key");
    return QString();
}

} // namespace halvex::platform
