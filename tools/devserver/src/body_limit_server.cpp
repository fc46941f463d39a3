#include "body_limit_server.h"

#include "client_source.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>

namespace devserver {
namespace {
constexpr qsizetype kMaxHead = 64 * 1024;
// A refused body is read and dropped up to this much, so that a client still
// sending it sees the answer rather than a reset connection.
constexpr qint64 kMaxDrain = 16 * 1024 * 1024;
constexpr int kDrainTimeoutMs = 10000;
// A refused request waits at most this long for the HTTP side to read the
// requests before it.
constexpr int kPendingRefusalMs = 2000;

QByteArray jsonRefusal(const QByteArray &status, const QString &error)
{
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("ok"), false},
                                                      {QStringLiteral("error"), error}})
                                .toJson(QJsonDocument::Compact);
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

BodyLimitServer::BodyLimitServer(ConnectionLimits limits, QObject *parent)
    : QTcpServer(parent), m_limits(limits),
      m_webSockets(new QWebSocketServer(QStringLiteral("halvex-devserver"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_webSockets, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = m_webSockets->nextPendingConnection())
            Q_EMIT webSocketConnected(socket);
    });
}

void BodyLimitServer::followHttpReads()
{
    // Connected after the HTTP server's own handler of the same signal, so the
    // HTTP side has connected its reader by the time this runs.
    connect(this, &QTcpServer::newConnection, this, &BodyLimitServer::hookAfterReaders);
}

void BodyLimitServer::hookAfterReaders()
{
    for (const QPointer<RequestFraming> &framing : std::as_const(m_unhooked))
        if (framing)
            connect(framing->socket(), &QTcpSocket::readyRead, framing, &RequestFraming::afterReaders);
    m_unhooked.clear();
}

void BodyLimitServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QString client = clientSource(socket->peerAddress());
    const bool clientFull = m_limits.maxPerClient > 0 && m_perClient.value(client) >= m_limits.maxPerClient;
    if (clientFull || (m_limits.maxTotal > 0 && m_total >= m_limits.maxTotal)) {
        qInfo().noquote() << "[http] too many connections" << (clientFull ? "from" : "in all, refused") << client;
        socket->write(jsonRefusal("429 Too Many Requests",
                                  QStringLiteral("Too many connections from this address.")));
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        QTimer::singleShot(kDrainTimeoutMs, socket, [socket] { socket->abort(); });
        return;
    }
    ++m_perClient[client];
    ++m_total;
    connect(socket, &QObject::destroyed, this, [this, client] {
        --m_total;
        if (--m_perClient[client] <= 0)
            m_perClient.remove(client);
    });

    auto *framing = new RequestFraming(socket, m_limits, m_webSockets);
    // Connected before the HTTP server's own handler, so it runs first.
    connect(socket, &QTcpSocket::readyRead, framing, &RequestFraming::inspect);
    m_unhooked.append(framing);
    addPendingConnection(socket);
}

RequestFraming::RequestFraming(QTcpSocket *socket, const ConnectionLimits &limits,
                               QWebSocketServer *webSockets)
    : QObject(socket), m_socket(socket), m_limits(limits), m_webSockets(webSockets)
{
    m_idle.setSingleShot(true);
    m_headTimer.setSingleShot(true);
    m_requestTimer.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &RequestFraming::end);
    connect(&m_headTimer, &QTimer::timeout, this, &RequestFraming::end);
    // A request trickled a byte at a time is never silent for long; its whole
    // time is bounded too.
    connect(&m_requestTimer, &QTimer::timeout, this, [this] {
        if (!m_rejected && !m_upgraded)
            reject(Verdict::TimedOut);
    });
    if (m_limits.idleTimeoutMs > 0) {
        m_idle.start(std::chrono::milliseconds(m_limits.idleTimeoutMs));
        // An answer still being taken in is not silence.
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_idle.isActive())
                m_idle.start();
        });
    }
}

void RequestFraming::end()
{
    m_idle.stop();
    m_headTimer.stop();
    m_requestTimer.stop();
    m_socket->disconnectFromHost();
    QTimer::singleShot(kDrainTimeoutMs, m_socket, [socket = m_socket] { socket->abort(); });
}

void RequestFraming::takeHandshake()
{
    // The HTTP side never reads the handshake or anything after it: the
    // WebSocket server completes it (or refuses it and closes), and the bytes
    // that follow are frames, looked at here before the WebSocket reads them.
    m_upgraded = true;
    m_pending = Verdict::Fine;
    m_idle.stop();
    m_headTimer.stop();
    m_requestTimer.stop();
    disconnect(m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
    connect(m_socket, &QTcpSocket::readyRead, this, &RequestFraming::inspect);
    m_examinedUnread = 0; // the handshake and what follows it, examined afresh
    m_webSockets->handleConnection(m_socket);
    // The WebSocket reads in its own handler of the signal; the bookkeeping
    // after reads is queued behind it.
    connect(m_socket, &QTcpSocket::readyRead, this, &RequestFraming::afterReaders, Qt::QueuedConnection);
    Q_EMIT m_socket->readyRead();
}

void RequestFraming::inspect()
{
    if (m_idle.isActive())
        m_idle.start();
    if (m_rejected) {
        const qint64 n = m_socket->skip(m_socket->bytesAvailable());
        m_drainLeft -= qMax<qint64>(n, 0);
        if (m_drainLeft <= 0)
            m_socket->disconnectFromHost();
        return;
    }
    const qint64 available = m_socket->bytesAvailable();
    // Bytes examined before and not read since are at the front; the rest are new.
    const qint64 fresh = qMax<qint64>(available - m_examinedUnread, 0);
    m_examinedUnread = available;
    if (fresh == 0)
        return;
    const QByteArray bytes = m_socket->peek(available).right(fresh);
    if (m_upgraded) {
        feedFrames(bytes);
        return;
    }
    if (m_pending != Verdict::Fine) {
        // All of it belongs to the refused request.
        m_pendingTail += fresh;
        m_pendingBodySeen += fresh;
        refuseWhenReached();
        return;
    }
    qint64 headAt = 0;
    qint64 bodyAfterHead = 0;
    const Verdict verdict = feed(bytes, &headAt, &bodyAfterHead);
    if (verdict == Verdict::Fine)
        return;
    m_pending = verdict;
    m_pendingTail = fresh - headAt; // headAt < 0: the head began in earlier bytes
    m_pendingBodySeen = bodyAfterHead;
    if (verdict == Verdict::Handshake)
        m_handshakeLeft = m_pendingTail - bodyAfterHead;
    refuseWhenReached();
    if (!m_rejected && !m_upgraded) {
        // Should the requests before it never be read, refuse it all the same.
        QTimer::singleShot(kPendingRefusalMs, this, [this] {
            if (m_rejected || m_upgraded)
                return;
            if (m_pending == Verdict::Handshake)
                end();
            else
                reject(m_pending);
        });
    }
}

void RequestFraming::afterReaders()
{
    if (m_rejected)
        return;
    m_examinedUnread = qMin(m_examinedUnread, m_socket->bytesAvailable());
    refuseWhenReached();
}

void RequestFraming::refuseWhenReached()
{
    // Once nothing before the refused request (or the handshake) is left
    // unread, it is answered (or taken over).
    if (m_pending == Verdict::Fine || m_rejected || m_upgraded || m_socket->bytesAvailable() > m_pendingTail)
        return;
    if (m_pending == Verdict::Handshake)
        takeHandshake();
    else
        reject(m_pending);
}

RequestFraming::Verdict RequestFraming::feed(const QByteArray &bytes, qint64 *refusedHeadAt,
                                             qint64 *bodyAfterHead)
{
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        if (m_bodyLeft > 0) {
            const qint64 take = qMin<qint64>(m_bodyLeft, bytes.size() - pos);
            m_bodyLeft -= take;
            pos += take;
            if (m_bodyLeft == 0)
                m_requestTimer.stop();
            continue;
        }
        const qsizetype before = m_head.size();
        const qint64 headAt = pos - before;
        if (before == 0 && m_limits.headTimeoutMs > 0)
            m_headTimer.start(std::chrono::milliseconds(m_limits.headTimeoutMs));
        if (before == 0 && m_limits.requestTimeoutMs > 0)
            m_requestTimer.start(std::chrono::milliseconds(m_limits.requestTimeoutMs));
        m_head.append(bytes.mid(pos));
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        // Every line of a head ends in CR LF. A bare line feed is refused rather than
        // framed: a parser that took it for a line end would see a head (and read a
        // body) that this framing never saw.
        const qsizetype headBytes = end < 0 ? m_head.size() : end + 4;
        for (qsizetype i = qMax<qsizetype>(before, 0); i < headBytes; ++i) {
            if (m_head.at(i) == '\n' && (i == 0 || m_head.at(i - 1) != '\r')) {
                m_headTimer.stop();
                m_requestTimer.stop();
                m_head.clear();
                *refusedHeadAt = headAt;
                return Verdict::BadRequest;
            }
        }
        if (end < 0) {
            if (m_head.size() > kMaxHead) {
                *refusedHeadAt = headAt;
                return Verdict::HeadTooLarge;
            }
            return Verdict::Fine;
        }
        m_headTimer.stop();
        pos += end + 4 - before;
        m_head.truncate(end);
        const Verdict v = endOfHead();
        m_head.clear();
        if (m_bodyLeft == 0)
            m_requestTimer.stop();
        if (v != Verdict::Fine) {
            *refusedHeadAt = headAt;
            *bodyAfterHead = bytes.size() - pos;
            return v;
        }
    }
    return Verdict::Fine;
}

RequestFraming::Verdict RequestFraming::endOfHead()
{
    if (m_head.size() > kMaxHead)
        return Verdict::HeadTooLarge;
    const QList<QByteArray> lines = m_head.split('\n');
    qint64 length = 0;
    bool chunked = false;
    bool upgradeWebSocket = false;
    bool connectionUpgrade = false;
    bool hasKey = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0)
                return Verdict::BadRequest;
        } else if (name == "transfer-encoding" && value.toLower() != "identity") {
            chunked = true;
        } else if (name == "upgrade") {
            upgradeWebSocket = value.toLower() == "websocket";
        } else if (name == "connection") {
            for (const QByteArray &token : value.toLower().split(','))
                connectionUpgrade = connectionUpgrade || token.trimmed() == "upgrade";
        } else if (name == "sec-websocket-key") {
            hasKey = !value.isEmpty();
        }
    }
    if (chunked)
        return Verdict::LengthRequired;
    // Only a whole handshake without a body leaves HTTP; any other request
    // naming an upgrade is an ordinary request, held to the same limits.
    if (lines.first().startsWith("GET ") && upgradeWebSocket && connectionUpgrade && hasKey && length == 0)
        return Verdict::Handshake;
    m_announced = length;
    if (length > m_limits.maxBody)
        return Verdict::TooLarge;
    m_bodyLeft = length;
    return Verdict::Fine;
}

void RequestFraming::reject(Verdict verdict)
{
    m_rejected = true;
    m_idle.stop();
    m_headTimer.stop();
    m_requestTimer.stop();
    QByteArray status;
    QString error;
    switch (verdict) {
    case Verdict::TooLarge:
        status = "413 Payload Too Large";
        error = QStringLiteral("The request body is too large.");
        break;
    case Verdict::HeadTooLarge:
        status = "431 Request Header Fields Too Large";
        error = QStringLiteral("The request headers are too large.");
        break;
    case Verdict::LengthRequired:
        status = "411 Length Required";
        error = QStringLiteral("The request needs a Content-Length.");
        break;
    case Verdict::TimedOut:
        status = "408 Request Timeout";
        error = QStringLiteral("The request took too long to arrive.");
        break;
    case Verdict::BadRequest:
    case Verdict::Handshake:
    case Verdict::Fine:
        status = "400 Bad Request";
        error = QStringLiteral("The request is malformed.");
        break;
    }
    // The HTTP parser must not see the refused bytes.
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write(jsonRefusal(status, error));
    const qint64 bodyStillToCome = verdict == Verdict::TooLarge ? m_announced - m_pendingBodySeen : 0;
    m_drainLeft = bodyStillToCome <= kMaxDrain ? bodyStillToCome : 0;
    if (m_drainLeft <= 0) {
        m_socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(kDrainTimeoutMs, m_socket, [socket = m_socket] { socket->abort(); });
}

void RequestFraming::feedFrames(const QByteArray &bytes)
{
    qsizetype pos = 0;
    if (m_handshakeLeft > 0) {
        const qint64 take = qMin<qint64>(m_handshakeLeft, bytes.size());
        m_handshakeLeft -= take;
        pos += take;
    }
    while (pos < bytes.size()) {
        if (m_payloadLeft > 0) {
            const qint64 take = qMin<qint64>(m_payloadLeft, bytes.size() - pos);
            m_payloadLeft -= take;
            pos += take;
            continue;
        }
        m_frameHead.append(bytes.at(pos++));
        if (m_frameHead.size() < 2)
            continue;
        const auto second = static_cast<quint8>(m_frameHead.at(1));
        // Every frame a client sends must be masked (RFC 6455, 5.1).
        if ((second & 0x80) == 0) {
            closeUnmasked();
            return;
        }
        const int lengthCode = second & 0x7f;
        const int extended = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
        if (m_frameHead.size() < 2 + extended + 4)
            continue;
        quint64 length = static_cast<quint64>(lengthCode);
        if (extended > 0) {
            length = 0;
            for (int i = 0; i < extended; ++i)
                length = (length << 8) | static_cast<quint8>(m_frameHead.at(2 + i));
        }
        m_frameHead.clear();
        // Lengths beyond what the WebSocket side takes close the connection there.
        m_payloadLeft = static_cast<qint64>(qMin<quint64>(length, quint64(1) << 62));
    }
}

void RequestFraming::closeUnmasked()
{
    m_rejected = true;
    m_drainLeft = 0;
    // Nothing of it reaches the channel: a close frame with 1002 (protocol
    // error), then the connection ends.
    m_socket->skip(m_socket->bytesAvailable());
    static const char closeFrame[] = {'\x88', '\x02', '\x03', '\xea'};
    m_socket->write(closeFrame, sizeof closeFrame);
    m_socket->disconnectFromHost();
    QTimer::singleShot(kDrainTimeoutMs, m_socket, [socket = m_socket] { socket->abort(); });
}

} // namespace devserver
