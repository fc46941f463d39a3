/*
 * Builds a token by running a script in a temporary directory, then points this process at the
 * result through environment variables. The constructor does not throw or assert: callers check
 * ok() first and find the script's output in error(). The certificate readers work on the files
 * the script left, and the signature check uses OpenSSL alone, independent of the token.
 */
#include "support/token_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace halvex::test {

TokenFixture::TokenFixture(const QStringList& makeTokenArgs)
{
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // The extra options go before the two positional arguments, the directory and the PIN.
    make.start(QStringLiteral("bash"), QStringList{QStringLiteral(HALVEX_SOURCE_DIR "/tests/fixtures/make-token")}
                                           + makeTokenArgs + QStringList{_dir.path(), QString::fromLatin1(kPin)});
    // Waits up to two minutes. On failure the environment stays untouched and the merged output
    // becomes the error text.
    if (!make.waitForFinished(120000) || make.exitCode() != 0) {
        _error = QString::fromUtf8(make.readAll());
        return;
    }
    qputenv("SOFTHSM2_CONF", _dir.filePath(QStringLiteral("softhsm2.conf")).toLocal8Bit());
    qputenv("HALVEX_LOCALSIGN", QByteArrayLiteral(HALVEX_LOCALSIGN_BIN));
    _ok = true;
}

QString TokenFixture::pkiDir() const
{
    return _dir.filePath(QStringLiteral("pki"));
}

QByteArray TokenFixture::certDer(const QString& name) const
{
    QFile f(pkiDir() + QLatin1Char('/') + name + QStringLiteral(".der"));
    // A file that cannot be opened gives an empty array, so thumbprint() then hashes zero bytes
    // and still returns 40 hex digits.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TokenFixture::thumbprint(const QString& name) const
{
    return QString::fromLatin1(QCryptographicHash::hash(certDer(name), QCryptographicHash::Sha1).toHex());
}

bool verifyDigestSignature(const QByteArray& certDer, const QByteArray& digest, const QByteArray& signature)
{
    // d2i_X509 advances the pointer it is given, hence a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.constData());
    X509* cert = d2i_X509(nullptr, &p, certDer.size());
    if (!cert)
        return false;
    EVP_PKEY* key = X509_get_pubkey(cert);
    bool ok = false;
    if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr)) {
        if (EVP_PKEY_verify_init(ctx) == 1) {
            if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
                // The digest's length picks the hash: 20 bytes means SHA-1, 48 SHA-384, 64 SHA-512
                // and any other length SHA-256. RSA needs it because the padded block names the
                // hash.
                const EVP_MD* md = digest.size() == 20 ? EVP_sha1() : digest.size() == 48 ? EVP_sha384()
                                 : digest.size() == 64 ? EVP_sha512() : EVP_sha256();
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
                EVP_PKEY_CTX_set_signature_md(ctx, md);
            }
            // Only 1 means a match; 0 is a mismatch and a negative value an error, so a plain
            // truth test would accept errors.
            ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                                 static_cast<size_t>(signature.size()),
                                 reinterpret_cast<const unsigned char*>(digest.constData()),
                                 static_cast<size_t>(digest.size())) == 1;
        }
        EVP_PKEY_CTX_free(ctx);
    }
    // X509_get_pubkey returned a reference of its own, released separately from the certificate.
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

} // namespace halvex::test
