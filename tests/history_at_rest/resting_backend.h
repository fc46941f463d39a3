#pragma once

// halvex-devserver as a process of its own whose account holds a long signing history
// (written straight into its database), with the application signed in to it, and the
// server's log read back to count the requests it answered.

#include "host_process_fixture.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace history_rest {

// One history record as a host's signing request leaves it, about 350 bytes of JSON.
QJsonObject historyRecord(int index);

// One request the server answered, from its log.
struct Answered {
    QString method;
    QString path;
    int status = 0;
};

class RestingBackend {
public:
    // Starts the server with `extraArgs`, signs up an account, writes `records` history
    // records for it and signs the application (AuthSession) in. "" on success.
    QString start(int records, const QStringList& extraArgs = {});
    // Stops the server and starts it again on the same port and database with other
    // options.
    QString restart(const QStringList& extraArgs);
    void stop();
    // Registers a certificate (made with the openssl CLI) for the account and links
    // `count` more hosts to it, named HOST-1, HOST-2, … in order. "" on success.
    QString linkHosts(int count);

    // Everything answered since the start, in order.
    QList<Answered> answered() const;
    // The statuses of the answers to METHOD PATH, in order.
    QList<int> statuses(const QString& method, const QString& path) const;
    QList<int> historyFetches() const { return statuses(QStringLiteral("GET"), QStringLiteral("/ws/sign-history")); }

    host_e2e::DevServerProcess& server() { return *_server; }
    const testsupport::Account& account() const { return _account; }
    QString logPath() const;

private:
    QTemporaryDir _dir;
    std::unique_ptr<host_e2e::DevServerProcess> _server;
    testsupport::Account _account;
    qint64 _certId = 0;
    int _hosts = 0;
};

} // namespace history_rest
