#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace halvex::test {

// A certificate made on the spot with OpenSSL, for tests that need particular names,
// key usages, serials or dates. All share one EC P-256 key; signatures are real but
// made with that key whatever the issuer says.
struct CertParams {
    // (field, value) in order; the field is a short name ("CN", "O") or a dotted OID.
    QList<std::pair<QString, QString>> subject = {{QStringLiteral("CN"), QStringLiteral("Test Signer")}};
    // Empty: the subject (a self-issued certificate).
    QList<std::pair<QString, QString>> issuer;
    // The keyUsage extension as openssl config text ("critical,digitalSignature"); ""
    // for none.
    QString keyUsage;
    // Big-endian serial bytes as hexadecimal.
    QByteArray serialHex = "01";
    // Validity relative to now, in days.
    int notBeforeDays = -1;
    int notAfterDays = 365;
    // X.509 v1 (no version field, no extensions) instead of v3.
    bool version1 = false;
};

QByteArray makeCertDer(const CertParams& params);

// The DER encoding of the subject / issuer Name of a certificate, per OpenSSL.
QByteArray subjectNameDer(const QByteArray& certDer);
QByteArray issuerNameDer(const QByteArray& certDer);

QString sha1Hex(const QByteArray& data);

// Writes an executable /bin/sh script ("#!/bin/sh" plus `body`) and returns its path.
QString writeScript(const QString& path, const QByteArray& body);

} // namespace halvex::test
