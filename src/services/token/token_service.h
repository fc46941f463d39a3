#pragma once

#include "services/token/local_signer.h"
#include "services/token/signer_cert.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QJsonArray;
class QTimer;

namespace halvex {

class TokenWatch;

// The period of the token poll and of the watch; tests shorten them.
struct TokenServiceTimings {
    std::chrono::milliseconds pollInterval{1500};
    // Follow the token with a long-lived watch helper instead of a listing per poll.
    bool useWatch = true;
    // Longest silence of a healthy watch before it writes an "alive" line.
    std::chrono::milliseconds watchHeartbeat{30000};
    // After a watch ends, polling takes over and the watch is started again after this
    // delay, doubled after every failed attempt up to the maximum.
    std::chrono::milliseconds watchRestartFirst{2000};
    std::chrono::milliseconds watchRestartMax{300000};
    // A watch that ran this long counts as healthy again: the delay starts over.
    std::chrono::milliseconds watchStableAfter{60000};
};

// Follows the USB token through the local-sign helper: whether the helper is there,
// which PKCS#11 module serves the plugged-in token, what the token is called and which
// certificates it carries. Listeners are told (changed()) only of real changes: a poll
// that finds the same set of signing certificates applies nothing.
//
// At rest no helper is started per poll: a watch helper (TokenWatch) follows the token
// set of the modules a poll would look at and reports each change, and only then (and
// at start and on refresh) does a poll list the certificates. Between changes a poll
// only checks that the helper is still there. When the watch ends or misbehaves, every
// poll lists again, as without a watch, until the watch is back; it is restarted with a
// growing delay.
class TokenService : public QObject {
    Q_OBJECT
public:
    static TokenService& instance();

    bool helperAvailable() const { return _helperAvailable; }
    // An explicit refresh is under way.
    bool checking() const { return _checking; }
    // A token has just appeared and its certificates are being taken over.
    bool connecting() const { return _connecting; }
    // The token's signing certificates (see SignerCert::isSignCapable).
    const QList<SignerCert>& certs() const { return _certs; }
    // Every certificate the helper listed, in its order.
    const QList<SignerCert>& allCerts() const { return _allCerts; }
    const QString& label() const { return _label; }
    const QString& tokenSerial() const { return _tokenSerial; }
    // The module of the token in use; "" means no token.
    const QString& module() const { return _module; }
    bool polling() const { return _polling; }
    int idleScans() const { return _idleScans; }
    // A watch helper runs and has reported the token set: polls at rest list nothing.
    bool watching() const { return _watchHealthy; }
    // The running watch helper's process id, 0 when none runs; for tests.
    qint64 watchProcessId() const;
    // Polls that listed the token's certificates since the last reset; for tests and
    // the benchmark.
    int listingPolls() const { return _listingPolls; }
    // The delay before the next start of the watch after it ended.
    std::chrono::milliseconds watchRestartDelay() const { return _watchRestartDelay; }

    bool connected() const { return !_module.isEmpty(); }
    bool hasToken() const { return !_certs.isEmpty(); }
    QString tokenLabel() const;
    QString tokenVendor() const;
    std::optional<QString> tokenImageAsset() const { return imageForModule(_module); }

    // Starts the periodic poll; later calls do nothing.
    void startWatching();
    // An explicit full look at the token: listed without a module, applied whatever it
    // holds. On failure the signing certificates are cleared and the rest is kept.
    QCoro::Task<void> refresh();
    // Signs through the local-sign helper; its failures pass through unchanged.
    QCoro::Task<LocalSignOutcome<LocalSignResult>> signHash(SignHashArgs args);

    // The token maker's name for a module path, or the module's file name.
    static QString vendorName(const QString& module);
    // The picture of the token family of a module path; none for an unknown family.
    static std::optional<QString> imageForModule(const QString& module);
    // "wd", "hyper", "mtoken", "precision" or "" for a module path.
    static QString _family(const QString& module);

    // One poll (run by the timer; public so that tests can step it).
    QCoro::Task<void> _poll();
    // The listing while no module is known: the first four idle-scan modules in turn,
    // and the fifth on every fourth scan, or on this one when `everyModule` (a scan the
    // watch asked for: it runs only when a token came or went, so the fifth module is
    // not left for a later scan that would not come).
    QCoro::Task<LocalSignOutcome<QList<TokenCert>>> _idleScan(bool everyModule = false);
    // For each module whose last listing failed (it hung, could not be loaded, broke),
    // why; a module that lists again is taken out.
    const QHash<QString, QString>& moduleFailures() const { return _moduleFailures; }
    // Same length and the same thumbprints, in any order.
    static bool _sameSet(const QList<SignerCert>& a, const QList<SignerCert>& b);
    // Takes over a listing; does not notify.
    void _apply(bool available, const QList<TokenCert>& listing, const QList<SignerCert>& all);

    const TokenServiceTimings& timings() const { return _timings; }
    // Takes effect at the next startWatching (and at once on a running timer).
    void setTimings(TokenServiceTimings timings);
    // Stops the timer and forgets everything; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    TokenService() = default;
    QCoro::Task<void> _pollOnce();
    // listCerts for one module, noting its failure (or recovery) in _moduleFailures.
    QCoro::Task<LocalSignOutcome<QList<TokenCert>>> _listModule(QString module);
    void _startPoll();
    // The modules the watch follows: those a poll would list.
    QStringList _watchModules() const;
    void _startWatch();
    void _onWatchTokens(const QJsonArray& tokens);
    void _onWatchEnded(const QString& why);
    void _logTokenSet(const QList<SignerCert>& before);
    static QList<SignerCert> _signCapable(const QList<SignerCert>& all);
    static QList<SignerCert> _signerCerts(const QList<TokenCert>& listing);
    void _noteFailure(const QString& where, const LocalSignError& error);

    bool _helperAvailable = false;
    bool _checking = false;
    bool _connecting = false;
    QList<SignerCert> _certs;
    QList<SignerCert> _allCerts;
    QString _label;
    QString _tokenSerial;
    QString _module;
    QTimer* _pollTimer = nullptr;
    bool _polling = false;
    int _idleScans = 0;
    TokenServiceTimings _timings;
    QString _lastFailure;
    QHash<QString, QString> _moduleFailures;

    TokenWatch* _watch = nullptr;
    QTimer* _watchRestart = nullptr;
    QStringList _watchedModules;
    bool _watchHealthy = false;
    // The watch reported a change (or a listing failed): the next poll lists.
    bool _watchDirty = false;
    // A change arrived while a poll ran: poll again when it ends.
    bool _pollAgain = false;
    std::chrono::milliseconds _watchRestartDelay{0};
    qint64 _watchHealthySince = 0;
    QString _lastWatchEnd;
    int _listingPolls = 0;
};

} // namespace halvex
