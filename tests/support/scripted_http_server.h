#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <chrono>

namespace halvex::test {

// A real HTTP/1.1 server on 127.0.0.1 that answers each request with the scripted
// reply of the moment and records what it was sent. Lets tests run the application's
// network code over real sockets against any answer, including broken ones.
class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        std::chrono::milliseconds delay{0};
        bool dropConnection = false; // close the socket without answering
        QByteArray extraHeaders;     // more header lines, each ending in "\r\n"
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };

    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    QString baseUrl() const;
    void setReply(const Reply& reply) { _reply = reply; }
    void setJson(const QByteArray& body, int status = 200) { _reply = Reply{status, "application/json", body, {}, false}; }
    // A reply for requests whose path (query included) starts with `pathPrefix`; it
    // wins over the general reply. The longest matching prefix is used.
    void setRoute(const QByteArray& pathPrefix, const Reply& reply) { _routes.insert(pathPrefix, reply); }
    void setRouteJson(const QByteArray& pathPrefix, const QByteArray& body)
    {
        setRoute(pathPrefix, Reply{200, "application/json", body, {}, false});
    }
    QList<Request> requestsTo(const QByteArray& pathPrefix) const;
    const QList<Request>& requests() const { return _requests; }
    Request lastRequest() const { return _requests.isEmpty() ? Request{} : _requests.last(); }
    void clear() { _requests.clear(); }

private:
    void _onConnection();
    QTcpServer _server;
    Reply _reply;
    QHash<QByteArray, Reply> _routes;
    QList<Request> _requests;
};

} // namespace halvex::test
