#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace halvex::test {

// A certificate and its private key.
struct Issued {
    QByteArray der;
    std::shared_ptr<EVP_PKEY> key;
};

// What a certificate made on the spot carries. Keys are EC P-256 (fast to make);
// signatures are real, made with the issuer's key.
struct CertOptions {
    QString cn = QStringLiteral("Test Certificate");
    QString org = QStringLiteral("Halvex Test");
    const Issued* issuer = nullptr; // none: self-signed
    QByteArray subjectOf{};         // a certificate whose subject Name is copied instead
    QByteArray serialHex = "01";
    int notBeforeDays = -1;
    int notAfterDays = 365;
    bool ca = false;
    bool ocspSigning = false;       // extended key usage OCSPSigning
    QStringList caIssuers{};        // authority information access: CA issuers
    QString ocspUrl{};              // authority information access: OCSP
    QStringList crlUrls{};          // CRL distribution points
    // An extra non-critical extension (private OID) holding these bytes.
    QByteArray extraExtension{};
};

Issued issue(const CertOptions& options);
// A certificate and key from PEM files (as make-pki writes them).
Issued loadIssued(const QString& certPem, const QString& keyPem);

// A CRL of `issuer` listing the serials (hexadecimal), signed with `signer` (the
// issuer itself unless given); DER, or PEM text with `pem`.
// `lastUpdate` and `nextUpdate` are seconds from now; no `nextUpdate` leaves it out.
struct CrlTimes {
    long lastUpdate = -3600;
    std::optional<long> nextUpdate = 7 * 86400L;
};
QByteArray makeCrl(const Issued& issuer, const QList<QByteArray>& revokedSerialHex, bool pem = false,
                   const Issued* signer = nullptr, CrlTimes times = {});

// An OCSP answer about `certDer` (issued by `issuer`), signed by `signer` with its
// certificate included, plus `extraCerts`. `status`: 0 good, 1 revoked, 2 unknown.
// With `certIdBytes` the response's CertID is exactly those DER bytes.
struct OcspAnswer {
    QByteArray certDer;
    const Issued* issuer = nullptr;
    const Issued* signer = nullptr;
    int status = 0;
    QByteArray certIdBytes;
    QList<QByteArray> extraCerts;
    // The single response's times, in seconds from now; no `nextUpdate` leaves it out.
    long thisUpdate = 0;
    std::optional<long> nextUpdate = 300;
};
QByteArray makeOcspResponse(const OcspAnswer& answer);

// The request OpenSSL itself makes for a certificate (SHA-1 CertID, no nonce).
QByteArray opensslOcspRequest(const QByteArray& certDer, const QByteArray& issuerDer);

QString pemOf(const QByteArray& der, const char* label = "CERTIFICATE");
QByteArray keyPem(const Issued& issued);
QString sha1Hex(const QByteArray& data);
QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freePort();

// Runs tests/fixtures/make-pki into `dir` with the given URLs; "" on success, else
// what went wrong.
QString makePki(const QString& fixturesDir, const QString& dir, const QString& baseUrl, const QString& ocspUrl);

// Runs tests/fixtures/make-token into `dir` with the PKI in `pkiDir`, the PIN and the
// extra options, and takes over the environment it prints (SOFTHSM2_CONF,
// HALVEX_TEST_PKCS11_MODULE, HALVEX_PKI_DIR). "" on success, else what went wrong.
QString makeToken(const QString& fixturesDir, const QString& dir, const QString& pkiDir, const QString& pin,
                  const QStringList& options);

// A real `openssl ocsp` responder process on a loopback port for the life of the
// object.
class OcspResponder {
public:
    OcspResponder() = default;
    ~OcspResponder();
    OcspResponder(const OcspResponder&) = delete;
    OcspResponder& operator=(const OcspResponder&) = delete;

    // Starts `openssl ocsp -index … -CA … -rsigner … -rkey … -port …` and waits (up
    // to 20 s) until the port accepts connections. "" on success. `validity` are the
    // responder's -nmin/-ndays arguments (none: answers without a next update);
    // `clockOffset` (libfaketime's "-30d", "+2h", …) runs it with a shifted clock.
    QString start(const QString& index, const QString& caPem, const QString& signerPem, const QString& signerKey,
                  quint16 port, const QStringList& validity = {QStringLiteral("-nmin"), QStringLiteral("5")},
                  const QString& clockOffset = QString());
    void stop();
    bool running() const { return _process && _process->state() != QProcess::NotRunning; }

private:
    std::unique_ptr<QProcess> _process;
};

} // namespace halvex::test
