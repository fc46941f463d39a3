// The local-sign helper's Windows loading path on its own (its OS layer and PKCS#11
// module class, without the OpenSSL parts that MinGW cannot link here): reads a
// module path (UTF-8) on standard input, loads the module, and writes one line per
// token ("token LABEL|SERIAL") and per certificate ("cert HEX-OF-DER").
#include <string>

#include "os.h"
#include "pkcs11.h"

using namespace halvex::localsign;

namespace {

std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace

int main()
{
    os::prepareStandardStreams();
    std::string path;
    char chunk[4096];
    for (long n; (n = os::readStandardInput(chunk, sizeof chunk)) > 0;)
        path.append(chunk, static_cast<std::size_t>(n));
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();

    Module module;
    if (std::string error = module.open(path); !error.empty()) {
        os::writeStandardOutput("error " + error + "\n");
        return 1;
    }
    std::string error;
    const auto slots = module.slotsWithToken(error);
    if (!slots) {
        os::writeStandardOutput("error " + error + "\n");
        return 1;
    }
    for (CK_SLOT_ID slot : *slots) {
        CK_TOKEN_INFO info{};
        if (module.fn()->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        os::writeStandardOutput("token " + trimmedField(info.label, sizeof info.label) + "|"
            + trimmedField(info.serialNumber, sizeof info.serialNumber) + "\n");
        Session session(module.fn(), slot);
        if (session.open() != CKR_OK)
            continue;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
        for (CK_OBJECT_HANDLE cert : session.find(tmpl)) {
            if (auto der = session.attribute(cert, CKA_VALUE))
                os::writeStandardOutput("cert " + hex(*der) + "\n");
        }
    }
    return 0;
}
