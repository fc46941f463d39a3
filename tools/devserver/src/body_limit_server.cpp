#include "body_limit_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

namespace devserver {
namespace {
constexpr qsizetype kMaxHead = 64 * 1024;
// A refused body is read and dropped up to this much, so that a client still
// sending it sees the answer rather than a reset connection.
constexpr qint64 kMaxDrain = 16 * 1024 * 1024;
constexpr int kDrainTimeoutMs = 10000;
}

BodyLimitServer::BodyLimitServer(qint64 maxBody, QObject *parent)
    : QTcpServer(parent), m_maxBody(maxBody)
{
}

void BodyLimitServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto *framing = new RequestFraming(socket, m_maxBody);
    // Connected before the HTTP server's own handler, so it runs first.
    connect(socket, &QTcpSocket::readyRead, framing, &RequestFraming::inspect);
    addPendingConnection(socket);
}

RequestFraming::RequestFraming(QTcpSocket *socket, qint64 maxBody)
    : QObject(socket), m_socket(socket), m_maxBody(maxBody)
{
}

void RequestFraming::inspect()
{
    if (m_upgraded)
        return;
    if (m_rejected) {
        const qint64 n = m_socket->skip(m_socket->bytesAvailable());
        m_drainLeft -= qMax<qint64>(n, 0);
        if (m_drainLeft <= 0)
            m_socket->disconnectFromHost();
        return;
    }
    // Bytes not yet read by the HTTP parser are exactly the new ones.
    qint64 unread = 0;
    const Verdict verdict = feed(m_socket->peek(m_socket->bytesAvailable()), &unread);
    if (verdict != Verdict::Fine)
        reject(verdict, verdict == Verdict::TooLarge ? m_announced - unread : 0);
}

RequestFraming::Verdict RequestFraming::feed(const QByteArray &bytes, qint64 *unreadAfterHead)
{
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        if (m_bodyLeft > 0) {
            const qint64 take = qMin<qint64>(m_bodyLeft, bytes.size() - pos);
            m_bodyLeft -= take;
            pos += take;
            continue;
        }
        const qsizetype before = m_head.size();
        m_head.append(bytes.mid(pos));
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kMaxHead)
                return Verdict::HeadTooLarge;
            return Verdict::Fine;
        }
        pos += end + 4 - before;
        m_head.truncate(end);
        const Verdict v = endOfHead();
        m_head.clear();
        *unreadAfterHead = bytes.size() - pos;
        if (v != Verdict::Fine || m_upgraded)
            return v;
    }
    return Verdict::Fine;
}

RequestFraming::Verdict RequestFraming::endOfHead()
{
    if (m_head.size() > kMaxHead)
        return Verdict::HeadTooLarge;
    const QList<QByteArray> lines = m_head.split('\n');
    qint64 length = 0;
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
            return Verdict::LengthRequired;
        } else if (name == "upgrade" && value.toLower() == "websocket") {
            m_upgraded = true;
        }
    }
    m_announced = length;
    if (length > m_maxBody)
        return Verdict::TooLarge;
    m_bodyLeft = length;
    return Verdict::Fine;
}

void RequestFraming::reject(Verdict verdict, qint64 bodyStillToCome)
{
    m_rejected = true;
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
    case Verdict::BadRequest:
    case Verdict::Fine:
        status = "400 Bad Request";
        error = QStringLiteral("The request is malformed.");
        break;
    }
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("ok"), false},
                                                      {QStringLiteral("error"), error}})
                                .toJson(QJsonDocument::Compact);
    // The HTTP parser must not see the refused bytes.
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    m_drainLeft = bodyStillToCome <= kMaxDrain ? bodyStillToCome : 0;
    if (m_drainLeft <= 0) {
        m_socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(kDrainTimeoutMs, m_socket, [socket = m_socket] { socket->abort(); });
}

} // namespace devserver
