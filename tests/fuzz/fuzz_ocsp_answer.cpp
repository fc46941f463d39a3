// libFuzzer target: the reading of an OCSP responder's answer about a certificate of
// the test PKI's issuing CA (data/issuer.der), signature, entry and times included.
#include "quiet.h"
#include "services/revocation.h"

#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvex;

namespace {
QByteArray g_issuer;
QByteArray g_certId;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    halvexFuzzQuiet();
    QFile file(QStringLiteral(HALVEX_FUZZ_DATA_DIR "/issuer.der"));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    g_issuer = file.readAll();
    // leaf-rsa of the test PKI.
    g_certId = Revocation::_certId(QByteArray::fromHex("48A1C0DE000000000000000000001001"), g_issuer).value();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const RevocationStep step = Revocation::_readOcspAnswer(body, g_certId, g_issuer);
    (void)step.result.size();
    return 0;
}
