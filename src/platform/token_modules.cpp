/*
 * Stores the chosen module path trimmed under one preferences key, with a blank path meaning no
 * choice, and builds the search list afresh from it on each call.
 */
#include "platform/token_modules.h"

#include "platform/preferences.h"

namespace halvex::platform {

namespace {
const QString kChosenModuleKey = QStringLiteral("token/chosenModule");
}

QString chosenModule()
{
    return Preferences::instance().string(kChosenModuleKey).value_or(QString()).trimmed();
}

void setChosenModule(const QString& path)
{
    auto& prefs = Preferences::instance();
    if (path.trimmed().isEmpty())
        prefs.remove(kChosenModuleKey);
    else
        prefs.setString(kChosenModuleKey, path.trimmed());
    prefs.sync();
}

QStringList moduleSearchOrder()
{
    QStringList order;
    const QString chosen = chosenModule();
    if (!chosen.isEmpty())
        order.append(chosen);
    for (const QString& m : idleScanModules()) {
        // The comparison is by exact text: choosing B with idle modules A, B, C gives B, A, C.
        if (!order.contains(m))
            order.append(m);
    }
    return order;
}

} // namespace halvex::platform
