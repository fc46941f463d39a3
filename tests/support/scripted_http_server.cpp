/*
 * Takes connections on the loopback interface, gathers each request from the bytes of its socket,
 * records it and answers with the scripted reply that fits its path. The work happens in event
 * loop callbacks, so a test must let the loop run before a request is recorded or answered. The
 * reply is chosen and copied once the request is complete, so scripting another one during the
 * delay affects only later requests.
 */
#include "support/scripted_http_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace halvex::test {

ScriptedHttpServer::ScriptedHttpServer(QObject* parent)
    : QObject(parent)
{
    // Port 0 makes the system pick a free port, which baseUrl() reads back.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::_onConnection);
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

QList<ScriptedHttpServer::Request> ScriptedHttpServer::requestsTo(const QByteArray& pathPrefix) const
{
    QList<Request> out;
    for (const Request& r : _requests)
        if (r.path.startsWith(pathPrefix))
            out.append(r);
    return out;
}

void ScriptedHttpServer::_onConnection()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        // A request may arrive in several pieces, so the bytes must outlive one readyRead. The
        // handler's capture keeps the buffer alive.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            Request req;
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0);
            req.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = req.headers.value("content-length", "0").toLongLong();
            // The 4 is the length of the blank-line separator. With headerEnd at 50 and a
            // Content-Length of 10, this waits until 64 bytes are there; the headers are parsed
            // afresh on each arrival.
            if (buffer->size() - headerEnd - 4 < length)
                return; // wait for the rest of the body
            req.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            _requests.append(req);

            Reply reply = _reply;
            // Starting at -1 lets even a route with an empty prefix beat the general reply. With
            // routes "/a" and "/a/b", the path "/a/b?x=1" gets the second, whatever the hash
            // order.
            qsizetype best = -1;
            for (auto it = _routes.cbegin(); it != _routes.cend(); ++it) {
                if (req.path.startsWith(it.key()) && it.key().size() > best) {
                    best = it.key().size();
                    reply = it.value();
                }
            }
            // The client may hang up during the delay, and the socket then deletes itself; the
            // guard turns null instead of dangling.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(reply.delay, this, [guard, reply] {
                if (!guard)
                    return;
                if (reply.dropConnection) {
                    guard->abort();
                    return;
                }
                QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
                out += "Content-Type: " + reply.contentType + "\r\n";
                out += reply.extraHeaders;
                out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
                out += "Connection: close\r\n\r\n";
                out += reply.body;
                guard->write(out);
                // Closes only after the written bytes have gone out, unlike abort() above, which
                // discards them.
                guard->disconnectFromHost();
            });
        });
    }
}

} // namespace halvex::test
