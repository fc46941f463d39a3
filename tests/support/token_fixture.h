#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace halvex::test {

// A real SoftHSM2 token loaded with the test PKI's signing certificates
// (tests/fixtures/make-token), reached through the real local-sign helper. Sets
// SOFTHSM2_CONF and HALVEX_LOCALSIGN for this process.
class TokenFixture {
public:
    static constexpr const char* kPin = "123456";

    // `makeTokenArgs` are extra options of make-token (e.g. "--second").
    explicit TokenFixture(const QStringList& makeTokenArgs = {});
    bool ok() const { return _ok; }
    QString error() const { return _error; }

    QString pkiDir() const;
    // The DER bytes of a certificate of the PKI, such as "leaf-rsa".
    QByteArray certDer(const QString& name) const;
    // Lower-case SHA-1 of a certificate's DER.
    QString thumbprint(const QString& name) const;

private:
    QTemporaryDir _dir;
    bool _ok = false;
    QString _error;
};

// Verifies a signature made on the token over `digest` with the certificate's key
// (RSA PKCS#1 v1.5 with the DigestInfo of the digest's length, or ECDSA).
bool verifyDigestSignature(const QByteArray& certDer, const QByteArray& digest, const QByteArray& signature);

} // namespace halvex::test
