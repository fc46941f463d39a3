#pragma once

// halvex-devserver as a process with a signed-up account whose signing history holds
// the records a test posts through the application's own SignHistoryService.

#include "support/dev_server_process.h"
#include "support/test_env.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace halvex::test {

class HistoryBackend {
public:
    static inline const QString kEmail = QStringLiteral("activity@example.com");
    static inline const QString kPassword = QStringLiteral("Correct-horse-9");

    // Starts the server, points the application at it and signs up; "" on success.
    QString start();
    // Reports each record as the application does (SignHistoryService::recordSign, which
    // posts it), then reloads the history from the server. "" on success.
    QString addRecords(const QList<QJsonObject>& records);
    // Stops the server (the channel and history calls then fail).
    void stop() { _server.stop(); }

    QString httpUrl() const { return _server.url(); }
    QString wsUrl() const;

private:
    std::unique_ptr<TestEnv> _env;
    DevServerProcess _server;
};

// A history record as a host's request produces it; `time` as ISO text ("" for none).
QJsonObject historyRecord(const QString& sessionId, const QString& status, const QString& cert,
                          const QString& website, const QString& time, const QJsonObject& extra = {});

} // namespace halvex::test
