#include "platform/token_modules.h"

#include <QFileInfo>

namespace halvex::platform {

namespace {

// p11-kit's proxy module where the distribution installs it; the bare file name (for
// the dynamic loader's own search) when none of the usual places has it.
QString p11KitProxy()
{
    static const QString found = [] {
        const QStringList places = {
#if defined(__x86_64__)
            QStringLiteral("/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"),
#elif defined(__aarch64__)
            QStringLiteral("/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so"),
#endif
            QStringLiteral("/usr/lib64/p11-kit-proxy.so"),
            QStringLiteral("/usr/lib/p11-kit-proxy.so"),
        };
        for (const QString& p : places) {
            if (QFileInfo(p).isFile())
                return p;
        }
        return QStringLiteral("p11-kit-proxy.so");
    }();
    return found;
}

} // namespace

QStringList idleScanModules()
{
    return {
        p11KitProxy(),
        // The vendors' own Linux modules, for tokens whose driver package does not
        // register with p11-kit: ePass2003, mToken, Precision (InnaIT), and Watchdata
        // ProxKey last (tried every fourth idle scan).
        QStringLiteral("/usr/lib/libcastle.so.1.0.0"),
        QStringLiteral("/usr/lib/libgm3000_pkcs11.so"),
        QStringLiteral("/usr/lib/libinnait_pkcs11.so"),
        QStringLiteral("/usr/lib/WatchData/ProxKey/lib/libwdpkcs_SignatureP11.so"),
    };
}

} // namespace halvex::platform
