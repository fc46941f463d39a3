#pragma once

#include <QStringList>

namespace halvex::platform {

// The PKCS#11 modules the token watcher tries, in this order, while it knows of no
// token. Always five entries; the fifth is tried only on every fourth idle scan.
//  - Windows: the vendors' modules in the system folder.
//  - Linux: p11-kit's proxy module first (it reaches every module registered with
//    p11-kit, SoftHSM2 and OpenSC included), then the vendors' Linux modules.
QStringList idleScanModules();

} // namespace halvex::platform

namespace halvex::platform {

// The PKCS#11 module the user chose in the settings, kept in the preferences; "" when
// none is chosen. The token watcher tries it before every other module.
QString chosenModule();
// Keeps `path` as the chosen module; "" forgets the choice.
void setChosenModule(const QString& path);
// The modules searched for a token, in order: the chosen one (when there is one), then
// the idle-scan modules, each once.
QStringList moduleSearchOrder();

} // namespace halvex::platform
