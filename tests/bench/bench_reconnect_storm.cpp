// Reconnect storms: many channel clients in one process against a loopback WebSocket
// server that goes away for a while and comes back. For the fixed rule (every try 3 s
// after the last) and the back-off with full jitter, in the same run: connection tries
// per second while the server is away (peak and total), the busiest second after it
// returns (as a share of the clients), and the time until every client is connected.
//
//   build/tests/bench/bench_reconnect_storm [clients=1000] [outage seconds=60]

#include "services/user_ws_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <qcoro/qcorotimer.h>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// One row of the printed table. The counters stay 0 and secondsToAllBack stays -1 when run()
// returns early because the server could not listen.
struct Result {
    QString rule;
    int clients = 0;
    qint64 triesWhileAway = 0;
    qint64 peakWhileAway = 0;
    qint64 peakAfterReturn = 0;
    // Also -1 when some client is still not connected 120 s after the server returned, so a
    // negative figure means "not all back".
    double secondsToAllBack = -1;
};

class Server : public QObject {
public:
    QWebSocketServer server{QStringLiteral("storm"), QWebSocketServer::NonSecureMode};
    std::vector<QWebSocket*> sockets;
    quint16 port = 0;
    // The first call has port 0 and lets the system choose; the choice is kept, so a second call
    // after goAway() binds the same port and the address the clients were given stays valid.
    bool listen()
    {
        if (!server.listen(QHostAddress::LocalHost, port))
            return false;
        port = server.serverPort();
        return true;
    }
    Server()
    {
        QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = server.nextPendingConnection())
                sockets.push_back(s);
        });
    }
    // Listening stops before the sockets are cut, so a client that retries at once finds no open
    // port. The list is cleared because its pointers are due for deletion, and a later call must
    // not touch them.
    void goAway()
    {
        server.close();
        for (QWebSocket* s : sockets) {
            s->abort();
            s->deleteLater();
        }
        sockets.clear();
    }
};

// Runs the event loop on this thread until done() holds or the limit passes. It does not tell
// which of the two happened, so callers that care test their condition again.
void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

Result run(const QString& rule, bool backoff, int count, int outageSeconds)
{
    Result result;
    result.rule = rule;
    result.clients = count;
    Server server;
    if (!server.listen()) {
        std::fprintf(stderr, "cannot listen\n");
        return result;
    }
    const QString url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port);

    UserWsClient::Timings timings;
    timings.ping = 1h; // pings are not what is measured
    // The only setting that differs between the two runs: 0 for the fixed rule, 30 s for the
    // back-off.
    timings.maxReconnect = backoff ? 30000ms : 0ms;

    QElapsedTimer clock;
    clock.start();
    std::map<qint64, qint64> triesPerSecond; // second since the outage began → tries
    // -1 marks the time before the outage, so the first round of connections is left out of
    // triesPerSecond.
    qint64 outageStart = -1;
    std::vector<std::unique_ptr<UserWsClient>> clients;
    clients.reserve(count);
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<UserWsClient>(url, i + 1, QStringLiteral("tok"), QStringLiteral("dev"), timings);
        // A try is booked in the second in which it settles, not the one in which it began: 3,450
        // ms into the outage falls under key 3. The lambda holds references to locals of run(),
        // which stay alive until clients is cleared at the end.
        QObject::connect(client.get(), &UserWsClient::openSettled, client.get(), [&] {
            if (outageStart >= 0)
                ++triesPerSecond[(clock.elapsed() - outageStart) / 1000];
        });
        // The result is not awaited here; the connections complete while waitFor() below runs the
        // event loop.
        auto t = client->connect();
        Q_UNUSED(t);
        clients.push_back(std::move(client));
    }
    auto connected = [&] {
        int n = 0;
        for (const auto& c : clients)
            n += c->isConnected() ? 1 : 0;
        return n;
    };
    waitFor([&] { return connected() == count; }, 60s);
    std::fprintf(stderr, "[%s] %d clients connected; the server goes away for %d s\n", qPrintable(rule), connected(),
                 outageSeconds);

    outageStart = clock.elapsed();
    server.goAway();
    // The condition never holds, so this lasts the whole outage while the clients' retry timers
    // keep running.
    waitFor([] { return false; }, std::chrono::seconds(outageSeconds));
    const qint64 returnedAt = clock.elapsed();
    server.listen();
    waitFor([&] { return connected() == count; }, 120s);
    // Checked again because waitFor() may have ended on its limit.
    const qint64 allBack = connected() == count ? clock.elapsed() : -1;

    // Whole seconds split the counts: with a return at 60,010 ms this is 60, so keys 0 to 59 count
    // as away and key 60 onwards as after the return.
    const qint64 returnSecond = (returnedAt - outageStart) / 1000;
    for (const auto& [second, tries] : triesPerSecond) {
        if (second < returnSecond) {
            result.triesWhileAway += tries;
            result.peakWhileAway = std::max(result.peakWhileAway, tries);
        } else {
            result.peakAfterReturn = std::max(result.peakAfterReturn, tries);
        }
    }
    result.secondsToAllBack = allBack < 0 ? -1 : (allBack - returnedAt) / 1000.0;
    for (auto& c : clients) {
        auto t = c->disconnect();
        Q_UNUSED(t);
    }
    clients.clear();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int outage = argc > 2 ? std::atoi(argv[2]) : 60;
    // Two sockets per client (ours and the server's) and some to spare.
    rlimit limit{};
    // The soft limit is raised to the hard one, which needs no privilege. The default 1000 clients
    // take 2000 descriptors, above the common soft limit of 1024.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const Result fixed = run(QStringLiteral("fixed 3 s"), false, count, outage);
    const Result jitter = run(QStringLiteral("back-off with full jitter"), true, count, outage);
    std::printf("%-28s %8s %14s %14s %16s %14s\n", "rule", "clients", "tries away", "peak/s away", "peak/s after (%)",
                "all back (s)");
    for (const Result& r : {fixed, jitter})
        std::printf("%-28s %8d %14lld %14lld %9lld (%4.1f%%) %14.1f\n", qPrintable(r.rule), r.clients,
                    static_cast<long long>(r.triesWhileAway), static_cast<long long>(r.peakWhileAway),
                    static_cast<long long>(r.peakAfterReturn), 100.0 * static_cast<double>(r.peakAfterReturn) / r.clients,
                    r.secondsToAllBack);
    // Without a single try in the fixed run the ratio is printed as 0.00 instead of dividing by
    // zero.
    std::printf("tries while away, back-off / fixed: %.2f\n",
                fixed.triesWhileAway ? static_cast<double>(jitter.triesWhileAway) / static_cast<double>(fixed.triesWhileAway) : 0.0);
    return 0;
}
