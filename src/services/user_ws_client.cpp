/*
 * Keeps one WebSocket channel to the back end open and carries JSON messages both ways. An attempt
 * lives in _opening and moves to _socket once it is up; a failed attempt or a drop leads to
 * _scheduleReconnect, whose timer calls connect() again. Messages sent while offline wait in
 * _outbox and go out after the hello on the next open. Signing results are also held in
 * _pendingResults and repeated by a timer per session until the back end answers or the tries run
 * out. _closed ends all reconnecting.
 */
#include "services/user_ws_client.h"
#include "services/reply_limit.h"

#include "platform/power_events.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

#include "platform/system_info.h"

#include <QJsonDocument>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <qcoro/qcorosignal.h>

#include <exception>

namespace halvex {

namespace {
const QString kType = QStringLiteral("type");
const QString kSessionId = QStringLiteral("sessionId");

// Bytes of one text message as a single unmasked frame from the server: its UTF-8
// payload and the frame header (2 bytes, 4 from 126 bytes, 10 from 64 KiB).
qint64 wireSize(const QString& text)
{
    // Counted per UTF-16 unit: a surrogate gives 2, so a pair makes the 4 bytes UTF-8 needs.
    // Example: 200 ASCII characters are 200 bytes plus a 4-byte header, 204 in all.
    qint64 payload = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        payload += u < 0x80 ? 1 : u < 0x800 ? 2 : QChar::isSurrogate(u) ? 2 : 3;
    }
    return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

QString textMember(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

QString messageType(const JsonBody& m)
{
    return m.value(kType).toString();
}
} // namespace

UserWsClient::UserWsClient(QString url_, qint64 userId_, QString sessionToken_, QString deviceId_,
                           Timings timings, QObject* parent)
    : QObject(parent)
    , url(std::move(url_))
    , userId(userId_)
    , sessionToken(std::move(sessionToken_))
    , deviceId(std::move(deviceId_))
    , _timings(timings)
{
    // The network came back, or the computer woke up: try again at once (with jitter)
    // instead of waiting out the back-off.
    if (QCoreApplication::instance())
        platform::watchNetworkBack(this, [this] { retrySoon(); });
    if (QCoreApplication::instance())
        platform::watchResume(this, [this] { retrySoon(); });
}

UserWsClient::UserWsClient(QString url_, qint64 userId_, QString sessionToken_, QString deviceId_,
                           QObject* parent)
    : UserWsClient(std::move(url_), userId_, std::move(sessionToken_), std::move(deviceId_), Timings{}, parent)
{
}

UserWsClient::~UserWsClient()
{
    // Set before abort(), which can emit disconnected and run _onDrop; the flag keeps that from
    // scheduling a new try.
    _closed = true;
    if (_socket)
        _socket->abort();
}

UserWsClient::Handler UserWsClient::on(const QString& type, Handler handler)
{
    // One handler per type: a later call for the same type replaces the earlier one. A message
    // without a type is looked up under the empty string.
    _handlers.insert(type, handler);
    return handler;
}

std::optional<int> UserWsClient::resendCount(const QString& sessionId) const
{
    // No value means that no result is being tracked for this session; 0 means it was sent but not
    // yet repeated.
    const auto it = _resendCounts.constFind(sessionId);
    if (it == _resendCounts.constEnd())
        return std::nullopt;
    return *it;
}

// ---- opening ---------------------------------------------------------------------

QCoro::Task<void> UserWsClient::connect()
{
    if (_closed || _connecting || _connected)
        co_return;
    QPointer<UserWsClient> self(this);
    _startOpen();
    // The open may have settled inside _startOpen(), and its signal would then be missed and
    // waited for in vain. The wait ends on failure as well as success, so callers must look at the
    // state afterwards.
    if (self && _connecting)
        co_await qCoro(this, &UserWsClient::openSettled);
}

void UserWsClient::_startOpen()
{
    _connecting = true;
    // This attempt takes the place of the planned one.
    if (_reconnectTimer)
        _reconnectTimer->stop();

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // A message from the back end is bounded like any other back-end answer.
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxBackendAnswerBytes));
    // The handlers below compare their socket with _opening and _socket, so a late signal from a
    // socket already given up does nothing. A failing open can report both an error and a
    // disconnect; the first one clears _opening and the second is ignored.
    _opening = socket;
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket == _opening)
            _onOpened();
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == _opening)
            _onOpenFailed();
        else if (socket == _socket)
            _onDrop();
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError) {
        // An error on an open channel counts as a drop only once the socket is unconnected;
        // otherwise the disconnected signal decides.
        if (socket == _opening)
            _onOpenFailed();
        else if (socket == _socket && socket->state() == QAbstractSocket::UnconnectedState)
            _onDrop();
    });
    // Only text frames carry messages; binary frames are not listened to, so dropped.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        ++_traffic.messages;
        _traffic.bytesReceived += wireSize(text);
        if (socket == _socket)
            _onText(text);
    });

    if (!_openTimer) {
        _openTimer = new QTimer(this);
        _openTimer->setSingleShot(true);
        QObject::connect(_openTimer, &QTimer::timeout, this, [this] {
            if (_opening)
                _onOpenFailed();
        });
    }
    _openTimer->start(_timings.openTimeout);
    socket->open(QUrl(url));
}

void UserWsClient::_onOpenFailed()
{
    QWebSocket* failed = _opening;
    // Cleared before abort(), so that nothing it triggers is taken for a second failure of the
    // same attempt.
    _opening = nullptr;
    if (_openTimer)
        _openTimer->stop();
    if (failed) {
        failed->disconnect(this);
        failed->abort();
        failed->deleteLater();
    }
    _connecting = false;
    // Raised before scheduling, because _reconnectDelay works out the wait from it.
    ++_failedTries;
    _scheduleReconnect();
    Q_EMIT openSettled();
}

void UserWsClient::_onOpened()
{
    if (_openTimer)
        _openTimer->stop();
    if (_closed) {
        // disconnect() ran while the open was under way.
        _onOpenFailed();
        return;
    }
    _socket = _opening;
    _opening = nullptr;
    _failedTries = 0;
    // Must be set before the hello is sent: send() drops a mobile_connect message while not
    // connected.
    _connected = true;
    _connecting = false;
    if (onConnected)
        onConnected();

    send(_hello());
    _flushOutbox();
    // Unacknowledged results are written once more on every open.
    const auto pending = _pendingResults;
    // Works on a copy and writes directly, so this repeat does not count against maxResends. A
    // write that throws does not keep the remaining results from going out.
    for (const JsonBody& result : pending) {
        try {
            _write(result);
        } catch (...) {
        }
    }

    if (!_pingTimer) {
        _pingTimer = new QTimer(this);
        QObject::connect(_pingTimer, &QTimer::timeout, this, [this] {
            send(JsonBody{{kType, QStringLiteral("ping")}});
        });
    }
    // The timer is created once and reused; _onDrop stops it and the next open starts it again.
    _pingTimer->start(_timings.ping);
    Q_EMIT openSettled();
}

JsonBody UserWsClient::_hello() const
{
    const QString host = platform::hostName();
    // Without a device id the host name takes its place: host "pc7" gives "desktop-pc7".
    const QString helloDevice = QStringLiteral("desktop-") + (deviceId.isEmpty() ? host : deviceId);
    return JsonBody{{kType, QStringLiteral("mobile_connect")},
                    {QStringLiteral("userId"), QString::number(userId)},
                    {QStringLiteral("sessionToken"), sessionToken},
                    {QStringLiteral("deviceId"), helloDevice},
                    {QStringLiteral("platform"), platform::platformName()},
                    {QStringLiteral("deviceModel"), host},
                    {QStringLiteral("cryptoMode"), QStringLiteral("none")}};
}

// ---- receiving -------------------------------------------------------------------

void UserWsClient::_onText(const QString& text)
{
    try {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            return;
        const QJsonObject message = doc.object();
        const QJsonValue typeValue = message.value(kType);
        // A missing type is let through as an empty one; a type that is present but not a string
        // drops the message.
        if (!typeValue.isUndefined() && !typeValue.isString())
            return;
        const QString type = typeValue.toString();

        if (type == QLatin1String("result_ack")) {
            _acknowledge(textMember(message, kSessionId));
        } else if (type == QLatin1String("error")) {
            // An error naming a session is an answer too, so its result is not repeated any more.
            const QString sessionId = textMember(message, kSessionId);
            if (!sessionId.isEmpty())
                _acknowledge(sessionId);
        }
        // Runs after the bookkeeping, so resendCount() has no value for an answered session by the
        // time its handler is called.
        const auto handler = _handlers.constFind(type);
        if (handler != _handlers.constEnd() && *handler)
            (*handler)(message);
    } catch (...) {
        // A bad frame or a failing handler must not take the channel down.
    }
}

void UserWsClient::_acknowledge(const QString& sessionId)
{
    _pendingResults.remove(sessionId);
    _stopResendTimer(sessionId);
    _resendCounts.remove(sessionId); // nothing is kept per request once it is answered
    // Takes out every queued message with this session id, whatever its type, so an answered
    // result is not sent on the next open.
    _outbox.removeIf([&sessionId](const JsonBody& m) {
        const QJsonValue v = m.value(kSessionId);
        return v.isString() && v.toString() == sessionId;
    });
}

// ---- sending ---------------------------------------------------------------------

void UserWsClient::_write(const JsonBody& message)
{
    if (_socket)
        _socket->sendTextMessage(QString::fromUtf8(message.toJson()));
}

void UserWsClient::send(const JsonBody& message)
{
    if (!_socket || !_connected) {
        const QString type = messageType(message);
        // These two are not queued because they are made afresh: the hello on each open, the ping
        // by its timer.
        if (type != QLatin1String("ping") && type != QLatin1String("mobile_connect"))
            _outbox.append(message);
        return;
    }
    _write(message);
}

void UserWsClient::_flushOutbox()
{
    if (_outbox.isEmpty() || !_connected)
        return;
    // The outbox is emptied before writing, so a message queued meanwhile is kept for the next
    // flush and does not disturb this loop.
    const QList<JsonBody> copy = _outbox;
    _outbox.clear();
    for (const JsonBody& m : copy) {
        try {
            _write(m);
        } catch (...) {
        }
    }
}

void UserWsClient::sendSignResult(bool approved, const QString& sessionId, const SignResultFields& fields)
{
    JsonBody result{{kType, QStringLiteral("remote_sign_result")},
                    {kSessionId, sessionId},
                    {QStringLiteral("approved"), approved}};
    if (fields.signatureHex)
        result.add(QStringLiteral("signature"), *fields.signatureHex);
    if (fields.sealedSignature)
        result.add(QStringLiteral("sealedSignature"), *fields.sealedSignature);
    if (fields.mobileSignPub)
        result.add(QStringLiteral("mobileSignPub"), *fields.mobileSignPub);
    if (fields.error)
        result.add(QStringLiteral("error"), *fields.error);

    // Recorded before sending, so that an answer or a drop finds it. A second result for the same
    // session replaces the first here and gets a fresh count and timer.
    _pendingResults.insert(sessionId, result);
    _resendCounts.insert(sessionId, 0);
    send(result);

    _stopResendTimer(sessionId);
    auto* timer = new QTimer(this);
    // Not single-shot: it fires once per resend period until _stopResendTimer removes it.
    QObject::connect(timer, &QTimer::timeout, this, [this, sessionId] { _resend(sessionId); });
    _resendTimers.insert(sessionId, timer);
    timer->start(_timings.resend);
}

void UserWsClient::_stopResendTimer(const QString& sessionId)
{
    // take() gives null for a session without a timer, so calling this twice does no harm.
    // Deletion is deferred because the call can come from the timer's own timeout.
    if (QTimer* t = _resendTimers.take(sessionId)) {
        t->stop();
        t->deleteLater();
    }
}

void UserWsClient::_resend(const QString& sessionId)
{
    const auto pending = _pendingResults.constFind(sessionId);
    if (pending == _pendingResults.constEnd()) {
        _stopResendTimer(sessionId);
        _resendCounts.remove(sessionId);
        return;
    }
    // Each tick counts, online or not. With maxResends at 3, ticks 1 to 3 repeat the result and
    // tick 4 gives up.
    const int count = _resendCounts.value(sessionId, 0) + 1;
    _resendCounts.insert(sessionId, count);
    if (count <= _timings.maxResends) {
        const JsonBody message = *pending;
        if (_connected) {
            send(message);
        } else {
            // Offline, one queued copy is enough; without this look each tick would add another.
            const bool queued = std::any_of(_outbox.cbegin(), _outbox.cend(), [&sessionId](const JsonBody& m) {
                const QJsonValue v = m.value(kSessionId);
                return v.isString() && v.toString() == sessionId;
            });
            if (!queued)
                _outbox.append(message);
        }
        return;
    }
    // Given up: the back end never acknowledged it.
    _pendingResults.remove(sessionId);
    _stopResendTimer(sessionId);
    _resendCounts.remove(sessionId);
}

// ---- dropping and closing --------------------------------------------------------

void UserWsClient::_onDrop()
{
    // Remembered before the socket is cleared, so that onDisconnected is called only when a
    // channel had really been open.
    const bool wasOpen = _socket != nullptr;
    _connected = false;
    _connecting = false;
    if (_pingTimer)
        _pingTimer->stop();
    if (_socket) {
        // Cut off first, so that later signals from the old socket do not run this a second time.
        _socket->disconnect(this);
        _socket->deleteLater();
        _socket = nullptr;
    }
    if (wasOpen && onDisconnected)
        onDisconnected();
    _scheduleReconnect();
}

double UserWsClient::_random()
{
    // Keeps a supplied source within 0 to 1, so that the wait cannot go negative or above its
    // ceiling.
    if (_timings.random)
        return std::clamp(_timings.random(), 0.0, 1.0);
    return QRandomGenerator::global()->generateDouble();
}

std::chrono::milliseconds UserWsClient::_reconnectDelay()
{
    using std::chrono::milliseconds;
    // The first try after a drop keeps the fixed delay; from then on, while the back
    // end stays away, the ceiling doubles up to maxReconnect and the wait is drawn
    // uniformly below it ("full jitter"), so clients spread out instead of returning
    // together.
    if (_failedTries <= 0 || _timings.maxReconnect <= milliseconds(0))
        return _timings.reconnect;
    // The ceiling starts at four times the first delay, so the second try already spreads
    // the clients over a wide window.
    const int doublings = std::min(_failedTries + 1, 20);
    // Example with reconnect 1000 ms and maxReconnect 60000 ms: after one failed try the ceiling
    // is 1000 * 2^2 = 4000, after two 8000, and after five 64000 is cut to 60000. A draw of 0.5
    // after the first failure waits 2000 ms.
    const double ceiling = std::min<double>(static_cast<double>(_timings.maxReconnect.count()),
                                            static_cast<double>(_timings.reconnect.count()) * std::pow(2.0, doublings));
    // A tenth of the first delay at the least, so a draw near zero never spins.
    const auto floor = _timings.reconnect / 10;
    return std::max(floor, milliseconds(static_cast<qint64>(_random() * ceiling)));
}

void UserWsClient::_scheduleReconnect()
{
    if (_closed)
        return;
    if (!_reconnectTimer) {
        _reconnectTimer = new QTimer(this);
        _reconnectTimer->setSingleShot(true);
        // Nobody waits for this task; how the try went shows in the state and the callbacks.
        QObject::connect(_reconnectTimer, &QTimer::timeout, this, [this] { auto t = connect(); Q_UNUSED(t); });
    }
    _lastDelay = _reconnectDelay();
    _reconnectTimer->start(_lastDelay);
}

void UserWsClient::retrySoon()
{
    if (_closed || _connected || _connecting)
        return;
    // The back-off starts over, so if this try fails the next wait is again drawn below the
    // smallest ceiling.
    _failedTries = 0;
    if (!_reconnectTimer) {
        _scheduleReconnect();
        return;
    }
    // Replaces the running wait with a draw below the first delay: with reconnect at 2000 ms, a
    // draw of 0.25 gives 500 ms.
    _lastDelay = std::chrono::milliseconds(static_cast<qint64>(_random() * static_cast<double>(_timings.reconnect.count())));
    _reconnectTimer->start(_lastDelay);
}

std::optional<std::chrono::milliseconds> UserWsClient::nextRetryIn() const
{
    if (!_reconnectTimer || !_reconnectTimer->isActive())
        return std::nullopt;
    // The whole wait as it was scheduled, not the part still left.
    return _lastDelay;
}

QCoro::Task<void> UserWsClient::disconnect()
{
    // Comes first, so that nothing below can schedule a reconnect; from here on connect() returns
    // at once.
    _closed = true;
    if (_pingTimer)
        _pingTimer->stop();
    if (_reconnectTimer)
        _reconnectTimer->stop();
    const auto timers = _resendTimers;
    for (QTimer* t : timers) {
        t->stop();
        t->deleteLater();
    }
    _resendTimers.clear();
    if (_opening) {
        _opening->disconnect(this);
        _opening->abort();
        _opening->deleteLater();
        _opening = nullptr;
        _connecting = false;
        // Wakes a connect() still waiting for this attempt, whose socket can no longer report
        // anything.
        Q_EMIT openSettled();
    }
    // Guarded, because _onDrop hands the socket to deleteLater() and it may be gone after close()
    // or the wait.
    if (QPointer<QWebSocket> socket = _socket) {
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            socket->close();
            // Waits only if close() has not finished already; the signal would otherwise be past
            // and the full 5 seconds would go by.
            if (socket && socket->state() != QAbstractSocket::UnconnectedState)
                co_await qCoro(socket.data(), &QWebSocket::disconnected, std::chrono::milliseconds(5000));
        }
        // The drop handler ran through the socket's end (onDisconnected is called);
        // when the socket ended without telling, run it here.
        if (_socket)
            _onDrop();
    }
    _connected = false;
}

} // namespace halvex
