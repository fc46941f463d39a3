#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace devserver {

class RequestFraming;

// The limits BodyLimitServer holds every connection to.
struct ConnectionLimits {
    qint64 maxBody = 1024 * 1024;
    qint64 idleTimeoutMs = 30 * 1000; // 0: never
    qint64 headTimeoutMs = 10 * 1000; // 0: never
    qint64 requestTimeoutMs = 60 * 1000; // head and body of one request; 0: never
    int maxPerClient = 128;           // per client address (see clientSource); 0: no cap
    int maxTotal = 2048;              // from all clients together; 0: no cap
};

// A TCP server for the HTTP side that watches each connection's bytes before
// the HTTP parser sees them. A request that announces a body above the limit,
// uses chunked transfer coding, or sends an oversized head is answered with a
// JSON refusal and the connection is closed, so no oversized body is ever
// buffered; requests before it on the connection are answered first. A
// WebSocket handshake is taken from the HTTP side and completed here; every
// request on a connection is watched until then, and the channel's frames
// after it, where a client frame without a mask closes the connection. Silent
// connections, heads that take too long, requests whose head and body take too
// long (answered 408) and too many connections from one address are closed too.
class BodyLimitServer : public QTcpServer {
    Q_OBJECT
public:
    explicit BodyLimitServer(ConnectionLimits limits, QObject *parent = nullptr);

    // To be called once the HTTP server is bound to this server: from then on
    // each connection also hears when the HTTP side has read from it.
    void followHttpReads();
    // Hands a completed handshake on; one connection is taken by one receiver.
    Q_SIGNAL void webSocketConnected(QWebSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void hookAfterReaders();

    ConnectionLimits m_limits;
    QHash<QString, int> m_perClient;
    int m_total = 0;
    QList<QPointer<RequestFraming>> m_unhooked;
    QWebSocketServer *m_webSockets;
};

// Follows the request framing of one connection (heads and Content-Length
// bodies, then WebSocket frame headers) by peeking at the bytes as they arrive.
// `inspect` runs before any reader of the socket and `afterReaders` after them,
// so that each byte is examined once.
class RequestFraming : public QObject {
    Q_OBJECT
public:
    RequestFraming(QTcpSocket *socket, const ConnectionLimits &limits, QWebSocketServer *webSockets);

    QTcpSocket *socket() const { return m_socket; }
    void inspect();
    void afterReaders();

private:
    enum class Verdict { Fine, TooLarge, HeadTooLarge, LengthRequired, BadRequest, TimedOut, Handshake };
    Verdict feed(const QByteArray &bytes, qint64 *refusedHeadAt, qint64 *bodyAfterHead);
    Verdict endOfHead();
    void refuseWhenReached();
    void reject(Verdict verdict);
    void takeHandshake();
    void feedFrames(const QByteArray &bytes);
    void closeUnmasked();
    void end();

    QTcpSocket *m_socket;
    ConnectionLimits m_limits;
    QWebSocketServer *m_webSockets;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    qint64 m_announced = 0;      // Content-Length of the request being read
    qint64 m_examinedUnread = 0; // bytes still in the socket that were examined
    // A refused request waits until the requests before it have been read.
    Verdict m_pending = Verdict::Fine;
    qint64 m_pendingTail = 0;     // unread bytes from the refused head on
    qint64 m_pendingBodySeen = 0; // of its body
    qint64 m_drainLeft = 0;       // body bytes of a refused request still to swallow
    bool m_rejected = false;
    bool m_upgraded = false;      // a WebSocket handshake was taken: frames follow
    qint64 m_handshakeLeft = 0;   // bytes of the handshake before the first frame
    QByteArray m_frameHead;
    qint64 m_payloadLeft = 0;
    QTimer m_idle;
    QTimer m_headTimer;
    QTimer m_requestTimer; // from a request's first byte to the end of its body
};

} // namespace devserver
