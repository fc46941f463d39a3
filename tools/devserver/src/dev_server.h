#pragma once

#include "accounts.h"
#include "json_util.h"
#include "server_options.h"

#include <QHttpServerRequest>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <variant>

class QHttpServer;

namespace devserver {

class BodyLimitServer;
class Registry;
class Relay;
class Store;

// The development back end: the HTTP API and the realtime channel (/ws) on one
// port of the listen address (loopback by default), and the SQLite database
// behind them.
class DevServer : public QObject {
    Q_OBJECT
public:
    explicit DevServer(ServerOptions options, QObject *parent = nullptr);
    ~DevServer() override;

    bool start(QString *error);

    quint16 httpPort() const { return m_httpPort; }
    QString baseUrl() const;
    QString wsUrl() const;
    QString databasePath() const { return m_databasePath; }
    // The one machine-readable line printed on standard output once listening.
    QString readyLine() const;

private:
    using Handler = std::function<Answer(const QHttpServerRequest &)>;
    using UserHandler = std::function<Answer(const UserRow &, const QJsonObject &)>;

    void addRoutes();
    void add(const QString &path, QHttpServerRequest::Method method, Handler handler);
    // Wraps a handler that needs a signed-in user (and, for POST, a JSON body).
    Handler authorised(UserHandler handler, bool withBody);
    Handler publicJson(std::function<Answer(const QJsonObject &)> handler);
    // The same with the caller's address, for limits per client.
    Handler publicJsonFrom(std::function<Answer(const QJsonObject &, const QString &client)> handler);
    Handler loopbackOnly(Handler handler);
    std::variant<UserRow, Answer> authenticate(const QHttpServerRequest &request,
                                               const QJsonObject &body);
    QString hostForUrls() const;
    bool loadSecret(QString *error);

    ServerOptions m_options;
    QTemporaryDir m_tempDir;
    QString m_databasePath;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<Registry> m_registry;
    Relay *m_relay = nullptr;
    QHttpServer *m_http = nullptr;
    BodyLimitServer *m_tcp = nullptr;
    quint16 m_httpPort = 0;
};

} // namespace devserver
