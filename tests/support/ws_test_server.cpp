/*
 * Accepts WebSocket clients on the loopback interface, stores their text frames as raw bytes and
 * decodes them only when asked. Frames from every connection go into one list, while the send and
 * drop methods act on the latest client alone. Sending without a client does nothing.
 */
#include "support/ws_test_server.h"

#include <QJsonDocument>

namespace halvex::test {

WsTestServer::WsTestServer(QObject* parent)
    : QObject(parent)
    , _server(QStringLiteral("halvex-test"), QWebSocketServer::NonSecureMode)
{
    _server.listen(QHostAddress::LocalHost, 0);
    // Kept because a closed server no longer reports its port, and listenAgain() must reopen the
    // same one for url() to stay valid.
    _port = _server.serverPort();
    connect(&_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = _server.nextPendingConnection()) {
            ++_connections;
            // A newer connection takes over here; the earlier socket stays open and its frames are
            // still recorded.
            _client = socket;
            connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                // Stored before the signal, so a slot already finds the frame in the list.
                _raw.append(text.toUtf8());
                Q_EMIT frameReceived();
            });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            Q_EMIT clientConnected();
        }
    });
}

WsTestServer::~WsTestServer() = default;

QString WsTestServer::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1/ws").arg(_port);
}

QList<QJsonObject> WsTestServer::frames() const
{
    QList<QJsonObject> out;
    // Text that is not a JSON object becomes an empty object, so positions here match those in
    // rawFrames().
    for (const QByteArray& raw : _raw)
        out.append(QJsonDocument::fromJson(raw).object());
    return out;
}

QList<QJsonObject> WsTestServer::framesOfType(const QString& type) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& o : frames())
        if (o.value(QStringLiteral("type")).toString() == type)
            out.append(o);
    return out;
}

void WsTestServer::sendText(const QByteArray& text)
{
    if (_client)
        _client->sendTextMessage(QString::fromUtf8(text));
}

void WsTestServer::sendBinary(const QByteArray& data)
{
    if (_client)
        _client->sendBinaryMessage(data);
}

void WsTestServer::sendJson(const QJsonObject& object)
{
    sendText(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void WsTestServer::dropClient()
{
    if (_client)
        _client->abort();
}

void WsTestServer::stopListening()
{
    _server.close();
}

bool WsTestServer::listenAgain()
{
    return _server.listen(QHostAddress::LocalHost, _port);
}

} // namespace halvex::test
