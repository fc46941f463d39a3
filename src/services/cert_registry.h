#pragma once

#include "services/cert_registration.h"
#include "services/token/signer_cert.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace halvex {

// A certificate registered with the service, as the back end lists it.
struct RegisteredCert {
    qint64 id = 0;           // the back end's id; the certId of link codes
    QString subject;         // subject DN as the back end stores it
    QString issuer;
    QString certSerial;      // hexadecimal
    QString thumbprint;
    std::optional<QDateTime> notAfter;
    QByteArray certDer;

    // The subject's CN, trimmed; else the whole subject; else "Certificate".
    QString commonName() const;

    static RegisteredCert fromJson(const QJsonObject& o);
};

// The limit of one issuer certificate download; tests shorten it.
struct CertRegistryTimings {
    std::chrono::milliseconds caDownload{8000};
};

// Which of the token's signing certificates are registered with the service, which
// certificate authorities the service trusts, and what may be done with each signing
// certificate: registered, registerable, untrusted (its issuer chain does not reach a
// trusted root) or revoked. Follows the token watcher and recomputes on every change
// of the token's signing certificates.
class CertRegistry : public QObject {
    Q_OBJECT
public:
    // The first call subscribes the registry to the token watcher.
    static CertRegistry& instance();

    // The file name of the national root certificate in the fallback repository.
    static inline const QString kNationalRoot = QStringLiteral("CCAIndia2022.cer");
    // The built-in fallback repository; "ca_repository_url" in assets/config.json
    // replaces it.
    static inline const QString kDefaultCaRepositoryUrl = QStringLiteral("https://cca.gov.in/repository");

    bool isRegistered(const SignerCert& cert) const;
    bool isRegisterable(const SignerCert& cert) const;
    bool isUntrusted(const SignerCert& cert) const;
    // The walk up its issuer chain stopped because an issuer's certificate could not be
    // downloaded (its address did not answer): whether the chain is trusted is unknown,
    // and a refresh asks again.
    bool isIssuerUnfetched(const SignerCert& cert) const;
    bool isRevoked(const SignerCert& cert) const;
    // The token's signing certificates that may be registered, in the watcher's order.
    QList<SignerCert> registerableTokenCerts() const;
    // A copy: later changes of the registry do not show in it.
    QList<RegisteredCert> registered() const { return _registered; }
    bool loading() const { return _loading; }
    bool ready() const { return _ready; }
    const QSet<QString>& trustedRoots() const { return _trustedRoots; }

    // Full reload: registered certificates, trusted roots, then the outcomes. Does
    // nothing while no one is signed in or while a refresh or recomputation runs.
    QCoro::Task<void> refresh();
    // Registers a token certificate after proving possession of its key with a test
    // signature made with `pin`. Never fails to its caller. (The call the screens know
    // as "register", a reserved word here.)
    QCoro::Task<RegisterResult> registerCert(SignerCert cert, QString pin);

    // ---- steps, public for tests -------------------------------------------------
    void _onTokenChanged();
    QCoro::Task<void> _recomputeOnly();
    QCoro::Task<bool> _loadRegistered();
    QCoro::Task<bool> _loadTrustedRoots();
    QCoro::Task<void> _computeEligibility();
    // The first other certificate in `certs` whose subject is the certificate's issuer.
    static std::optional<SignerCert> _issuerOf(const SignerCert& cert, const QList<SignerCert>& certs);
    // Whether the issuer chain above `cert` reaches a trusted root, among `allCerts`
    // and downloaded issuer certificates; at most 6 steps, each verified by signature.
    QCoro::Task<bool> _chainsToTrusted(SignerCert cert, QList<SignerCert> allCerts);
    struct ChainWalk {
        bool trusted = false;
        bool issuerUnfetched = false; // stopped where an issuer could not be downloaded
        std::optional<QByteArray> issuerDer; // the verified issuer of `cert`, when found
    };
    QCoro::Task<ChainWalk> _walkChain(SignerCert cert, QList<SignerCert> allCerts);
    // The issuer of `cert` whose key verifies its signature: on the token first, else
    // downloaded through its AIA (or the fallback repository).
    QCoro::Task<std::optional<QByteArray>> _verifiedIssuer(SignerCert cert, QList<SignerCert> allCerts);
    // Whether `certDer`'s signature verifies with the public key of `issuerDer`.
    static bool _signedBy(const QByteArray& certDer, const QByteArray& issuerDer);
    QCoro::Task<std::optional<QByteArray>> _fetchIssuerCa(QByteArray der);
    static std::optional<QString> _extractAiaUrl(const QByteArray& der);
    QCoro::Task<std::optional<QByteArray>> _fetchCa(QString url);
    static QByteArray _toDer(const QByteArray& bytes);
    static QString _sha1(const QByteArray& bytes);
    QCoro::Task<QString> _mintLinkCode(QString certId);

    // The fallback repository base URL, without a trailing "/".
    QString caRepositoryUrl() const;
    void setCaRepositoryUrl(const QString& url);
    // Reads "ca_repository_url" from a configuration file; a missing or empty key
    // keeps the built-in value.
    void loadSettings(const QString& configPath);

    const QHash<QString, QByteArray>& caCache() const { return _caCache; }
    void setTimings(const CertRegistryTimings& timings) { _timings = timings; }
    const CertRegistryTimings& timings() const { return _timings; }
    // Forgets everything, settings and timings included; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    CertRegistry();
    bool _signedIn() const;
    QString _keyOf(const SignerCert& cert) const;

    QString _lastTokenKey;
    QSet<QString> _registeredSerials;
    QList<RegisteredCert> _registered;
    QSet<QString> _trustedRoots;
    QSet<QString> _registerable;
    QSet<QString> _revoked;
    QSet<QString> _untrusted;
    QSet<QString> _issuerUnfetched;
    bool _loading = false;
    bool _ready = false;
    QHash<QString, QByteArray> _caCache;

    std::optional<QString> _caRepositoryUrl; // none: read the configuration on first use
    CertRegistryTimings _timings;
};

} // namespace halvex
