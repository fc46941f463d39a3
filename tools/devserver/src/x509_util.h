#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Certificate reading and test-signature checking with OpenSSL.
namespace devserver::x509 {

struct CertInfo {
    QByteArray der;
    QString thumbprint;  // lower-case hex SHA-1 of the DER
    QString serialHex;   // upper-case hex, zero-padded to an even number of digits
    QString subject;     // display form: CN, OU, O, ST, C, E first, then the rest
    QString issuer;
    QString commonName;  // subject CN, or "" when there is none
    QDateTime notBefore; // UTC
    QDateTime notAfter;  // UTC
};

std::optional<CertInfo> parseDer(const QByteArray &der);

// Every certificate in a PEM file (one or more blocks) or a single DER file.
QList<CertInfo> loadCertificateFile(const QString &path, QString *error);

// True when `signature` over `digest` (a SHA-1, SHA-256, SHA-384 or SHA-512
// digest, told apart by its length) verifies with the certificate's public key.
// RSA: PKCS#1 v1.5 with the digest's DigestInfo, PKCS#1 v1.5 over the bare
// digest, or PSS; EC: DER or raw r||s (the PKCS#11 form); Ed25519 over the
// digest bytes.
bool verifyDigestSignature(const QByteArray &certDer, const QByteArray &digest,
                           const QByteArray &signature);

} // namespace devserver::x509
