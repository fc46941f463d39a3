// libFuzzer target: the hand-written DER walkers over arbitrary bytes taken as a
// certificate: element ends and content starts at every offset, the raw issuer and
// subject names, key usage bits, the issuer's name and key for OCSP, the OCSP and AIA
// URLs, and the certificate facts revocation checking reads with OpenSSL.
#include "quiet.h"
#include "services/cert_registry.h"
#include "services/revocation.h"
#include "services/token/der_helpers.h"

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
    const QByteArray der(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (qsizetype i = 0; i < der.size() && i < 512; ++i) {
        if (const auto end = tlvEnd(der, i))
            Q_ASSERT(*end > i && *end <= der.size());
        if (const auto content = skipTag(der, i))
            Q_ASSERT(*content > i && *content <= der.size());
    }
    const RawNames names = _rawNames(der);
    (void)names.issuerHex.size();
    (void)keyUsageBits(der);
    (void)Revocation::_extractSubjectName(der);
    (void)Revocation::_extractPublicKeyBitString(der);
    (void)Revocation::_extractOcspUrl(der);
    (void)CertRegistry::_extractAiaUrl(der);
    if (const auto cert = Revocation::_parse(der))
        (void)cert->crlUrls.size();
    if (size < 4096)
        (void)derToPem(der);
    return 0;
}
