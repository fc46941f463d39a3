#pragma once

#include "services/json_body.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QWebSocket;

namespace halvex {

// The one realtime channel between the signed-in application and the back end.
//
// Announces the user and device with a hello on every open, pings while connected,
// reconnects 3 s after every drop without limit (while the back end stays out of reach,
// further tries back off exponentially with full jitter up to 30 s, so that many clients
// do not return in step after an outage), queues outgoing messages while
// offline (pings and hellos excepted), and writes each signing result again every 3 s,
// up to 5 times, until the back end acknowledges it with "result_ack" (or an "error"
// naming its session). Everything else is handed to the handler of the message's type.
class UserWsClient : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds ping{25000};
        std::chrono::milliseconds reconnect{3000};
        // The longest wait between two tries while the back end stays out of reach; the
        // wait before try n (n ≥ 2 after a drop) is uniform in [0, min(maxReconnect,
        // reconnect × 2^n)), and never under a tenth of `reconnect`. Zero keeps the fixed
        // rule: every try after `reconnect`.
        std::chrono::milliseconds maxReconnect{30000};
        // The random source of the jitter, uniform in [0, 1); tests make it repeatable.
        std::function<double()> random;
        std::chrono::milliseconds resend{3000};
        int maxResends = 5;
        // An open that neither succeeds nor fails within this time counts as failed.
        std::chrono::milliseconds openTimeout{30000};
    };

    using Handler = std::function<void(const QJsonObject&)>;

    struct SignResultFields {
        std::optional<QString> signatureHex;
        std::optional<QString> sealedSignature;
        std::optional<QString> mobileSignPub;
        std::optional<QString> error;
    };

    UserWsClient(QString url, qint64 userId, QString sessionToken, QString deviceId,
                 Timings timings, QObject* parent = nullptr);
    UserWsClient(QString url, qint64 userId, QString sessionToken, QString deviceId,
                 QObject* parent = nullptr);
    ~UserWsClient() override;

    const QString url;
    const qint64 userId;
    const QString sessionToken;
    const QString deviceId;

    // Called on every successful open (before the hello) and on every drop.
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;

    // Stores the handler for a message type, replacing an earlier one, and returns it.
    Handler on(const QString& type, Handler handler);

    // Opens the channel unless it is closed, opening or open. Never fails: a failed open
    // schedules a reconnect.
    QCoro::Task<void> connect();
    // Writes the message now, or queues it while offline.
    void send(const JsonBody& message);
    // Builds, sends and tracks one "remote_sign_result" until it is acknowledged.
    void sendSignResult(bool approved, const QString& sessionId, const SignResultFields& fields = {});
    // Closes the client for good.
    QCoro::Task<void> disconnect();

    // Tries again soon (within `reconnect`, with jitter) when the channel is down: the
    // network came back or the computer woke up. Resets the back-off.
    void retrySoon();
    // The wait before the next try, for tests; none while no try is scheduled.
    std::optional<std::chrono::milliseconds> nextRetryIn() const;
    // Messages received on the channel since this client was made, and their bytes on
    // the wire (UTF-8 text and frame headers). For the support report.
    struct Traffic {
        qint64 messages = 0;
        qint64 bytesReceived = 0;
    };
    const Traffic& traffic() const { return _traffic; }
    int failedTries() const { return _failedTries; }

    bool isConnected() const { return _connected; }
    bool isConnecting() const { return _connecting; }
    bool isClosed() const { return _closed; }
    const QList<JsonBody>& outbox() const { return _outbox; }
    QStringList pendingResultIds() const { return _pendingResults.keys(); }
    std::optional<int> resendCount(const QString& sessionId) const;
    bool hasResendTimer(const QString& sessionId) const { return _resendTimers.contains(sessionId); }

    // One text message from the back end: acknowledgements are applied, then the
    // handler of its type runs. Public for tests and fuzzing.
    void _onText(const QString& text);

Q_SIGNALS:
    // Emitted when an open attempt has ended, whichever way.
    void openSettled();

private:
    void _startOpen();
    void _onOpened();
    void _onOpenFailed();
    void _acknowledge(const QString& sessionId);
    void _flushOutbox();
    void _resend(const QString& sessionId);
    void _onDrop();
    void _scheduleReconnect();
    std::chrono::milliseconds _reconnectDelay();
    double _random();
    void _write(const JsonBody& message);
    void _stopResendTimer(const QString& sessionId);
    JsonBody _hello() const;

    Timings _timings;
    QPointer<QWebSocket> _socket;   // kept only while open
    QPointer<QWebSocket> _opening;  // the socket of an open under way
    bool _connected = false;
    bool _connecting = false;
    bool _closed = false;
    QTimer* _pingTimer = nullptr;
    QTimer* _reconnectTimer = nullptr;
    QTimer* _openTimer = nullptr;
    QHash<QString, Handler> _handlers;
    QList<JsonBody> _outbox;
    QHash<QString, JsonBody> _pendingResults;
    QHash<QString, QTimer*> _resendTimers;
    QHash<QString, int> _resendCounts;
    Traffic _traffic;
    int _failedTries = 0; // tries since the last open that succeeded
    std::chrono::milliseconds _lastDelay{0};
};

} // namespace halvex
