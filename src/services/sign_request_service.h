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
    // The UI layer sets it to the desktop notification.
    using Notifier = std::function<void(const QString& target, bool totp, const QString& who)>;
    void setNotifier(Notifier notifier) { _notifier = std::move(notifier); }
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
    UserWsClient* client() const { return _client; }

    void start();
    QCoro::Task<void> stop();
    // None on success, otherwise the sentence to show.
    QCoro::Task<std::optional<QString>> approve(QString pin);
    void reject();
    void dismissTotp();
    void requestDocument(const IncomingSignRequest& request);
    QString certLabel(const IncomingSignRequest& request) const;

    // The history record of an outcome, keys in the back end's order.
    static JsonBody _wireRecord(const IncomingSignRequest& request, const QString& status, const QString& docHash,
                                const QString& certName = QString());
    bool _recentActionMatches(const QString& thumbprint) const;

    // Channel handlers (public so that tests can feed messages without a back end).
    void _onRequest(const IncomingSignRequest& request);
    void _onCancelled(const QJsonObject& message);
    void _onDocumentChunk(const QJsonObject& message);
    void _onDocumentResponse(const QJsonObject& message);

    // Forgets everything, the seen set included; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    SignRequestService() = default;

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
    void _sendDenied(const QString& sessionId);
    QCoro::Task<void> _openSealedDocument(QString sessionId, QByteArray envelope);
    void _failDocument(const QString& message);
    bool _openFile(const QString& path);

    Timings _timings;
    DocumentLimits _limits;
    Notifier _notifier;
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
    bool _busy = false;
};

} // namespace halvex
