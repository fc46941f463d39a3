/*
 * Keeps an in-memory picture of the plugged-in token current from three sources: a timer poll,
 * reports from a long-lived watch, and explicit refreshes. A watch report puts no data into that
 * picture; it marks it dirty and starts a poll, which lists certificates, compares the signing
 * ones with the current set and takes over a difference through _apply before emitting changed().
 * _polling and _checking keep a poll from starting during another poll or a refresh, and
 * _pollAgain remembers a report that arrives meanwhile. When the watch ends, _watchHealthy drops
 * and polls list again until a restarted watch reports.
 */
#include "services/token/token_service.h"

#include "platform/token_modules.h"
#include "services/halvex_paths.h"
#include "services/token/token_lock.h"
#include "services/token/token_watch.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace halvex {

TokenService& TokenService::instance()
{
    // Allocated on first use and never deleted here, so no destructor runs for it at program exit.
    static TokenService* service = new TokenService();
    return *service;
}

void TokenService::resetForTests()
{
    delete _pollTimer;
    _pollTimer = nullptr;
    delete _watch;
    _watch = nullptr;
    delete _watchRestart;
    _watchRestart = nullptr;
    _watchedModules.clear();
    _watchHealthy = false;
    _watchDirty = false;
    _pollAgain = false;
    _watchRestartDelay = std::chrono::milliseconds(0);
    _watchHealthySince = 0;
    _listingPolls = 0;
    _lastWatchEnd.clear();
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
    _moduleFailures.clear();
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

// Searches the whole path, directories included, without regard to case. The families are tested
// in the order below and the first match wins.
QString TokenService::_family(const QString& module)
{
    const QString p = module.toLower();
    // The word boundaries keep "wd" from matching inside a longer word: "/opt/wd/p11.so" matches,
    // "/opt/fwd/p11.so" does not. An underscore counts as part of a word, so "wd_p11.so" does not
    // match either.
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
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name. "C:\Lib\Abc11.DLL"
    // ends as "abc11", while "abc.so.1" stays whole because the extension must be at the end.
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
    // The timer doubles as the mark that watching has started. Its first timeout comes one full
    // interval after the start, so an early watch report can bring the first listing sooner.
    if (_pollTimer)
        return;
    _pollTimer = new QTimer(this);
    _pollTimer->setInterval(_timings.pollInterval);
    connect(_pollTimer, &QTimer::timeout, this, [this] { _startPoll(); });
    _pollTimer->start();
    if (_timings.useWatch) {
        // Must be set before _startWatch, which calls _onWatchEnded directly when there is no
        // helper; that handler uses this delay for its restart timer.
        _watchRestartDelay = _timings.watchRestartFirst;
        _startWatch();
    }
}

void TokenService::_startPoll()
{
    // Starts the poll and returns without waiting for it to finish; overlapping calls are turned
    // away inside _poll.
    QCoro::connect(_poll(), this, [] {});
}

qint64 TokenService::watchProcessId() const
{
    return _watch ? _watch->processId() : 0;
}

// With idle-scan modules A and B, chosen module C and known module D, the result is C, A, B, D,
// "". The order matters as well as the content, because _pollOnce compares this list with
// _watchedModules to decide on a restart.
QStringList TokenService::_watchModules() const
{
    // What a poll lists: the idle-scan modules while no token is known, the known
    // module, and the helper's own choice ("") when that one lists nothing.
    QStringList modules = platform::idleScanModules();
    // The module the user chose is watched too, first.
    const QString chosen = platform::chosenModule();
    if (!chosen.isEmpty() && !modules.contains(chosen))
        modules.prepend(chosen);
    if (!_module.isEmpty() && !modules.contains(_module))
        modules.append(_module);
    modules.append(QString());
    return modules;
}

void TokenService::_startWatch()
{
    const QString helper = LocalSigner::_helperPath();
    // The object is kept across restarts and connected just once; connecting at each start would
    // run the handlers several times per signal.
    if (!_watch) {
        _watch = new TokenWatch(this);
        connect(_watch, &TokenWatch::tokensChanged, this, &TokenService::_onWatchTokens);
        connect(_watch, &TokenWatch::ended, this, &TokenService::_onWatchEnded);
    }
    if (helper.isEmpty()) {
        // No helper, nothing to watch; the polls keep looking for one.
        _onWatchEnded(LocalSigner::unavailableText());
        return;
    }
    TokenWatchOptions options;
    options.helperPath = helper;
    options.modules = _watchModules();
    options.interval = _timings.pollInterval;
    options.heartbeat = _timings.watchHeartbeat;
    // The watch looks under the same lock as every token call, when there is one.
    if (QFileInfo(HalvexPaths::dataDir()).isDir())
        options.lockPath = HalvexPaths::file(TokenLock::fileName());
    // Remembered so that _pollOnce can tell when the wanted modules differ from the followed ones.
    // Health is withdrawn until the new watch reports, so polls in between list the certificates
    // themselves.
    _watchedModules = options.modules;
    _watchHealthy = false;
    _watch->start(options);
}

void TokenService::_onWatchTokens(const QJsonArray& tokens)
{
    Q_UNUSED(tokens); // the poll lists what changed; the watch only says when
    // The first report after a start proves the watch works. Clearing the last end reason lets the
    // same reason be logged again if this watch ends later.
    if (!_watchHealthy) {
        _watchHealthy = true;
        _lastWatchEnd.clear();
        _watchHealthySince = QDateTime::currentMSecsSinceEpoch();
        qDebug().noquote() << "[TokenService] watching the token without polling the helper";
    }
    _watchDirty = true;
    // A poll or refresh under way may have listed before this change happened, so another poll is
    // queued for when it finishes instead of relying on its result.
    if (_polling || _checking)
        _pollAgain = true;
    else
        _startPoll();
}

void TokenService::_onWatchEnded(const QString& why)
{
    const bool wasHealthy = _watchHealthy;
    _watchHealthy = false;
    // A watch that ended before its first report counts as having run for 0 ms, so with the
    // default timings its delay keeps growing. One that stayed healthy for 60000 ms or more goes
    // back to the first delay.
    const qint64 ranFor = wasHealthy ? QDateTime::currentMSecsSinceEpoch() - _watchHealthySince : 0;
    if (ranFor >= _timings.watchStableAfter.count())
        _watchRestartDelay = _timings.watchRestartFirst;
    // Once per distinct reason: a helper that is missing for hours is not announced at
    // every attempt.
    if (why != _lastWatchEnd) {
        _lastWatchEnd = why;
        qDebug().noquote() << QStringLiteral("[TokenService] token watch: %1; polling, watch again in %2 ms")
                                  .arg(why)
                                  .arg(_watchRestartDelay.count());
    }
    if (!_watchRestart) {
        _watchRestart = new QTimer(this);
        _watchRestart->setSingleShot(true);
        connect(_watchRestart, &QTimer::timeout, this, &TokenService::_startWatch);
    }
    // The timer takes the current delay before it is doubled for the next attempt. With the
    // defaults the delays are 2000, 4000, 8000 and so on to 256000 ms, then 300000 ms, where
    // doubling is capped.
    _watchRestart->start(_watchRestartDelay);
    _watchRestartDelay = std::min(_watchRestartDelay * 2, _timings.watchRestartMax);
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

// Sorting makes the order irrelevant while repeats still count: thumbprints a, a, b differ from a,
// b, b although both lists have three entries.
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

// Label, serial and module come from the first listed certificate, so a listing without
// certificates also clears the known module and sends later polls back to the idle scan.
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
    // A poll whose listing succeeds clears this text, so a failure that returns after a recovery
    // is logged again.
    _lastFailure = text;
    qDebug().noquote() << "[TokenService]" << text;
}

QCoro::Task<LocalSignOutcome<QList<TokenCert>>> TokenService::_idleScan(bool everyModule)
{
    // The module the user chose comes first, unless it failed last time: then after
    // the others, so that a module that hangs or breaks hides no other module's token.
    // A failing module does not end the scan; the scan fails (and changes nothing)
    // only when no module showed a token and one of them failed.
    std::optional<LocalSignError> failure;
    // Remembers the first failure and tells whether the listing shows a token; an empty successful
    // listing is neither a find nor a failure.
    const auto found = [&failure](const LocalSignOutcome<QList<TokenCert>>& listing) {
        if (!listing && !failure)
            failure = listing.error();
        return listing && !listing->isEmpty();
    };
    const QString chosen = platform::chosenModule();
    // Read once, before any listing. If the chosen module fails for the first time in this scan,
    // _listModule records it, but this flag stays false and the module is not tried a second time
    // below.
    const bool chosenFailed = _moduleFailures.contains(chosen);
    if (!chosen.isEmpty() && !chosenFailed) {
        LocalSignOutcome<QList<TokenCert>> mine = co_await _listModule(chosen);
        if (found(mine))
            co_return mine;
    }
    const QStringList modules = platform::idleScanModules();
    const qsizetype everyScan = std::min<qsizetype>(4, modules.size());
    for (qsizetype i = 0; i < everyScan; ++i) {
        LocalSignOutcome<QList<TokenCert>> listing = co_await _listModule(modules.at(i));
        if (found(listing))
            co_return listing;
    }
    if (!chosen.isEmpty() && chosenFailed) {
        LocalSignOutcome<QList<TokenCert>> mine = co_await _listModule(chosen);
        if (found(mine))
            co_return mine;
    }
    // Reached when no earlier module showed a token, so just those scans count. The fifth module
    // is therefore asked on counts 4, 8, 12 and so on, unless everyModule asks for it now.
    ++_idleScans;
    if ((_idleScans % 4 == 0 || everyModule) && modules.size() >= 5) {
        LocalSignOutcome<QList<TokenCert>> fifth = co_await _listModule(modules.at(4));
        if (found(fifth))
            co_return fifth;
    }
    // Returning the failure instead of an empty list matters: the caller would take an empty list
    // as proof that the token is gone.
    if (failure)
        co_return *failure;
    co_return QList<TokenCert>();
}

// The module is taken by value so that the coroutine owns its copy while suspended in listCerts.
QCoro::Task<LocalSignOutcome<QList<TokenCert>>> TokenService::_listModule(QString module)
{
    LocalSignOutcome<QList<TokenCert>> listing = co_await LocalSigner::instance().listCerts(module);
    if (listing) {
        // An empty listing counts as recovery too, since the module answered.
        _moduleFailures.remove(module);
    } else if (_moduleFailures.value(module) != listing.error().message) {
        // Named once per distinct failure: the settings' token check shows it too.
        _moduleFailures.insert(module, listing.error().message);
        qDebug().noquote() << "[TokenService] module" << module << "failed:" << listing.error().message;
    }
    co_return listing;
}

QCoro::Task<void> TokenService::_poll()
{
    if (_checking || _polling)
        co_return;
    _polling = true;
    co_await _pollOnce();
    // Cleared before the queued poll starts, because _poll returns at once while _polling is set.
    // However many reports arrived during this poll, one further poll serves them.
    _polling = false;
    if (_pollAgain) {
        _pollAgain = false;
        _startPoll();
    }
}

QCoro::Task<void> TokenService::_pollOnce()
{
    LocalSigner& signer = LocalSigner::instance();
    const bool available = co_await signer.isAvailable();
    // At rest: the watch reported no change and the helper is where it was.
    if (_watchHealthy && !_watchDirty && available == _helperAvailable)
        co_return;
    // Cleared before the listing is awaited, so a report arriving meanwhile sets it again and is
    // not lost. The failure paths below set it themselves, otherwise a healthy watch would keep
    // the next poll from retrying.
    _watchDirty = false;
    ++_listingPolls;
    // Stays empty when the helper is unavailable; the code below then applies that as a state
    // without a token.
    QList<TokenCert> listing;
    if (available && _module.isEmpty()) {
        const bool everyModule = _watchHealthy;
        LocalSignOutcome<QList<TokenCert>> scanned = co_await _idleScan(everyModule);
        if (!scanned) {
            _noteFailure(QStringLiteral("idle scan"), scanned.error());
            _watchDirty = true;
            co_return;
        }
        listing = std::move(*scanned);
    } else if (available) {
        LocalSignOutcome<QList<TokenCert>> known = co_await signer.listCerts(_module);
        if (!known) {
            _noteFailure(QStringLiteral("listing ") + _module, known.error());
            _watchDirty = true;
            co_return;
        }
        listing = std::move(*known);
        if (listing.isEmpty()) {
            // The token may have moved to another module (or been pulled out).
            LocalSignOutcome<QList<TokenCert>> any = co_await signer.listCerts();
            if (!any) {
                _noteFailure(QStringLiteral("listing"), any.error());
                _watchDirty = true;
                co_return;
            }
            listing = std::move(*any);
        }
    }
    _lastFailure.clear();

    const QList<SignerCert> all = _signerCerts(listing);
    const QList<SignerCert> capable = _signCapable(all);
    // Compares signing certificates and helper availability alone. When neither differs, the
    // label, module and full certificate list also stay as they were.
    if (available == _helperAvailable && _sameSet(capable, _certs))
        co_return;
    // On the step from no signing certificate to some, listeners get two signals: this one with
    // connecting() true and the old data, then the one at the end with connecting() false and the
    // new data.
    if (_certs.isEmpty() && !capable.isEmpty()) {
        _connecting = true;
        Q_EMIT changed();
    }
    // Copied first because _apply replaces _certs, and the log needs the old set to compare with.
    // _apply in turn must precede the watch check, since _watchModules reads the new _module.
    const QList<SignerCert> before = _certs;
    _apply(available, listing, all);
    _connecting = false;
    _logTokenSet(before);
    // A token served by a module the watch does not follow: follow that one too.
    if (_watch && _watch->running() && _watchModules() != _watchedModules)
        _startWatch();
    Q_EMIT changed();
}

// Tells two empty cases apart: no module known means no token, while a known module means a token
// without signing certificates.
void TokenService::_logTokenSet(const QList<SignerCert>& before)
{
    if (_sameSet(before, _certs))
        return;
    if (_certs.isEmpty()) {
        qDebug().noquote() << "[TokenService] token set changed: no signing certificate"
                           << (_module.isEmpty() ? QStringLiteral("(no token)") : QStringLiteral("on ") + tokenLabel());
        return;
    }
    qDebug().noquote() << QStringLiteral("[TokenService] token set changed: %1 signing certificate(s) on \"%2\" (%3)")
                              .arg(_certs.size())
                              .arg(tokenLabel(), _module);
}

QCoro::Task<void> TokenService::refresh()
{
    // Set before the first suspension, so timer polls return early for the whole refresh; the
    // signal lets listeners show the check at once.
    _checking = true;
    Q_EMIT changed();
    LocalSigner& signer = LocalSigner::instance();
    const bool available = co_await signer.isAvailable();
    const QList<SignerCert> before = _certs;
    if (!available) {
        _apply(false, {}, {});
    } else {
        // The module the user chose comes first; the helper's own choice otherwise.
        const QString chosen = platform::chosenModule();
        // Starts as an empty success, so that with no chosen module the condition below holds and
        // the helper's own choice is listed.
        LocalSignOutcome<QList<TokenCert>> listing = QList<TokenCert>();
        if (!chosen.isEmpty()) {
            LocalSignOutcome<QList<TokenCert>> mine = co_await _listModule(chosen);
            listing = std::move(mine);
        }
        // A failure of the chosen module is replaced by the outcome of this second listing, so
        // just the latter decides whether the refresh fails; _listModule has already recorded the
        // former.
        if (!listing || listing->isEmpty()) {
            LocalSignOutcome<QList<TokenCert>> any = co_await signer.listCerts();
            listing = std::move(any);
        }
        if (listing) {
            _apply(true, *listing, _signerCerts(*listing));
        } else {
            qDebug().noquote() << "[TokenService] refresh:" << listing.error().toString();
            // The module and label stay, so connected() can remain true while hasToken() turns
            // false.
            _certs.clear();
        }
    }
    // Has to drop before the queued poll below starts, since _poll does nothing while a refresh is
    // marked as running.
    _checking = false;
    _logTokenSet(before);
    Q_EMIT changed();
    if (_pollAgain) {
        _pollAgain = false;
        _startPoll();
    }
}

QCoro::Task<LocalSignOutcome<LocalSignResult>> TokenService::signHash(SignHashArgs args)
{
    co_return co_await LocalSigner::instance().sign(std::move(args));
}

} // namespace halvex
