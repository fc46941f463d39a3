/*
 * Gives the fixed list of PKCS#11 driver paths under System32 for the idle scan on Windows;
 * nothing here checks that the files exist.
 */
#include "platform/token_modules.h"

namespace halvex::platform {

QStringList idleScanModules()
{
    return {
        QStringLiteral("C:\\Windows\\System32\\cryptoida_pkcs11.dll"),
        QStringLiteral("C:\\Windows\\System32\\eps2003csp11v2.dll"),
        QStringLiteral("C:\\Windows\\System32\\InnaITPKCS11Driver.dll"),
        QStringLiteral("C:\\Windows\\System32\\HYP2003csp11IND.dll"),
        QStringLiteral("C:\\Windows\\System32\\SignatureP11.dll"),
    };
}

} // namespace halvex::platform
