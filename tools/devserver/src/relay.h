#pragma once

#include "server_options.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class QWebSocket;

namespace devserver {

class Accounts;
class Registry;
struct HostRow;

// The realtime channel. One WebSocket endpoint, path /ws on the HTTP port, for
// both ends: the
// first frame says who is speaking ("mobile_connect" for the user's
// application, "host_connect" for a linked host) and binds the connection.
// Sign and code requests travel host -> user, results user -> host, documents
// host -> user on request; every relay checks that both ends belong together.
class Relay : public QObject {
    Q_OBJECT
public:
    Relay(Accounts &accounts, Registry &registry, const ServerOptions &options,
          QObject *parent = nullptr);
    ~Relay() override;

    // Takes over a socket that completed the WebSocket handshake.
    void adopt(QWebSocket *socket);

    QSet<qint64> onlineHosts() const;
    // Closes the application channels of an account whose sessions ended.
    void userSignedOut(qint64 userId);
    // Closes a removed host's connections and withdraws its open requests.
    void hostRemoved(qint64 hostId);

private:
    enum class Role { None, User, Host };
    struct Conn {
        Role role = Role::None;
        qint64 userId = 0;
        qint64 hostId = 0;
    };
    enum class Kind { Sign, Totp };
    enum class State { Pending, Answered };
    struct Request {
        QString sessionId;
        Kind kind = Kind::Sign;
        State state = State::Pending;
        qint64 userId = 0;
        qint64 hostId = 0;
        QJsonObject userMessage; // as the user's channel receives it
        QJsonObject result;      // as the host receives it, once answered
        bool resultDelivered = false;
        quint64 order = 0;       // arrival order, for delivering waiting requests
        qint64 deadline = 0;
        QString code;            // verification-code requests only
        int codeAttempts = 0;
        QPointer<QWebSocket> docRequester;
        qint64 docBytes = 0;
    };

    void onText(QWebSocket *socket, const QString &text);
    void onClosed(QWebSocket *socket);

    void helloUser(QWebSocket *socket, Conn &conn, const QJsonObject &msg);
    void helloHost(QWebSocket *socket, Conn &conn, const QJsonObject &msg);
    void userMessage(QWebSocket *socket, const Conn &conn, const QString &type, const QJsonObject &msg);
    void hostMessage(QWebSocket *socket, const Conn &conn, const QString &type, const QJsonObject &msg);

    void hostRequest(QWebSocket *socket, const HostRow &host, Kind kind, const QJsonObject &msg);
    void userResult(QWebSocket *socket, const Conn &conn, const QJsonObject &msg);
    void userDocumentRequest(QWebSocket *socket, const Conn &conn, const QJsonObject &msg);
    void hostCancel(QWebSocket *socket, const Conn &conn, const QJsonObject &msg);
    void hostCodeVerify(QWebSocket *socket, const Conn &conn, const QJsonObject &msg);
    void hostDocument(QWebSocket *socket, const Conn &conn, const QString &type, const QJsonObject &msg);

    Request *hostOwnedRequest(const Conn &conn, const QJsonObject &msg);
    // Tells the user's channels that a request has gone, and why ("withdrawn", "expired",
    // "done" for a code the host checked, "answered" on another device of the user).
    void withdraw(const Request &request, const QString &reason, QWebSocket *except = nullptr);
    // Keyed by account and session id (see requestKey).
    void arm(const QString &key, qint64 deadline);
    void sweep(const QString &key);
    // The requests kept across a restart (--relay-state): sessions, answers and
    // deadlines; connections and document transfers are not kept.
    void loadState();
    void saveState() const;

    static void send(QWebSocket *socket, const QJsonObject &message);
    int sendToUser(qint64 userId, const QJsonObject &message, QWebSocket *except = nullptr);
    int sendToHost(qint64 hostId, const QJsonObject &message);
    void refuse(QWebSocket *socket, const QString &sessionId, const QString &reason,
                const QString &error);
    void closeWith(QWebSocket *socket, const QString &error);

    Accounts &m_accounts;
    Registry &m_registry;
    const ServerOptions &m_options;
    QHash<QWebSocket *, Conn> m_conns;
    QHash<QString, Request> m_requests; // by requestKey(userId, sessionId)
    quint64 m_nextOrder = 0;
};

} // namespace devserver
