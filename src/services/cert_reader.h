#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace halvex {

// One certificate read in full for display. Every text is taken from the certificate as
// it is (UTF-8); nothing here is escaped or trusted.
struct CertDetails {
    // Names as (attribute key, value) in the certificate's order; the key is the
    // attribute's dotted object identifier.
    using Name = QList<std::pair<QString, QString>>;
    Name subject;
    Name issuer;
    QString serialHex;                     // upper-case hexadecimal, even digit count
    std::optional<QDateTime> notBefore;    // UTC
    std::optional<QDateTime> notAfter;     // UTC
    QString keyAlgorithmOid;               // e.g. "1.2.840.113549.1.1.1"
    QString keyAlgorithmName;              // conventional name, e.g. "rsaEncryption"; "" when unknown
    int keyBits = 0;                       // 0 when unknown
    QString rsaExponent;                   // decimal; "" unless RSA
    // Key usages as upper-case identifiers ("DIGITAL_SIGNATURE", …, "DECIPHER_ONLY"),
    // in the bits' order; extended key usages as upper-case identifiers ("SERVER_AUTH",
    // "CLIENT_AUTH", …) or, for an unnamed purpose, its dotted object identifier.
    QStringList keyUsages;
    QStringList extKeyUsages;
    // Subject alternative names as texts: e-mail addresses, DNS names, URIs, IP
    // addresses, directory names; other kinds by their kind's name.
    QStringList altNames;
    QString sha1Hex;                       // lower-case, of the DER
    QString sha256Hex;
};

// Reads a DER certificate. None for anything that is not one certificate in DER (empty,
// damaged, truncated, larger than kMaxCertificateBytes); never throws or crashes on any
// input. Trailing bytes after the certificate make it unreadable too.
inline constexpr qsizetype kMaxCertificateBytes = 256 * 1024;
std::optional<CertDetails> readCertificate(const QByteArray& der);

} // namespace halvex
