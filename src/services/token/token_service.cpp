#include "services/token/token_service.h"

#include "platform/token_modules.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace halvex {

TokenService& TokenService::instance()
{
    static TokenService* service = new TokenService();
    return *service;
}

void TokenService::resetForTests()
{
    delete _pollTimer;
    _pollTimer = nullptr;
    _helperAvailable = false;
    _checking = false;
    _connecting = false;
    _certs.clear();
    _allCerts.clear();
    _label.clear();
    _tokenSerial.clear();
    _module.clear();
    _polling = false;
    _idleScans = 0;
    _timings = TokenServiceTimings{};
    _lastFailure.clear();
}

void TokenService::setTimings(TokenServiceTimings timings)
{
    _timings = timings;
    if (_pollTimer)
        _pollTimer->setInterval(_timings.pollInterval);
}

// ---- derived values ----------------------------------------------------------------

QString TokenService::tokenLabel() const
{
    if (!_label.isEmpty())
        return _label;
    return _module.isEmpty() ? QString() : vendorName(_module);
}

QString TokenService::tokenVendor() const
{
    return _module.isEmpty() ? QString() : vendorName(_module);
}

QString TokenService::_family(const QString& module)
{
    const QString p = module.toLower();
    static const QRegularExpression wdWord(QStringLiteral("\\bwd\\b"));
    if (p.contains(QLatin1String("signaturep11")) || p.contains(QLatin1String("proxkey")) || wdWord.match(p).hasMatch())
        return QStringLiteral("wd");
    const auto any = [&p](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&p](const char* w) { return p.contains(QLatin1String(w)); });
    };
    if (any({"hyp2003", "eps2003", "epass", "hyper", "feitian"}))
        return QStringLiteral("hyper");
    if (any({"cryptoida", "mtoken", "longmai", "gm3000"}))
        return QStringLiteral("mtoken");
    if (any({"innait", "precision"}))
        return QStringLiteral("precision");
    return QString();
}

QString TokenService::vendorName(const QString& module)
{
    const QString family = _family(module);
    if (family == QLatin1String("wd"))
        return QStringLiteral("Watchdata / ProxKey");
    if (family == QLatin1String("hyper"))
        return QStringLiteral("HYP2003 / ePass");
    if (family == QLatin1String("mtoken"))
        return QStringLiteral("mToken");
    if (family == QLatin1String("precision"))
        return QStringLiteral("Precision");
    if (module.isEmpty())
        return QStringLiteral("USB Token");
    static const QRegularExpression libraryExtension(QStringLiteral("\\.(dll|dylib|so)$"));
    QString name = module.toLower();
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    name.remove(libraryExtension);
    return name;
}

std::optional<QString> TokenService::imageForModule(const QString& module)
{
    const QString family = _family(module);
    if (family == QLatin1String("wd"))
        return QStringLiteral("assets/img/WD.png");
    if (family == QLatin1String("hyper"))
        return QStringLiteral("assets/img/HYP2003.png");
    if (family == QLatin1String("mtoken"))
        return QStringLiteral("assets/img/MToken.png");
    if (family == QLatin1String("precision"))
        return QStringLiteral("assets/img/Precision.png");
    return std::nullopt;
}

// ---- watching ------------------------------------------------------------------------

void TokenService::startWatching()
{
    if (_pollTimer)
        return;
    _pollTimer = new QTimer(this);
    _pollTimer->setInterval(_timings.pollInterval);
    connect(_pollTimer, &QTimer::timeout, this, [this] { QCoro::connect(_poll(), this, [] {}); });
    _pollTimer->start();
}

QList<SignerCert> TokenService::_signerCerts(const QList<TokenCert>& listing)
{
    QList<SignerCert> all;
    all.reserve(listing.size());
    for (const TokenCert& t : listing)
        all.append(SignerCert::fromToken(t));
    return all;
}

QList<SignerCert> TokenService::_signCapable(const QList<SignerCert>& all)
{
    QList<SignerCert> capable;
    std::copy_if(all.cbegin(), all.cend(), std::back_inserter(capable),
                 [](const SignerCert& c) { return c.isSignCapable(); });
    return capable;
}

bool TokenService::_sameSet(const QList<SignerCert>& a, const QList<SignerCert>& b)
{
    if (a.size() != b.size())
        return false;
    const auto sortedThumbprints = [](const QList<SignerCert>& list) {
        QStringList t;
        t.reserve(list.size());
        for (const SignerCert& c : list)
            t << c.thumbprint;
        t.sort();
        return t;
    };
    return sortedThumbprints(a) == sortedThumbprints(b);
}

void TokenService::_apply(bool available, const QList<TokenCert>& listing, const QList<SignerCert>& all)
{
    _helperAvailable = available;
    if (!listing.isEmpty()) {
        _label = listing.first().tokenLabel;
        _tokenSerial = listing.first().tokenSerial;
        _module = listing.first().module;
    } else {
        _label.clear();
        _tokenSerial.clear();
        _module.clear();
    }
    _allCerts = all;
    _certs = _signCapable(all);
}

void TokenService::_noteFailure(const QString& where, const LocalSignError& error)
{
    // Once per distinct failure, so that a helper that keeps failing does not fill the
    // log every 1.5 seconds.
    const QString text = where + QStringLiteral(": ") + error.toString();
    if (text == _lastFailure)
        return;
    _lastFailure = text;
    qDebug().noquote() << "[TokenService]" << text;
}

QCoro::Task<LocalSignOutcome<QList<TokenCert>>> TokenService::_idleScan()
{
    LocalSigner& signer = LocalSigner::instance();
    // The module the user chose comes first.
    const QString chosen = platform::chosenModule();
    if (!chosen.isEmpty()) {
        LocalSignOutcome<QList<TokenCert>> mine = co_await signer.listCerts(chosen);
        if (mine && !mine->isEmpty())
            co_return mine;
    }
    const QStringList modules = platform::idleScanModules();
    const qsizetype everyScan = std::min<qsizetype>(4, modules.size());
    for (qsizetype i = 0; i < everyScan; ++i) {
        LocalSignOutcome<QList<TokenCert>> listing = co_await signer.listCerts(modules.at(i));
        if (!listing || !listing->isEmpty())
            co_return listing;
    }
    ++_idleScans;
    if (_idleScans % 4 != 0 || modules.size() < 5)
        co_return QList<TokenCert>();
    co_return co_await signer.listCerts(modules.at(4));
}

QCoro::Task<void> TokenService::_poll()
{
    if (_checking || _polling)
        co_return;
    _polling = true;
    co_await _pollOnce();
    _polling = false;
}

QCoro::Task<void> TokenService::_pollOnce()
{
    LocalSigner& signer = LocalSigner::instance();
    const bool available = co_await signer.isAvailable();
    QList<TokenCert> listing;
    if (available && _module.isEmpty()) {
        LocalSignOutcome<QList<TokenCert>> scanned = co_await _idleScan();
        if (!scanned) {
            _noteFailure(QStringLiteral("idle scan"), scanned.error());
            co_return;
        }
        listing = std::move(*scanned);
    } else if (available) {
        LocalSignOutcome<QList<TokenCert>> known = co_await signer.listCerts(_module);
        if (!known) {
            _noteFailure(QStringLiteral("listing ") + _module, known.error());
            co_return;
        }
        listing = std::move(*known);
        if (listing.isEmpty()) {
            // The token may have moved to another module (or been pulled out).
            LocalSignOutcome<QList<TokenCert>> any = co_await signer.listCerts();
            if (!any) {
                _noteFailure(QStringLiteral("listing"), any.error());
                co_return;
            }
            listing = std::move(*any);
        }
    }
    _lastFailure.clear();

    const QList<SignerCert> all = _signerCerts(listing);
    const QList<SignerCert> capable = _signCapable(all);
    if (available == _helperAvailable && _sameSet(capable, _certs))
        co_return;
    if (_certs.isEmpty() && !capable.isEmpty()) {
        _connecting = true;
        Q_EMIT changed();
    }
    _apply(available, listing, all);
    _connecting = false;
    Q_EMIT changed();
}

QCoro::Task<void> TokenService::refresh()
{
    _checking = true;
    Q_EMIT changed();
    LocalSigner& signer = LocalSigner::instance();
    const bool available = co_await signer.isAvailable();
    if (!available) {
        _apply(false, {}, {});
    } else {
        // The module the user chose comes first; the helper's own choice otherwise.
        const QString chosen = platform::chosenModule();
        LocalSignOutcome<QList<TokenCert>> listing = QList<TokenCert>();
        if (!chosen.isEmpty()) {
            LocalSignOutcome<QList<TokenCert>> mine = co_await signer.listCerts(chosen);
            listing = std::move(mine);
        }
        if (!listing || listing->isEmpty()) {
            LocalSignOutcome<QList<TokenCert>> any = co_await signer.listCerts();
            listing = std::move(any);
        }
        if (listing) {
            _apply(true, *listing, _signerCerts(*listing));
        } else {
            qDebug().noquote() << "[TokenService] refresh:" << listing.error().toString();
            _certs.clear();
        }
    }
    _checking = false;
    Q_EMIT changed();
}

QCoro::Task<LocalSignOutcome<LocalSignResult>> TokenService::signHash(SignHashArgs args)
{
    co_return co_await LocalSigner::instance().sign(std::move(args));
}

} // namespace halvex
