// Bytes per hour received by a signed-in application resting hidden in the tray, with
// 5,000 history records and three linked hosts at halvex-devserver (a process of its
// own), under the refresh that runs only while a history view is on screen, and under
// the fixed 25-second refresh, in the same run.
//
// The application's own services run here: AuthSession signed in, SignRequestService
// with its UserWsClient channel (hello, pings), SignHistoryService started as the views
// start it at sign-in, HostList attached as the hosts tab attaches it (its background
// reload every 20 s runs in the tray too), no view on screen. Time is compressed: every
// timing of the channel, the history and the host list (ping 25 s, reconnect 3 s,
// refresh 25 s, after an outcome 2 s, hosts 20 s) is divided by FACTOR, and SIMULATED_MINUTES of their time run in
// SIMULATED_MINUTES * 60 / FACTOR real seconds. Bytes are what the application's own
// counters (AuthSession::traffic, UserWsClient::traffic) saw: HTTP status lines, headers
// and bodies; channel text and frame headers. Requests are counted from the server's log.
//
// Phases (each SIMULATED_MINUTES long):
//   1. at rest, the history refreshed only while a view shows it (the server tags its
//      answers: the host list's reloads are 304s);
//   2. the fixed 25 s refresh against the same server (conditional fetches, 304s);
//   3. the fixed 25 s refresh against the server restarted without entity tags (every
//      fetch the whole history and host list, as the application did before).
//
// Usage: bench_history_at_rest [FACTOR] [SIMULATED_MINUTES]   (default 60 60)

#include "resting_backend.h"

#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/host_list.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QTest>

#include <cstdio>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

int fail(const QString& what)
{
    std::fprintf(stderr, "bench_history_at_rest: %s\n", qPrintable(what));
    return 1;
}

struct Snapshot {
    qint64 httpAnswers = 0, httpBytes = 0, wsMessages = 0, wsBytes = 0;
    qsizetype logged = 0;
};

Snapshot snapshot(const history_rest::RestingBackend& backend)
{
    Snapshot s;
    s.httpAnswers = AuthSession::instance().traffic().answers;
    s.httpBytes = AuthSession::instance().traffic().bytesReceived;
    if (UserWsClient* c = SignRequestService::instance().client()) {
        s.wsMessages = c->traffic().messages;
        s.wsBytes = c->traffic().bytesReceived;
    }
    s.logged = backend.answered().size();
    return s;
}

QString human(double bytes)
{
    if (bytes >= 1e6)
        return QStringLiteral("%1 MB").arg(bytes / 1e6, 0, 'f', 1);
    if (bytes >= 1e3)
        return QStringLiteral("%1 KB").arg(bytes / 1e3, 0, 'f', 1);
    return QStringLiteral("%1 B").arg(bytes, 0, 'f', 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int factor = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const int minutes = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    const auto scaled = [factor](std::chrono::milliseconds t) { return std::max(1ms, t / factor); };
    const qint64 phaseMs = minutes * 60LL * 1000 / factor;
    const double perHour = 60.0 / minutes;

    test::TestEnv env;
    platform::SecretStore::instance().useMemoryOnly();
    history_rest::RestingBackend backend;
    QString started = backend.start(5000);
    if (started.isEmpty())
        started = backend.linkHosts(3);
    if (!started.isEmpty())
        return fail(started);

    // The channel, with its timings compressed.
    SignRequestService::Timings requestTimings;
    requestTimings.channel.ping = scaled(25000ms);
    requestTimings.channel.reconnect = scaled(3000ms);
    requestTimings.channel.maxReconnect = scaled(30000ms);
    auto& requests = SignRequestService::instance();
    requests.setTimings(requestTimings);
    requests.setFileOpener([](const QString&) { return true; });
    requests.start();
    if (!QTest::qWaitFor([&] { return requests.connected(); }, 20000))
        return fail(QStringLiteral("the channel did not open"));

    // The host list, attached as the hosts tab attaches it, with its first load.
    auto& hosts = HostList::instance();
    hosts.setTimings({scaled(20000ms)});
    hosts.attach();
    const qint64 beforeHosts = AuthSession::instance().traffic().bytesReceived;
    if (!QCoro::waitFor(hosts.load()) || hosts.hosts().size() != 3)
        return fail(QStringLiteral("the host list did not load"));
    const qint64 hostListBytes = AuthSession::instance().traffic().bytesReceived - beforeHosts;

    // The history, started as the views start it at sign-in: one fetch of everything.
    auto& history = SignHistoryService::instance();
    const Snapshot beforeFirst = snapshot(backend);
    history.setTimings({scaled(25000ms), scaled(2000ms), true});
    history.start();
    if (!QTest::qWaitFor([&] { return history.loaded() && history.records().size() == 5000; }, 60000))
        return fail(QStringLiteral("the history did not load"));
    const Snapshot afterFirst = snapshot(backend);
    std::printf("halvex-devserver with %lld history records and %lld hosts; time compressed %dx: %d simulated minutes per phase in %.1f s\n",
                static_cast<long long>(history.records().size()), static_cast<long long>(hosts.hosts().size()), factor, minutes, phaseMs / 1000.0);
    std::printf("the first load at sign-in (once): history %s over HTTP in %lld answers; host list %s "
                "(in full every 20 s: %s per hour)\n\n",
                qPrintable(human(afterFirst.httpBytes - beforeFirst.httpBytes)),
                static_cast<long long>(afterFirst.httpAnswers - beforeFirst.httpAnswers), qPrintable(human(hostListBytes)),
                qPrintable(human(hostListBytes * 180.0)));

    auto runPhase = [&](const char* name) {
        const Snapshot a = snapshot(backend);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < phaseMs)
            QTest::qWait(static_cast<int>(std::min<qint64>(200, phaseMs - t.elapsed() + 1)));
        const Snapshot b = snapshot(backend);
        const QList<history_rest::Answered> all = backend.answered();
        QMap<QString, int> byRequest;
        for (qsizetype i = a.logged; i < b.logged && i < all.size(); ++i)
            ++byRequest[QStringLiteral("%1 %2 %3").arg(all[i].method, all[i].path).arg(all[i].status)];
        const double http = (b.httpBytes - a.httpBytes) * perHour;
        const double ws = (b.wsBytes - a.wsBytes) * perHour;
        std::printf("%s\n", name);
        std::printf("  per hour: HTTP %s (%lld answers), channel %s (%lld messages), total %s\n", qPrintable(human(http)),
                    static_cast<long long>((b.httpAnswers - a.httpAnswers) * perHour), qPrintable(human(ws)),
                    static_cast<long long>((b.wsMessages - a.wsMessages) * perHour), qPrintable(human(http + ws)));
        std::printf("  the server answered in %d simulated minutes:", minutes);
        if (byRequest.isEmpty())
            std::printf(" nothing over HTTP");
        for (auto it = byRequest.cbegin(); it != byRequest.cend(); ++it)
            std::printf(" %s x%d;", qPrintable(it.key()), it.value());
        std::printf("\n\n");
        return http + ws;
    };

    // 1. At rest with the new rule: no view on screen.
    const double atRest = runPhase("1. at rest in the tray, refresh only while a history view is shown (server with entity tags)");

    // 2. The fixed rule: refreshed every 25 s whatever is on screen.
    history.setTimings({scaled(25000ms), scaled(2000ms), false});
    history.start();
    runPhase("2. the fixed 25 s refresh, conditional fetches (server with entity tags)");

    // 3. The fixed rule against a back end without entity tags: every fetch in full.
    history.stop();
    const QString restarted = backend.restart({QStringLiteral("--no-etags")});
    if (!restarted.isEmpty())
        return fail(restarted);
    if (!QTest::qWaitFor([&] { return requests.connected(); }, 20000))
        return fail(QStringLiteral("the channel did not come back after the restart"));
    history.start();
    const double fixedRule = runPhase("3. the fixed 25 s refresh, every fetch in full (server without entity tags)");

    std::printf("at rest: %s per hour against %s per hour with the fixed 25 s refresh (%.0fx less); goal under 50 KB\n",
                qPrintable(human(atRest)), qPrintable(human(fixedRule)), atRest > 0 ? fixedRule / atRest : 0.0);
    history.clear();
    hosts.detach();
    QCoro::waitFor(requests.stop());
    backend.stop();
    return 0;
}
