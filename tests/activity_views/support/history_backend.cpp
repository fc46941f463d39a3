/*
 * Starts the development server binary and connects the application's session, configuration and
 * history singletons to it, so that activity tests work with real answers. start() has to succeed
 * first; after it, addRecords() sends records through SignHistoryService and reads the list back.
 * Both report by text, where an empty string means success. historyRecord() only builds the JSON
 * for such records and needs no server.
 */
#include "support/history_backend.h"

#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/json_body.h"
#include "services/sign_history_service.h"

#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;

namespace halvex::test {

// A server that does not start ends this early with its error text, before the configuration is
// changed. The history timings must be set before records are added, since recordSign() plans a
// refresh of its own.
QString HistoryBackend::start()
{
    _env = std::make_unique<TestEnv>();
    platform::SecretStore::instance().useMemoryOnly();
    const QString started = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN), {});
    if (!started.isEmpty())
        return started;
    AppConfig::instance().serverUrl = _server.url();
    AppConfig::instance().wsUrl = wsUrl();
    auto& session = AuthSession::instance();
    session.resetForTests();
    QCoro::waitFor(session.load());
    auto& history = SignHistoryService::instance();
    history.clear();
    // Refreshes come when a test asks for them.
    history.setTimings({std::chrono::hours(1), std::chrono::hours(1)});
    return _server.signUp(QStringLiteral("Activity Tester"), kEmail, kPassword);
}

QString HistoryBackend::wsUrl() const
{
    QString ws = _server.url();
    ws.replace(QLatin1String("http://"), QLatin1String("ws://"));
    return ws + QStringLiteral("/ws");
}

QString HistoryBackend::addRecords(const QList<QJsonObject>& records)
{
    auto& history = SignHistoryService::instance();
    // Each record is waited for before the next is sent, so the server receives them in list
    // order. QJsonObject iterates by sorted key, so the body's keys are alphabetical.
    for (const QJsonObject& r : records) {
        JsonBody body;
        for (auto it = r.begin(); it != r.end(); ++it)
            body.add(it.key(), it.value());
        QCoro::waitFor(history.recordSign(body));
    }
    history.stop();
    QCoro::waitFor(history.refresh());
    // More records than were passed in is fine, as an earlier call may have added some.
    if (history.records().size() < records.size())
        return QStringLiteral("the server gave back %1 records of %2").arg(history.records().size()).arg(records.size());
    return QString();
}

QJsonObject historyRecord(const QString& sessionId, const QString& status, const QString& cert, const QString& website,
                          const QString& time, const QJsonObject& extra)
{
    QJsonObject o{{QStringLiteral("sessionId"), sessionId},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("cert"), cert},
                  {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
                  {QStringLiteral("host"), QStringLiteral("HOST-PC")},
                  {QStringLiteral("algorithm"), QStringLiteral("SHA-256")}};
    if (!website.isEmpty())
        o.insert(QStringLiteral("website"), website);
    if (!time.isEmpty())
        o.insert(QStringLiteral("time"), time);
    // Goes last so that extra wins over the defaults: a "mode" of "Host PIN" replaces "Remote
    // (desktop)". An empty website or time leaves its key out altogether, which lets a test build
    // an untimed record.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

} // namespace halvex::test
