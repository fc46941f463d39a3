// libFuzzer target: the certificate reader must refuse or read any bytes, never crash,
// hang or read out of bounds. Every field of a certificate it reads is touched so that
// the sanitizers see the texts and lists it built.

#include "services/cert_reader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto details = halvex::readCertificate(bytes);
    if (!details)
        return 0;
    qsizetype total = details->serialHex.size() + details->keyAlgorithmOid.size() + details->keyAlgorithmName.size()
                    + details->rsaExponent.size() + details->sha1Hex.size() + details->sha256Hex.size() + details->keyBits;
    for (const auto& name : {details->subject, details->issuer})
        for (const auto& [key, value] : name)
            total += key.size() + value.size();
    for (const auto& list : {details->keyUsages, details->extKeyUsages, details->altNames})
        for (const QString& s : list)
            total += s.size();
    if (details->notAfter)
        total += details->notAfter->date().day();
    volatile qsizetype sink = total;
    (void)sink;
    return 0;
}
