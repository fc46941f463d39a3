// libFuzzer target: LocalSigner's reading of the helper's answer (standard output as
// the helper wrote it), then the certificate list or signature inside it.
#include "quiet.h"
#include "services/token/local_signer.h"

#include <QByteArray>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>

using namespace halvex;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    halvexFuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const LocalSignOutcome<QJsonObject> answer = LocalSigner::_readAnswer(output, QByteArray(), 0, QStringLiteral("fuzz"));
    if (!answer)
        return 0;
    const QList<TokenCert> certs = LocalSigner::_certsFrom(*answer);
    for (const TokenCert& c : certs)
        (void)c.der.size();
    const QJsonValue signature = answer->value(QLatin1String("signature_hex"));
    if (signature.isString())
        (void)LocalSigner::_decodeHex(signature.toString());
    return 0;
}
