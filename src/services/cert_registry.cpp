/*
 * Sorts the token's signing certificates into outcome sets, which the query methods then read by
 * lower-case thumbprint. A refresh loads the registered certificates and the trusted roots from
 * the back end, then takes each certificate through the registered, expiry, issuer chain and
 * revocation checks; a token change after a successful refresh repeats just the checks. Issuers
 * are looked for on the token first and then downloaded, and one is accepted only when its key
 * verifies the signature below it. The work runs in coroutines that suspend on the network, so
 * _loading keeps runs from overlapping, and changed() is emitted when a run starts and when it
 * ends.
 */
#include "services/cert_registry.h"

#include "services/auth_session.h"
#include "services/config.h"
#include "services/display_text.h"
#include "services/json_body.h"
#include "services/reply_limit.h"
#include "services/revocation.h"
#include "services/sign_history_service.h"
#include "services/token/der_helpers.h"
#include "services/token/token_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace halvex {

namespace {

// Folds a missing value into "", for fields where absent and empty mean the same.
QString textOf(const QJsonObject& o, QLatin1String key)
{
    return jsonText(o.value(key)).value_or(QString());
}

// The back end's id: a JSON integer as it stands, otherwise its text read as a decimal
// integer; 0 when missing or not a number.
qint64 idOf(const QJsonValue& v)
{
    // LLONG_MIN serves as the "not an integer" answer of toInteger(). Since it is also a possible
    // id, the double is compared with it: 42 is returned at once, -2^63 is recognised as genuine,
    // and 12.5 falls through to the text reading.
    if (v.isDouble()) {
        const double d = v.toDouble();
        const qint64 i = v.toInteger(LLONG_MIN);
        if (i != LLONG_MIN || d == static_cast<double>(LLONG_MIN))
            return i;
    }
    const auto text = jsonText(v);
    if (!text)
        return 0;
    bool ok = false;
    // The whole text must be a number in range: "42" gives 42, while "42a" or an overflowing value
    // clears `ok` and gives 0.
    const qint64 n = text->toLongLong(&ok, 10);
    return ok ? n : 0;
}

// The answer of a back-end GET decoded as JSON; none when no answer came or it is not
// JSON.
std::optional<QJsonDocument> decodedBody(const HttpResponse& r)
{
    if (!r.completed)
        return std::nullopt;
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(r.body, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}

} // namespace

// ---- RegisteredCert ----------------------------------------------------------------

QString RegisteredCert::commonName() const
{
    // Read with the name's escapes, so "CN=Trusted Bank\, Legal Dept" keeps its comma.
    const QString name = commonNameOfDn(subject).trimmed();
    // A name made only of spaces is empty after trimming and also gets the fallback, so the caller
    // never receives a blank name.
    if (!name.isEmpty())
        return name;
    return QStringLiteral("Certificate");
}

// Never rejects an entry: missing or mistyped fields keep their defaults, such as id 0, empty
// texts or no expiry date.
RegisteredCert RegisteredCert::fromJson(const QJsonObject& o)
{
    RegisteredCert c;
    c.id = idOf(o.value(QLatin1String("id")));
    c.subject = textOf(o, QLatin1String("subject"));
    c.issuer = textOf(o, QLatin1String("issuer"));
    c.certSerial = textOf(o, QLatin1String("certSerial"));
    c.thumbprint = textOf(o, QLatin1String("thumbprint"));
    const QJsonValue notAfter = o.value(QLatin1String("notAfter"));
    if (notAfter.isString())
        c.notAfter = parseIsoDateTime(notAfter.toString());
    const QJsonValue der = o.value(QLatin1String("certDerBase64"));
    if (der.isString() && !der.toString().isEmpty()) {
        // Decoding stops at the first invalid character, so damaged text leaves certDer empty
        // instead of holding bytes with a gap in them.
        auto decoded = QByteArray::fromBase64Encoding(der.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            c.certDer = decoded.decoded;
    }
    return c;
}

// ---- the registry ------------------------------------------------------------------

CertRegistry::CertRegistry()
{
    connect(&TokenService::instance(), &TokenService::changed, this, &CertRegistry::_onTokenChanged);
}

CertRegistry& CertRegistry::instance()
{
    // Created on the first call and never deleted, so no destructor runs during program exit, when
    // other objects may already be gone.
    static CertRegistry* registry = new CertRegistry();
    return *registry;
}

void CertRegistry::resetForTests()
{
    _lastTokenKey.clear();
    _registeredSerials.clear();
    _registered.clear();
    _trustedRoots.clear();
    _registerable.clear();
    _revoked.clear();
    _untrusted.clear();
    _issuerUnfetched.clear();
    _loading = false;
    _ready = false;
    _caCache.clear();
    // Back to "not read yet", so the next caRepositoryUrl() reads the configuration again.
    _caRepositoryUrl.reset();
    _timings = CertRegistryTimings{};
}

bool CertRegistry::_signedIn() const
{
    const AuthSession& auth = AuthSession::instance();
    // Both are needed: the user id becomes part of the request path in _loadRegistered().
    // registerCert() applies the same condition.
    return auth.token().has_value() && auth.userId().has_value();
}

QString CertRegistry::_keyOf(const SignerCert& cert) const
{
    // The outcome sets are filled and searched with this form, so the letter case of a thumbprint
    // does not matter.
    return cert.thumbprint.toLower();
}

bool CertRegistry::isRegistered(const SignerCert& cert) const
{
    // Looked up by serial number, not by thumbprint, because _loadRegistered() fills this set from
    // the "certSerial" fields. Both sides are in lower case.
    return _registeredSerials.contains(cert.serialHex.toLower());
}

bool CertRegistry::isRegisterable(const SignerCert& cert) const
{
    return _registerable.contains(_keyOf(cert));
}

bool CertRegistry::isUntrusted(const SignerCert& cert) const
{
    return _untrusted.contains(_keyOf(cert));
}

bool CertRegistry::isIssuerUnfetched(const SignerCert& cert) const
{
    return _issuerUnfetched.contains(_keyOf(cert));
}

bool CertRegistry::isRevoked(const SignerCert& cert) const
{
    return _revoked.contains(_keyOf(cert));
}

QList<SignerCert> CertRegistry::registerableTokenCerts() const
{
    QList<SignerCert> out;
    // Starts from what the token holds now, so a certificate that has been removed is not offered
    // even while its key is still in the set.
    for (const SignerCert& c : TokenService::instance().certs()) {
        if (isRegisterable(c))
            out.append(c);
    }
    return out;
}

// ---- settings ----------------------------------------------------------------------

QString CertRegistry::caRepositoryUrl() const
{
    // Lazy reading behind a const getter. loadSettings() ends in setCaRepositoryUrl() on every
    // path, so the optional holds a value when it is dereferenced below.
    if (!_caRepositoryUrl)
        const_cast<CertRegistry*>(this)->loadSettings(AppConfig::assetPath(QStringLiteral("config.json")));
    return *_caRepositoryUrl;
}

void CertRegistry::setCaRepositoryUrl(const QString& url)
{
    QString u = url.trimmed();
    // Callers append "/" and a file name, so "host/repo//" is kept as "host/repo". An empty result
    // is stored as well and switches the repository fallback off in _fetchIssuerCa().
    while (u.endsWith(QLatin1Char('/')))
        u.chop(1);
    _caRepositoryUrl = u;
}

void CertRegistry::loadSettings(const QString& configPath)
{
    // The built-in address stands unless the file gives a string that is not blank; a missing
    // file, invalid JSON or another type leaves it in place.
    QString url = kDefaultCaRepositoryUrl;
    QFile file(configPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        const QJsonValue v = doc.object().value(QLatin1String("ca_repository_url"));
        if (v.isString() && !v.toString().trimmed().isEmpty())
            url = v.toString();
    }
    setCaRepositoryUrl(url);
}

// ---- token changes and refreshes -------------------------------------------------

void CertRegistry::_onTokenChanged()
{
    QStringList thumbprints;
    for (const SignerCert& c : TokenService::instance().certs())
        thumbprints << c.thumbprint;
    // Identifies the token contents by thumbprints in the watcher's order, for example "aa|bb", so
    // a changed order counts as a change too. No certificates give "", which equals the initial
    // value, so a first signal from an empty token does nothing.
    const QString key = thumbprints.join(QLatin1Char('|'));
    if (key == _lastTokenKey)
        return;
    _lastTokenKey = key;
    // The key stays recorded even when nothing runs now, so the same token contents do
    // not start a computation later.
    if (!_signedIn() || _loading)
        return;
    // Once a refresh has succeeded, the lists from the back end are at hand and only the outcomes
    // need recomputing. Before that, the full load is started. Neither is waited for here; the
    // result is announced through changed().
    if (_ready)
        QCoro::connect(_recomputeOnly(), this, [] {});
    else
        QCoro::connect(refresh(), this, [] {});
}

QCoro::Task<void> CertRegistry::refresh()
{
    if (!_signedIn() || _loading)
        co_return;
    // Set before the first co_await, so a second call made while this one is suspended returns at
    // the check above.
    _loading = true;
    Q_EMIT changed();
    // Each step in a statement of its own: g++ 12 miscompiles co_await inside && .
    const bool registeredLoaded = co_await _loadRegistered();
    // The roots are not requested when the first load failed. After a failed first refresh _ready
    // stays false, so the next change of the token contents tries the full load again.
    bool rootsLoaded = false;
    if (registeredLoaded)
        rootsLoaded = co_await _loadTrustedRoots();
    if (rootsLoaded) {
        co_await _computeEligibility();
        _ready = true;
    }
    _loading = false;
    Q_EMIT changed();
}

// Does not test _loading itself; _onTokenChanged() does so before starting it. It works on the
// registered serials and roots already loaded.
QCoro::Task<void> CertRegistry::_recomputeOnly()
{
    _loading = true;
    Q_EMIT changed();
    co_await _computeEligibility();
    _loading = false;
    Q_EMIT changed();
}

QCoro::Task<bool> CertRegistry::_loadRegistered()
{
    _registeredSerials.clear();
    _registered.clear();
    const std::optional<qint64> userId = AuthSession::instance().userId();
    if (!userId)
        co_return false;
    const QString path = QStringLiteral("/api/host/link-cert?userId=") + QString::number(*userId);
    const HttpResponse r = co_await AuthSession::instance().get(path);
    const std::optional<QJsonDocument> doc = decodedBody(r);
    if (!doc)
        co_return false;
    const QJsonValue certs = doc->object().value(QLatin1String("certs"));
    // Valid JSON without a "certs" list counts as a completed load with nothing registered, so the
    // refresh goes on; only a missing or undecodable answer stops it.
    if (!doc->isObject() || !certs.isArray())
        co_return true;
    const QJsonArray list = certs.toArray();
    for (const QJsonValue& element : list) {
        if (!element.isObject())
            continue;
        RegisteredCert c = RegisteredCert::fromJson(element.toObject());
        // An entry without a serial number is still listed, but it cannot mark a token certificate
        // as registered.
        if (!c.certSerial.isEmpty())
            _registeredSerials.insert(c.certSerial.toLower());
        _registered.append(std::move(c));
    }
    co_return true;
}

QCoro::Task<bool> CertRegistry::_loadTrustedRoots()
{
    _trustedRoots.clear();
    const HttpResponse r = co_await AuthSession::instance().get(QStringLiteral("/api/cert/trusted-roots"));
    const std::optional<QJsonDocument> doc = decodedBody(r);
    if (!doc)
        co_return false;
    const QJsonValue roots = doc->object().value(QLatin1String("roots"));
    if (!doc->isObject() || !roots.isArray())
        co_return true;
    const QJsonArray list = roots.toArray();
    for (const QJsonValue& element : list) {
        if (!element.isObject())
            continue;
        const QString thumbprint = textOf(element.toObject(), QLatin1String("thumbprint"));
        // Lower case, because _walkChain() looks up lower-cased token thumbprints and the
        // lower-case hex from _sha1() in this set.
        if (!thumbprint.isEmpty())
            _trustedRoots.insert(thumbprint.toLower());
    }
    co_return true;
}

QCoro::Task<void> CertRegistry::_computeEligibility()
{
    // The four sets start empty, and the loop below puts a certificate into one of them at most.
    // Registered and expired certificates end up in none.
    _registerable.clear();
    _revoked.clear();
    _untrusted.clear();
    _issuerUnfetched.clear();
    const TokenService& token = TokenService::instance();
    // Both lists are held as values, because the token may change while the loop is suspended; a
    // reference into the service could then point at replaced data.
    const QList<SignerCert> certs = token.certs();
    const QList<SignerCert> all = token.allCerts();
    // One certificate at a time: each check is awaited before the next starts.
    for (const SignerCert& cert : certs) {
        const QString key = _keyOf(cert);
        // Skipped before any network access, since a registered certificate needs no further
        // outcome.
        if (isRegistered(cert))
            continue;
        // Compared in UTC. A certificate without an expiry date is not treated as expired, and one
        // is still accepted at the exact instant of its expiry.
        if (cert.notAfter && QDateTime::currentDateTimeUtc() > *cert.notAfter)
            continue;
        // The revocation check takes the issuer whose key verified the certificate: the
        // chain walk's first step, or without trusted roots the same search alone.
        std::optional<QByteArray> issuerDer;
        if (!_trustedRoots.isEmpty()) {
            const ChainWalk walk = co_await _walkChain(cert, all);
            if (!walk.trusted) {
                // A network failure says nothing about the issuer's standing.
                (walk.issuerUnfetched ? _issuerUnfetched : _untrusted).insert(key);
                // Without a trusted chain there is no revocation request; the certificate already
                // has its outcome.
                continue;
            }
            issuerDer = walk.issuerDer;
        } else {
            issuerDer = co_await _verifiedIssuer(cert, all);
        }
        // Suspends again, so registerCert() may complete in the meantime. That is why the
        // registered set is consulted a second time after it.
        const RevStatus status = co_await Revocation::check(cert.der, issuerDer);
        // A registration that succeeded while this check ran has the last word.
        if (isRegistered(cert))
            continue;
        if (status == RevStatus::revoked)
            _revoked.insert(key);
        else
            _registerable.insert(key);
    }
}

// Matches by name alone, without a signature check, unlike _verifiedIssuer().
std::optional<SignerCert> CertRegistry::_issuerOf(const SignerCert& cert, const QList<SignerCert>& certs)
{
    const QString own = cert.thumbprint.toLower();
    for (const SignerCert& c : certs) {
        // Names are compared as raw hex, so they must agree byte for byte. The certificate itself
        // is excluded, so a self-signed one does not find itself, and an empty subject is excluded
        // so that it cannot match an empty issuer.
        if (c.thumbprint.toLower() != own && !c.subjectRawHex.isEmpty() && c.subjectRawHex == cert.issuerRawHex)
            return c;
    }
    return std::nullopt;
}

// ---- the chain walk ----------------------------------------------------------------

QCoro::Task<bool> CertRegistry::_chainsToTrusted(SignerCert cert, QList<SignerCert> allCerts)
{
    // Reduces the walk to yes or no: false covers both an untrusted chain and one whose issuer
    // could not be downloaded.
    const ChainWalk walk = co_await _walkChain(std::move(cert), std::move(allCerts));
    co_return walk.trusted;
}

QCoro::Task<CertRegistry::ChainWalk> CertRegistry::_walkChain(SignerCert cert, QList<SignerCert> allCerts)
{
    // Each step goes up by name and is taken only when the issuer's key verifies the
    // signature of the certificate below: a certificate that merely names a real CA as
    // its issuer (and points at it by AIA) does not reach that CA's root.
    ChainWalk walk;
    // These three always describe the same certificate, the highest one reached so far, and must
    // move up together.
    QByteArray currentDer = cert.der;
    QString issuer = cert.issuerRawHex;
    QString subject = cert.subjectRawHex;
    // Holds the hashes of certificates already passed. Two authorities that certify each other
    // would otherwise send the walk round in a circle.
    QSet<QString> visited{_sha1(currentDer)};

    // With a chain of signer, intermediate and trusted root, step 0 takes the intermediate and
    // step 1 finds the root and returns. The bound also limits how many issuers are downloaded for
    // one certificate.
    for (int step = 0; step < 6; ++step) {
        // The top of the chain, or no issuer name to follow. Each certificate taken on the way was
        // compared with the trusted roots when it was reached, so ending here means untrusted.
        if (issuer.isEmpty() || issuer == subject)
            co_return walk;
        // A certificate on the token with the issuer's name but another key (an older
        // key of the same CA, or a look-alike) is passed over.
        const SignerCert* found = nullptr;
        for (const SignerCert& c : allCerts) {
            // The cheap name comparison comes first, so hashing and signature verification run
            // only for candidates with the right name.
            if (!c.subjectRawHex.isEmpty() && c.subjectRawHex == issuer && !visited.contains(_sha1(c.der))
                && _signedBy(currentDer, c.der)) {
                // Points into the coroutine's own copy of the list, which lives as long as the
                // walk.
                found = &c;
                break;
            }
        }
        if (found) {
            // Only step 0 finds the direct issuer of the starting certificate, the one the
            // revocation check needs. It stays recorded even if the walk ends higher up without a
            // trusted root.
            if (step == 0)
                walk.issuerDer = found->der;
            if (_trustedRoots.contains(found->thumbprint.toLower())) {
                walk.trusted = true;
                co_return walk;
            }
            visited.insert(_sha1(found->der));
            currentDer = found->der;
            issuer = found->issuerRawHex;
            subject = found->subjectRawHex;
            continue;
        }
        const std::optional<QByteArray> fetched = co_await _fetchIssuerCa(currentDer);
        if (!fetched) {
            // Tells the caller that the answer is unknown rather than negative; `trusted` stays
            // false either way.
            walk.issuerUnfetched = true;
            co_return walk;
        }
        // A downloaded issuer whose key does not verify the step ends the walk.
        if (!_signedBy(currentDer, *fetched))
            co_return walk;
        if (step == 0)
            walk.issuerDer = *fetched;
        currentDer = *fetched;
        // A download brings only bytes, so its SHA-1 takes the place of the thumbprint a token
        // certificate carries.
        const QString hash = _sha1(currentDer);
        if (_trustedRoots.contains(hash)) {
            walk.trusted = true;
            co_return walk;
        }
        // Candidates from the token were filtered against `visited` beforehand; a downloaded one
        // can only be tested now.
        if (visited.contains(hash))
            co_return walk;
        visited.insert(hash);
        // Reads the names out of the DER so that the next step can continue as it does after a
        // token certificate.
        const RawNames names = _rawNames(currentDer);
        issuer = names.issuerHex;
        subject = names.subjectHex;
    }
    // All six steps were used without meeting a trusted root, so `trusted` is still false.
    co_return walk;
}

QCoro::Task<std::optional<QByteArray>> CertRegistry::_verifiedIssuer(SignerCert cert, QList<SignerCert> allCerts)
{
    // The token is searched first, which spares a download. A candidate with the right name whose
    // key does not fit is passed over and the search goes on.
    for (const SignerCert& c : allCerts) {
        if (c.thumbprint.toLower() != cert.thumbprint.toLower() && !c.subjectRawHex.isEmpty()
            && c.subjectRawHex == cert.issuerRawHex && _signedBy(cert.der, c.der))
            co_return c.der;
    }
    // A certificate that names itself as issuer, or names none, has no separate issuer to
    // download.
    if (cert.issuerRawHex.isEmpty() || cert.issuerRawHex == cert.subjectRawHex)
        co_return std::nullopt;
    const std::optional<QByteArray> fetched = co_await _fetchIssuerCa(cert.der);
    // The download may have come from a fallback address, so it is accepted only if its key
    // verifies the certificate.
    if (fetched && _signedBy(cert.der, *fetched))
        co_return fetched;
    co_return std::nullopt;
}

bool CertRegistry::_signedBy(const QByteArray& certDer, const QByteArray& issuerDer)
{
    // d2i_X509() moves the pointer it is given past the bytes it reads, so it works on these local
    // pointers and not on the arrays' own.
    const auto* c = reinterpret_cast<const unsigned char*>(certDer.constData());
    const auto* i = reinterpret_cast<const unsigned char*>(issuerDer.constData());
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(certDer.size()));
    X509* issuer = d2i_X509(nullptr, &i, static_cast<long>(issuerDer.size()));
    // A borrowed pointer that belongs to `issuer`: it must not be freed here and must be used
    // before X509_free(issuer).
    EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
    // X509_verify() returns 1 for a match, 0 for a mismatch and may return a negative value on
    // error, so a plain truth test would take an error for success. Input that cannot be parsed
    // leaves a null pointer and gives false.
    const bool verified = cert && key && X509_verify(cert, key) == 1;
    // X509_free() accepts null, so no case distinction is needed after a failed parse.
    X509_free(cert);
    X509_free(issuer);
    // Failed parsing or verification leaves entries in the thread's OpenSSL error queue, which a
    // later, unrelated call could mistake for its own.
    ERR_clear_error();
    return verified;
}

// Tries up to three places in order: the address found in the certificate, the same file name in
// the repository, then the national root. The first download that succeeds is returned without
// checking that it is the right issuer; both callers do that with _signedBy().
QCoro::Task<std::optional<QByteArray>> CertRegistry::_fetchIssuerCa(QByteArray der)
{
    const QString repository = caRepositoryUrl();
    const std::optional<QString> url = _extractAiaUrl(der);
    if (url) {
        const std::optional<QByteArray> named = co_await _fetchCa(*url);
        if (named)
            co_return named;
        const QString path = url->section(QLatin1Char('?'), 0, 0);
        // The part after the last "/", so a path ending in "/certs/SubCA.crt" is looked up in the
        // repository as "SubCA.crt".
        const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        if (!segment.isEmpty() && !repository.isEmpty()) {
            const std::optional<QByteArray> same = co_await _fetchCa(repository + QLatin1Char('/') + segment);
            if (same)
                co_return same;
        }
    }
    if (repository.isEmpty())
        co_return std::nullopt;
    // Reached when the certificate holds no usable address or the earlier downloads failed. It
    // helps where the national root is itself the issuer; otherwise the caller's signature check
    // rejects it.
    co_return co_await _fetchCa(repository + QLatin1Char('/') + kNationalRoot);
}

std::optional<QString> CertRegistry::_extractAiaUrl(const QByteArray& der)
{
    // The certificate is searched as text instead of being parsed. Bytes outside printable ASCII
    // stay spaces, which the pattern cannot match, so an address ends at the binary data around
    // it.
    QString text(der.size(), QLatin1Char(' '));
    for (qsizetype i = 0; i < der.size(); ++i) {
        const auto b = static_cast<quint8>(der.at(i));
        if (b >= 32 && b <= 126)
            text[i] = QLatin1Char(static_cast<char>(b));
    }
    static const QRegularExpression pattern(QStringLiteral("https?://[a-zA-Z0-9._/\\-~%:]+\\.(cer|crt|p7c|p7b)"));
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QString url = it.next().captured(0);
        // Addresses containing "ocsp" are passed over, as they point to a status service and not
        // to a certificate; the next match is tried.
        if (!url.toLower().contains(QLatin1String("ocsp")))
            return url;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> CertRegistry::_fetchCa(QString url)
{
    // Keyed by the full address and kept for the registry's lifetime, so certificates with a
    // common issuer share one download.
    if (const auto cached = _caCache.constFind(url); cached != _caCache.cend())
        co_return *cached;
    // Two tries, each with its own time limit: with the default of 8 seconds, an address that does
    // not answer can hold the walk for about 16 seconds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const CaResponse r = co_await caRequest(QUrl(url), std::nullopt, QByteArray(), _timings.caDownload,
                                                kMaxCaCertificateBytes);
        // An error page with another status, or an empty body, counts as a failed try and does not
        // reach the cache.
        if (!r.completed || r.status != 200 || r.body.isEmpty())
            continue;
        const QByteArray der = _toDer(r.body);
        // Stored after conversion, so a cached PEM answer is not decoded again.
        _caCache.insert(url, der);
        co_return der;
    }
    // Failures are not remembered: a later walk asks again.
    co_return std::nullopt;
}

QByteArray CertRegistry::_toDer(const QByteArray& bytes)
{
    // 0x30 is the ASN.1 SEQUENCE tag with which a DER certificate begins, so such bytes need no
    // conversion.
    if (!bytes.isEmpty() && bytes.at(0) == '\x30')
        return bytes;
    QString text = QString::fromLatin1(bytes);
    if (!text.contains(QLatin1String("-----BEGIN")))
        return bytes;
    static const QRegularExpression marker(QStringLiteral("-----[^-]+-----"));
    static const QRegularExpression space(QStringLiteral("\\s"));
    text.remove(marker);
    text.remove(space);
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Text that cannot be decoded is handed back unchanged. It then fails to parse in _signedBy(),
    // which rejects it as an issuer.
    if (!decoded || decoded.decoded.isEmpty())
        return bytes;
    return decoded.decoded;
}

QString CertRegistry::_sha1(const QByteArray& bytes)
{
    // Gives 40 lower-case hex digits, the form in which the trusted roots are stored.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace halvex
