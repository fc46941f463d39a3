#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace halvex::test {

// A real WebSocket server on 127.0.0.1 with an ephemeral port that records every text
// frame it receives (raw and decoded) and lets a test push frames or drop clients.
class WsTestServer : public QObject {
    Q_OBJECT
public:
    explicit WsTestServer(QObject* parent = nullptr);
    ~WsTestServer() override;

    QString url() const; // ws://127.0.0.1:<port>/ws
    quint16 port() const { return _server.serverPort(); }

    int connectionCount() const { return _connections; }
    bool hasClient() const { return _client && _client->state() == QAbstractSocket::ConnectedState; }
    const QList<QByteArray>& rawFrames() const { return _raw; }
    QList<QJsonObject> frames() const;
    QList<QJsonObject> framesOfType(const QString& type) const;
    void clearFrames() { _raw.clear(); }

    void sendText(const QByteArray& text);
    void sendBinary(const QByteArray& data);
    void sendJson(const QJsonObject& object);
    // Closes the current client's connection from the server side.
    void dropClient();
    // Stops listening (new opens fail) or listens again on the same port.
    void stopListening();
    bool listenAgain();

Q_SIGNALS:
    void frameReceived();
    void clientConnected();

private:
    QWebSocketServer _server;
    quint16 _port = 0;
    QPointer<QWebSocket> _client;
    int _connections = 0;
    QList<QByteArray> _raw;
};

} // namespace halvex::test
