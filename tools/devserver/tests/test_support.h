#pragma once

// Clients and fixtures shared by the development back end's tests: a JSON HTTP
// client and a channel peer over real sockets, an in-process server with short
// timings, and test certificates made with the openssl CLI.

#include "dev_server.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>
#include <optional>

namespace testsupport {

// Runs a program and gives its standard output; empty and `ok` false on failure.
QByteArray run(const QString &program, const QStringList &args, bool *ok = nullptr,
               const QByteArray &input = {});

// One JSON request over a fresh connection from a chosen local address (127.0.0.2,
// ::1 and the like) to `to`: the answer's object, with its status in `status`.
QJsonObject requestFrom(const QHostAddress &from, const QHostAddress &to, quint16 port, const QByteArray &method,
                        const QString &path, const QJsonObject &body = {}, int *status = nullptr);

class Http {
public:
    explicit Http(QString baseUrl);

    QJsonObject get(const QString &path, const QString &token = {});
    QJsonObject post(const QString &path, const QJsonObject &body, const QString &token = {});
    QJsonObject postRaw(const QString &path, const QByteArray &body, const QString &token = {},
                        const QList<QPair<QByteArray, QByteArray>> &headers = {});
    // GET without following redirects; gives the Location header.
    QString redirectOf(const QString &pathAndQuery);

    int lastStatus() const { return m_lastStatus; }
    QString baseUrl() const { return m_base; }

private:
    QJsonObject finish(class QNetworkReply *reply);

    QString m_base;
    QNetworkAccessManager m_nam;
    int m_lastStatus = 0;
};

// One end of the realtime channel.
class Peer : public QObject {
    Q_OBJECT
public:
    bool open(const QString &url);
    void send(const QJsonObject &message);
    void sendText(const QString &text);
    // The next received message of `type` (and session id, when given), taken
    // out of the received list; none after `timeoutMs`.
    std::optional<QJsonObject> waitFor(const QString &type, const QString &sessionId = {},
                                       int timeoutMs = 5000);
    // Whether any message of `type` arrives within `timeoutMs` (for "nothing came").
    bool receivesWithin(const QString &type, int timeoutMs);
    bool waitClosed(int timeoutMs = 5000);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QList<QJsonObject> received;

    QWebSocket &socket() { return m_socket; }

private:
    QWebSocket m_socket;
};

struct Account {
    qint64 id = 0;
    QString token;
    QString email;
};

// An in-process server on ephemeral loopback ports with fast password hashing.
class Server {
public:
    explicit Server(devserver::ServerOptions options = defaults());
    static devserver::ServerOptions defaults();

    bool start();
    devserver::DevServer &server() { return *m_server; }
    QString baseUrl() const { return m_server->baseUrl(); }
    QString wsUrl() const { return m_server->wsUrl(); }
    Http &http() { return *m_http; }

    // Signs up, reads the code from the development endpoint and confirms it.
    Account createAccount(const QString &email, const QString &password = QStringLiteral("correct horse 1"));
    QString codeFor(const QString &email, const QString &purpose = {});

    // Opens a user channel with a valid hello and waits for "connected".
    std::unique_ptr<Peer> connectUser(const Account &account);

private:
    devserver::ServerOptions m_options;
    std::unique_ptr<devserver::DevServer> m_server;
    std::unique_ptr<Http> m_http;
};

// A key and a self-signed certificate made with the openssl CLI.
class TestCert {
public:
    // kind: "rsa" or "ec"
    bool create(const QString &dir, const QString &name, const QString &kind);
    QByteArray der() const { return m_der; }
    QString derBase64() const { return QString::fromLatin1(m_der.toBase64()); }
    QString thumbprint() const;
    QString serialHex() const;
    QString certPath() const { return m_certPath; }
    // Signs SHA-256 over `text` as the registration expects, in hex.
    QString signHex(const QString &text) const;
    // Signs a SHA-256 digest itself (PKCS#1 v1.5 with DigestInfo for RSA, DER for EC), in hex.
    QString signDigestHex(const QByteArray &digest) const;
    // The body of /api/device/register-cert, signed now.
    QJsonObject registrationBody(qint64 userId) const;

private:
    QString m_keyPath;
    QString m_certPath;
    QByteArray m_der;
    QString m_dir;
    mutable QDateTime m_proofMade;
    mutable QString m_proofTimestamp;
    mutable QString m_proofSignature;
    mutable QString m_serial;
};

QString localTimestamp(const QDateTime &t);

struct LinkedHost {
    qint64 hostId = 0;
    QString hostToken;
    QJsonObject answer;
};

// Registers `cert` for `account` and gives its certificate id (0 on failure).
qint64 registerCert(Server &server, const Account &account, const TestCert &cert);
// Generates a link code for the certificate and links a new host with it.
LinkedHost linkHost(Server &server, const Account &account, qint64 certId,
                    const QString &machine = QStringLiteral("HOST-PC"));
std::unique_ptr<Peer> connectHost(Server &server, const LinkedHost &host);

} // namespace testsupport
