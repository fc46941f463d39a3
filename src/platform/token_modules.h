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
