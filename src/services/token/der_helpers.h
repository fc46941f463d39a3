#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Small hand-written walkers over certificate DER, for the few facts that are needed
// without a full X.509 parse (and on certificates a parser might refuse), and the PEM
// wrapping that the X.509 parser takes.
namespace halvex {

// The DER as PEM text: "-----BEGIN CERTIFICATE-----", the standard Base64 of the DER in
// lines of 64 characters, "-----END CERTIFICATE-----", joined by single line feeds,
// without a line feed at the end.
QString derToPem(const QByteArray& der);

// For the element whose tag stands at offset i: the offset just past its end. The
// length byte L follows the tag; below 0x80 it is the content length, otherwise its
// low seven bits give the number of big-endian length bytes that follow. None when the
// header or the element runs past the end of `der`.
std::optional<qsizetype> tlvEnd(const QByteArray& der, qsizetype i);
// For the element whose tag stands at offset i: the offset just past its tag and
// length bytes (where its content starts). None when that runs past the end.
std::optional<qsizetype> skipTag(const QByteArray& der, qsizetype i);

// The issuer and subject Names of a certificate exactly as encoded (tag, length and
// content), as lower-case hexadecimal; both "" when the DER does not have the shape of
// a certificate or anything runs out of range.
struct RawNames {
    QString issuerHex;
    QString subjectHex;
};
RawNames _rawNames(const QByteArray& der);

// The key usage names set in the first byte of the key usage extension's bits, found
// by a byte search for the extension's OID: digitalSignature, nonRepudiation,
// keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, cRLSign, encipherOnly
// (in that order; decipherOnly sits in the second byte and is never reported). Empty
// when no key usage is found.
QStringList keyUsageBits(const QByteArray& der);

} // namespace halvex
