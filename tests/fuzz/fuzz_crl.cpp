// libFuzzer target: the reading of a downloaded CRL (DER or PEM) for a serial number,
// verified with the test PKI's issuing CA (data/issuer.der).
#include "quiet.h"
#include "services/revocation.h"

#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvex;

namespace {
QByteArray g_issuer;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    halvexFuzzQuiet();
    QFile file(QStringLiteral(HALVEX_FUZZ_DATA_DIR "/issuer.der"));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    g_issuer = file.readAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // leaf-revoked of the test PKI, listed in the fixture's CRL.
    static const QString serial = QStringLiteral("C8A1C0DE000000000000000000001005");
    (void)Revocation::_readCrl(body, serial, g_issuer);
    (void)Revocation::_readCrl(body, serial, std::nullopt);
    return 0;
}
