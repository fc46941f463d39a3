#pragma once

#include "services/incoming_sign_request.h"
#include "services/json_body.h"
#include "services/user_ws_client.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

class UserWsClient;
struct SignerCert;

enum class DocState { None, Fetching, Opened, Failed };

// The heart of the application while a user is signed in: owns the realtime channel,
// turns every request a linked host sends into an IncomingSignRequest, keeps them in
// arrival order with one current request, and carries out the user's decision (sign on
// the token, seal for the host, send, record). Repeats for the same certificate within
// 10 s of the user's own decision are answered the same way without asking again.
class SignRequestService : public QObject {
    Q_OBJECT
public:
    static SignRequestService& instance();

    struct Timings {
        std::chrono::milliseconds repeatWindow{10000};
        std::chrono::milliseconds documentFetch{30000};
        // The channel's pings, reconnects and resends; taken by the next start().
        UserWsClient::Timings channel{};
    };
    // Limits on what a host may send for one document (chunks and envelope text) and on
    // the decompressed size.
    struct DocumentLimits {
        int maxChunks = 4096;
        qint64 maxEnvelopeChars = 64LL * 1024 * 1024;
        qint64 maxDecompressedBytes = 256LL * 1024 * 1024;
    };
    void setTimings(const Timings& t) { _timings = t; }
    void setDocumentLimits(const DocumentLimits& l) { _limits = l; }

    // Raised for every request shown to the user: target, is it a code request, who.
    using Notifier = std::function<void(const QString& target, bool totp, const QString& who)>;
    void setNotifier(Notifier notifier) { _notifier = std::move(notifier); }

    // Why a request left without the user deciding on it in the dialog.
    enum class EndReason {
        Answered,          // approved, rejected or dismissed here
        Withdrawn,         // the host took it back
        Expired,           // nobody answered in time
        AnsweredElsewhere, // another device of the user answered it
        Done,              // a code request the host has checked
    };
    Q_ENUM(EndReason)

    // A run of automatic answers to one host after one decision of the user: every
    // answer of the run carries the same key and the count so far.
    struct AutoAnswerBurst {
        QString key;
        bool approved = false;
        int count = 0;
        QString who;
        QString certName;
    };
    // What the desktop is told about requests; the UI layer sets it to the desktop
    // notifications. `shown`: a request surfaced; `ended`: a surfaced request was
    // answered, withdrawn or expired (its notification can go); `autoAnswered`: a
    // repeat was answered without asking.
    struct Notices {
        std::function<void(const IncomingSignRequest& request)> shown;
        std::function<void(const QString& sessionId)> ended;
        std::function<void(const AutoAnswerBurst& burst)> autoAnswered;
    };
    void setNotices(Notices notices) { _notices = std::move(notices); }
    // Hands a saved document to the system; replaceable for tests.
    using FileOpener = std::function<bool(const QString& path)>;
    void setFileOpener(FileOpener opener) { _fileOpener = std::move(opener); }

    bool connected() const { return _connected; }
    const std::optional<IncomingSignRequest>& current() const { return _current; }
    const QList<IncomingSignRequest>& queue() const { return _queue; }
    bool busy() const { return _busy; }
    DocState docState() const { return _docState; }
    const std::optional<QString>& docSessionId() const { return _docSessionId; }
    const QString& docError() const { return _docError; }
    // True when the document opened for `sessionId` has, by the request's algorithm, the
    // digest that the request asks to sign.
    bool docDigestMatches(const QString& sessionId) const { return _docDigestMatches.value(sessionId, false); }
    UserWsClient* client() const { return _client; }

    void start();
    QCoro::Task<void> stop();
    // None on success, otherwise the sentence to show.
    QCoro::Task<std::optional<QString>> approve(QString pin);
    void reject();
    void dismissTotp();
    void requestDocument(const IncomingSignRequest& request);
    QString certLabel(const IncomingSignRequest& request) const;
    // Suspends signing for the host with the back end's id `hostId` (the host's
    // requests are then refused by the back end); true when the back end confirmed it.
    QCoro::Task<bool> suspendHost(QString hostId);

    // Whether a PIN is remembered for answering repeats; it must be gone once the window
    // after the user's approval has passed.
    bool holdsRememberedPin() const { return _sessionPin.has_value(); }

    // The history record of an outcome, keys in the back end's order.
    static JsonBody _wireRecord(const IncomingSignRequest& request, const QString& status, const QString& docHash,
                                const QString& certName = QString());
    bool _recentActionMatches(const QString& thumbprint) const;
    // A repeat of the user's last decision: the same certificate within the window, from
    // the same host and for the same website or application.
    bool _isRepeat(const IncomingSignRequest& request) const;

    // Channel handlers (public so that tests can feed messages without a back end).
    void _onRequest(const IncomingSignRequest& request);
    void _onCancelled(const QJsonObject& message);
    void _onDocumentChunk(const QJsonObject& message);
    void _onDocumentResponse(const QJsonObject& message);

    // Forgets everything, the seen set included; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();
    // A surfaced request ended without the user's decision in the dialog (withdrawn,
    // expired, answered elsewhere, done), or by it (answered). Emitted before the
    // changed() that takes it off.
    void requestEnded(const QString& sessionId, halvex::SignRequestService::EndReason reason);

private:
    SignRequestService();

    struct ResolvedCert {
        QString name;
        QString module;
        QString thumbprint;
    };
    std::optional<ResolvedCert> _resolveCert(const IncomingSignRequest& request) const;
    void _surface(const IncomingSignRequest& request);
    QCoro::Task<void> _autoSign(IncomingSignRequest request);
    // None on success; otherwise the failure (a wrong PIN keeps its tries left).
    struct SignFailure {
        bool wrongPin = false;
        int retriesLeft = -1;
        QString message;
    };
    QCoro::Task<std::optional<SignFailure>> _signAndSend(IncomingSignRequest request, QString pin, QString hashHex,
                                                          ResolvedCert cert);
    void _advance();
    void _forgetDecision();
    // Overwrites the remembered PIN, then drops it.
    void _wipePin();
    void _remember(bool approved, const QString& thumbprint, const IncomingSignRequest& request);
    void _ended(const QString& sessionId, EndReason reason);
    void _announceAutoAnswer(const IncomingSignRequest& request, bool approved, const QString& certName);
    void _sendDenied(const QString& sessionId);
    QCoro::Task<void> _openSealedDocument(QString sessionId, QByteArray envelope);
    void _failDocument(const QString& message);
    bool _openFile(const QString& path);

    Timings _timings;
    DocumentLimits _limits;
    Notifier _notifier;
    Notices _notices;
    FileOpener _fileOpener;

    QPointer<UserWsClient> _client;
    bool _connected = false;
    std::optional<IncomingSignRequest> _current;
    QList<IncomingSignRequest> _queue;
    QSet<QString> _seen;
    DocState _docState = DocState::None;
    std::optional<QString> _docSessionId;
    quint64 _docFetchGeneration = 0;
    QString _docError;
    // The envelope's chunks, joined as UTF-8 bytes while they arrive (so that the
    // last one leaves nothing to copy): `joined` holds chunks 0 to joinedCount - 1,
    // chunk i starting at offsets[i]; later chunks wait in `pending`. The size limit
    // counts characters, kept per chunk in `chars`.
    struct DocChunks {
        QByteArray joined;
        qsizetype joinedCount = 0;
        QList<qsizetype> offsets{0};
        QList<QByteArray> pending;
        QList<qsizetype> chars;
        QList<bool> filled;
        qint64 totalChars = 0;
    };
    QHash<QString, DocChunks> _docChunks;
    QHash<QString, QHash<QString, QString>> _docMeta;
    std::optional<QString> _sessionPin;
    std::optional<bool> _lastApproved;
    std::optional<std::chrono::steady_clock::time_point> _lastActionAt;
    std::optional<QString> _lastThumbprint;
    // Whom and what the last decision was for: repeats are answered only for the same.
    QString _lastHostId;
    QString _lastTarget;
    quint64 _decisionCount = 0;
    QTimer* _pinWipe = nullptr; // ends the remembered PIN with the window
    std::optional<AutoAnswerBurst> _burst;
    quint64 _burstDecision = 0;
    QString _burstHostId;
    // Whether the opened document's digest, by the request's algorithm, is the hash to
    // sign; per session id.
    QHash<QString, bool> _docDigestMatches;
    bool _busy = false;
};

} // namespace halvex
