/*
 * Keeps the start-at-login choice in the preferences and calls setAutostart to make the system's
 * entry match it.
 */
#include "platform/autostart.h"

#include "platform/preferences.h"

namespace halvex::platform {

namespace {
const QString kStartAtLoginKey = QStringLiteral("settings/startAtLogin");
}

bool autostartChosen()
{
    return Preferences::instance().boolean(kStartAtLoginKey).value_or(true);
}

QString chooseAutostart(bool enabled, const QString& program)
{
    auto& prefs = Preferences::instance();
    // Stored before the entry is written, so the choice remains even when setAutostart returns an
    // error.
    prefs.setBoolean(kStartAtLoginKey, enabled);
    prefs.sync();
    return setAutostart(enabled, program);
}

QString applyAutostartDefault(const QString& program)
{
    if (Preferences::instance().contains(kStartAtLoginKey))
        return QString();
    return chooseAutostart(true, program);
}

} // namespace halvex::platform
