// Load: five lanes of halvex-host processes send 1,000 signing requests in bursts to
// one user, who approves every one through `halvex-cli remote serve` (the application's
// services in a process of their own, PINs on its standard input), with
// halvex-devserver relaying and the SoftHSM2 token signing through the real helper.
// Counts requests, approvals and signatures each host verified, looks for anything
// lost or answered twice, and samples the serving process's memory after the first
// and the last hundred answers.
// Usage: bench_load [requests [lanes [burst [history-limit]]]]   (default 1000 5 4 1000000)
// The history limit caps the records the back end lists: with the whole history every
// record the user signed stays in the application's history list, which is data, not
// growth of the machinery.

#include "host_process_fixture.h"
#include "platform/secret_store.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

using namespace halvex;

namespace {

// Gives back 1 as the exit status of main, so the caller returns it and the child processes held
// in locals are cleaned up by their destructors.
int fail(const char* what)
{
    std::fprintf(stderr, "bench_load: %s\n", what);
    return 1;
}

// Resident memory of a process in KiB, from /proc; 0 when unreadable.
qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A line such as "VmRSS:   51200 kB" gives 51200. Without a match captured(1) is empty and
    // converts to 0, the same answer as for a file that cannot be opened, so callers need only one
    // test.
    const auto m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return m.captured(1).toLongLong();
}

// One halvex-host process and the session it asks to have signed. QProcess can be neither copied
// nor moved, so it is held by pointer. Destroying a HostRun whose process still runs kills that
// process.
struct HostRun {
    QString session;
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int lanes = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const int burst = argc > 3 ? std::max(1, atoi(argv[3])) : 4;
    const QString historyLimit = argc > 4 ? QString::fromLatin1(argv[4]) : QStringLiteral("1000000");

    test::TestEnv env;
    qputenv("USERPROFILE", env.path(QStringLiteral("profile")).toLocal8Bit());
    platform::SecretStore::instance().useMemoryOnly();
    test::TokenFixture token;
    if (!token.ok())
        return fail(qPrintable(token.error()));
    host_e2e::DevServerProcess server(QStringLiteral(HALVEX_DEVSERVER_BIN), env.path(QString()),
                                      {QStringLiteral("--history-limit"), historyLimit,
                                       QStringLiteral("--result-keep-ms"), QStringLiteral("600000")});
    if (!server.start())
        return fail("halvex-devserver did not start");
    testsupport::Http http(server.httpUrl);
    const auto signer = host_e2e::setUpSigner(http, server.wsUrl, token);
    if (signer.certId <= 0)
        return fail(qPrintable(signer.error));

    // Five hosts, each linked with a code of its own.
    QStringList credentials;
    // The number of hosts follows `lanes`, five being only the default. Files are appended in lane
    // order, so credentials.at(lane) later finds the right host. Each link finishes before the
    // next begins.
    for (int lane = 0; lane < lanes; ++lane) {
        const QString code = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), signer.certId}},
                                       signer.account.token)
                                 .value(QStringLiteral("linkCode")).toString();
        const QString file = env.path(QStringLiteral("host-%1.json").arg(lane + 1));
        QProcess link;
        link.start(QStringLiteral(HALVEX_HOST_BIN), {QStringLiteral("--credentials"), file, QStringLiteral("link"), code,
                                                     QStringLiteral("--server"), server.httpUrl, QStringLiteral("--machine"),
                                                     QStringLiteral("LOAD-%1").arg(lane + 1)});
        if (!link.waitForFinished(30000) || link.exitCode() != 0)
            return fail("a host could not link");
        credentials << file;
    }

    // The user: halvex-cli remote serve, one PIN line per request.
    QProcess serve;
    // Copied after the qputenv above, so the child inherits the redirected profile directory too.
    auto serveEnv = QProcessEnvironment::systemEnvironment();
    serveEnv.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), env.path(QStringLiteral("serve-prefs.ini")));
    // No socket exists at this path, so the child cannot reach the session bus of the desktop the
    // bench runs on.
    serveEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/halvex-no-bus"));
    serve.setProcessEnvironment(serveEnv);
    // --count makes the process end by itself after the last request, which the wait after the
    // main loop counts on.
    serve.start(QStringLiteral(HALVEX_CLI_BIN),
                {QStringLiteral("remote"), QStringLiteral("serve"), QStringLiteral("--email"), signer.account.email,
                 QStringLiteral("--server"), server.httpUrl, QStringLiteral("--ws"), server.wsUrl, QStringLiteral("--count"),
                 QString::number(total)});
    // The password comes first, then the PINs, so the default run writes 1,001 lines. They are
    // queued in one go and QProcess passes them on as the event loop runs.
    QByteArray input = signer.password.toUtf8() + "\n";
    for (int i = 0; i < total; ++i)
        input += QByteArray(test::TokenFixture::kPin) + "\n";
    serve.write(input);
    QByteArray said;
    // Output is appended to `said` and searched as a whole, since READY may be split over two
    // reads. The same buffer later holds the APPROVED lines, so nothing read from the process may
    // be thrown away.
    if (!QTest::qWaitFor([&] { return (said += serve.readAllStandardOutput()).contains("READY"); }, 30000))
        return fail("halvex-cli remote serve did not get ready");
    const qint64 servePid = serve.processId();
    const qint64 rssReady = rssKiB(servePid);

    // Lanes send bursts: `burst` requests at once, the next burst when all are answered.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<HostRun>> running;
    // Keyed by session, and its size ends the main loop, so no two runs may share a session name.
    QHash<QString, int> exitCodes;
    int sent = 0;
    std::vector<int> nextInLane(lanes, 0);
    // Rounded up so that the lanes together cover the total: 1002 requests in 5 lanes give 201
    // each, or 1005 in all. The separate check of `sent` against `total` cuts off the surplus.
    const int perLane = (total + lanes - 1) / lanes;
    // The dash at the end of the prefix keeps lane 1 apart from lane 10: "load-10-3" does not
    // start with "load-1-".
    auto laneBusy = [&](int lane) {
        const QString prefix = QStringLiteral("load-%1-").arg(lane + 1);
        return std::any_of(running.begin(), running.end(), [&](const auto& r) { return r->session.startsWith(prefix); });
    };
    qint64 rssAfterFirst100 = 0, rssAtLast100Start = 0, peak = 0, rssLast = 0;
    int approvedSeen = 0;
    int failuresShown = 0;
    auto approvals = [&] { return said.count("APPROVED "); };
    // Each pass starts bursts in idle lanes, lets events run, collects the processes that have
    // ended and then samples memory.
    while (exitCodes.size() < total) {
        for (int lane = 0; lane < lanes; ++lane) {
            if (laneBusy(lane) || nextInLane[lane] >= perLane || sent >= total)
                continue;
            // The limits are checked again for each request because a lane's last burst can be
            // short: 200 requests in bursts of 3 make 66 full bursts and one of 2.
            for (int b = 0; b < burst && nextInLane[lane] < perLane && sent < total; ++b) {
                auto run = std::make_unique<HostRun>();
                // The counter is raised before use, so a lane's sessions start at 1, as in
                // "load-1-1".
                run->session = QStringLiteral("load-%1-%2").arg(lane + 1).arg(++nextInLane[lane]);
                const QString hash = QString::fromLatin1(
                    QCryptographicHash::hash(run->session.toUtf8(), QCryptographicHash::Sha256).toHex());
                run->process->start(QStringLiteral(HALVEX_HOST_BIN),
                                    {QStringLiteral("--credentials"), credentials.at(lane), QStringLiteral("sign"),
                                     QStringLiteral("--session"), run->session, QStringLiteral("--hash"), hash,
                                     QStringLiteral("--seal"), QStringLiteral("--timeout"), QStringLiteral("900")});
                running.push_back(std::move(run));
                ++sent;
            }
        }
        // QProcess learns of output and exits through the event loop. Without this call the runs
        // would never be seen as finished below.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        said += serve.readAllStandardOutput();
        for (auto it = running.begin(); it != running.end();) {
            if ((*it)->process->state() != QProcess::NotRunning) {
                ++it;
                continue;
            }
            const QByteArray out = (*it)->process->readAllStandardOutput();
            // An exit code of 0 is not enough: the process must also have ended normally and have
            // printed the approval.
            const bool ok = (*it)->process->exitStatus() == QProcess::NormalExit && (*it)->process->exitCode() == 0
                            && out.contains("RESULT approved");
            // Keeps 0 for success alone. A run that ends with 0 but without the approval, or a
            // program that could not be started, is recorded as 1, while an exit code of 3 stays
            // 3.
            const int code = ok ? 0 : std::max(1, (*it)->process->exitCode());
            exitCodes.insert((*it)->session, code);
            // The counter goes on rising, but only the first five failures are printed, so a
            // broken run does not flood the terminal.
            if (!ok && ++failuresShown <= 5)
                std::fprintf(stderr, "bench_load: %s ended with %d: %s %s\n", qPrintable((*it)->session), code,
                             out.trimmed().constData(), (*it)->process->readAllStandardError().trimmed().constData());
            // Erasing the last run of a lane is what makes laneBusy false and lets its next burst
            // start. erase returns the following element, so the loop does not advance the
            // iterator itself.
            it = running.erase(it);
        }
        approvedSeen = approvals();
        // Once the process has gone rssKiB gives 0, which is skipped here so that the last real
        // sample survives.
        if (const qint64 now = rssKiB(servePid); now > 0) {
            peak = std::max(peak, now);
            rssLast = now; // the last sample while the user's process still runs
        }
        // Zero means not sampled yet, so a failed reading is tried again on the next pass. With
        // fewer than 100 approvals it stays 0.
        if (!rssAfterFirst100 && approvedSeen >= 100)
            rssAfterFirst100 = rssKiB(servePid);
        // For 1,000 requests this is taken from the 900th approval on. With a total of 100 or less
        // the condition already holds on the first pass.
        if (!rssAtLast100Start && approvedSeen >= total - 100)
            rssAtLast100Start = rssKiB(servePid);
        // With all approvals printed, the user's process has ended as planned and the hosts are
        // only finishing, so the loop goes on. Otherwise it stops, and the runs not yet collected
        // count as lost, being in `sent` but not in `verified`.
        if (serve.state() == QProcess::NotRunning && !running.empty() && clock.elapsed() > 1000) {
            // The user went away: what is still running will time out; stop waiting.
            if (approvals() >= total)
                continue;
            std::fprintf(stderr, "bench_load: halvex-cli remote serve ended early\n%s\n", serve.readAllStandardError().constData());
            break;
        }
    }
    const qint64 rssEnd = rssLast;
    // Read before the waits below, so neither the exit of the user's process nor the history
    // polling lowers the request rate.
    const double seconds = clock.elapsed() / 1000.0;
    QTest::qWaitFor([&] { return serve.state() == QProcess::NotRunning; }, 30000);
    said += serve.readAllStandardOutput();

    // Every answer once: APPROVED lines per session, results verified per host run,
    // and the back end's history.
    QHash<QString, int> approvedPerSession;
    // mid(9) drops "APPROVED " with its space, so "APPROVED load-2-7" counts for "load-2-7".
    for (const QByteArray& line : said.split('\n'))
        if (line.startsWith("APPROVED "))
            ++approvedPerSession[QString::fromUtf8(line.mid(9).trimmed())];
    int twice = 0;
    // Counts sessions, not surplus answers: one approved three times adds 1.
    for (int n : approvedPerSession)
        twice += n > 1 ? 1 : 0;
    int verified = 0;
    QMap<int, int> byExitCode;
    for (int code : exitCodes) {
        verified += code == 0 ? 1 : 0;
        ++byExitCode[code];
    }
    for (auto it = byExitCode.cbegin(); it != byExitCode.cend(); ++it)
        std::printf("host runs with exit code %d     %d\n", it.key(), it.value());
    // The last outcomes reach the history a moment after their results.
    QHash<QString, int> historyPerSession;
    // Asks again until there are as many distinct sessions as verified signatures, or 30 s have
    // passed. A history limit below that number therefore uses up the whole wait. Running out of
    // time is not an error in itself.
    QTest::qWaitFor([&] {
        // Cleared on each attempt; otherwise a second look would count every entry again and
        // report it as a duplicate.
        historyPerSession.clear();
        const QJsonArray history = http.get(QStringLiteral("/ws/sign-history?userId=") + QString::number(signer.account.id),
                                            signer.account.token)
                                       .value(QStringLiteral("items")).toArray();
        for (const QJsonValue& item : history) {
            const QString sid = item.toObject().value(QStringLiteral("sessionId")).toString();
            if (sid.startsWith(QLatin1String("load-")))
                ++historyPerSession[sid];
        }
        return historyPerSession.size() >= verified;
    }, 30000);
    int historyTwice = 0;
    for (int n : historyPerSession)
        historyTwice += n > 1 ? 1 : 0;

    std::printf("requests sent                 %d (%d lanes, bursts of %d, history limit %s)\n", sent, lanes, burst,
                qPrintable(historyLimit));
    std::printf("answers approved (serve)      %lld\n", static_cast<long long>(approvedPerSession.size()));
    std::printf("signatures verified by hosts  %d\n", verified);
    std::printf("lost (host got no approval)   %d\n", sent - verified);
    std::printf("answered twice (serve)        %d\n", twice);
    std::printf("history entries / twice       %lld / %d\n", static_cast<long long>(historyPerSession.size()), historyTwice);
    std::printf("wall time                     %.1f s (%.1f requests/s)\n", seconds, sent / seconds);
    std::printf("serve RSS ready               %.1f MB\n", rssReady / 1024.0);
    std::printf("serve RSS after first 100     %.1f MB\n", rssAfterFirst100 / 1024.0);
    std::printf("serve RSS at last 100         %.1f MB\n", rssAtLast100Start / 1024.0);
    std::printf("serve RSS after the last      %.1f MB (peak %.1f MB)\n", rssEnd / 1024.0, peak / 1024.0);
    std::printf("growth first 100 -> last 100  %.2f MB\n", (rssEnd - rssAfterFirst100) / 1024.0);
    server.stop();
    // Success needs every request sent to be verified and no session to be approved or recorded
    // twice. The memory figures are printed but not judged, and the history may hold fewer entries
    // than were verified.
    return sent == verified && twice == 0 && historyTwice == 0 ? 0 : 1;
}
