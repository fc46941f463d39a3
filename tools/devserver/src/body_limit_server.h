#pragma once

#include <QByteArray>
#include <QTcpServer>

class QTcpSocket;

namespace devserver {

// A TCP server for the HTTP side that watches each connection's request heads
// before the HTTP parser sees them. A request that announces a body above the
// limit, uses chunked transfer coding, or sends an oversized head is answered
// at once with a JSON refusal and the connection is closed, so no oversized
// body is ever buffered.
class BodyLimitServer : public QTcpServer {
    Q_OBJECT
public:
    BodyLimitServer(qint64 maxBody, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 m_maxBody;
};

// Follows the request framing of one connection (heads and Content-Length
// bodies) by peeking at the bytes as they arrive.
class RequestFraming : public QObject {
    Q_OBJECT
public:
    RequestFraming(QTcpSocket *socket, qint64 maxBody);

    void inspect();

private:
    enum class Verdict { Fine, TooLarge, HeadTooLarge, LengthRequired, BadRequest };
    Verdict feed(const QByteArray &bytes, qint64 *unreadAfterHead);
    Verdict endOfHead();
    void reject(Verdict verdict, qint64 bodyStillToCome);

    QTcpSocket *m_socket;
    qint64 m_maxBody;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    qint64 m_announced = 0;  // Content-Length of the request being read
    qint64 m_drainLeft = 0;  // body bytes of a refused request still to swallow
    bool m_rejected = false;
    bool m_upgraded = false; // a WebSocket handshake: what follows are frames
};

} // namespace devserver
