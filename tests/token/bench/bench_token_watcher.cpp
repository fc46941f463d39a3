// What watching a plugged-in token costs: the CPU time of the application and of the
// helper processes it starts, per poll and per minute at the real period, with the
// watch helper and with a listing per poll, in the same run.
// A SoftHSM2 token is made with tests/fixtures/make-token; the real halvex-localsign
// serves it. The watcher reaches it the way it does on Linux: through the first module
// of the idle scan, p11-kit's proxy.
//
//   bench_token_watcher [--benchmark_filter=...]
//   HALVEX_BENCH_WATCH_SECONDS=60 (default) sets how long each real-period run watches.

#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "services/token/token_watch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace halvex;

namespace {

const QString kPin = QStringLiteral("2468");

struct Cpu {
    double self = 0;
    double children = 0;
};

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Cpu cpuNow()
{
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime)};
}

// CPU seconds (user + system) a running process has used so far, from /proc; 0 when
// it cannot be read. A long-lived child is counted in RUSAGE_CHILDREN only once it has
// ended and been waited for, so the watch helper is read here while it runs.
double processCpu(qint64 pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool makeToken(const QString& dir)
{
    QProcess make;
    make.start(QStringLiteral("bash"), {QStringLiteral(HALVEX_FIXTURES_DIR "/make-token"), dir, kPin});
    if (!make.waitForFinished(300000) || make.exitCode() != 0) {
        std::fprintf(stderr, "make-token failed: %s\n", make.readAllStandardError().constData());
        return false;
    }
    for (const QByteArray& line : make.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("export "))
            continue;
        const QByteArray assignment = line.trimmed().mid(7);
        const qsizetype eq = assignment.indexOf('=');
        if (eq > 0)
            qputenv(assignment.left(eq).constData(), assignment.mid(eq + 2, assignment.size() - eq - 3));
    }
    return true;
}

// The watcher with the token already taken over, as it is between changes.
bool tokenKnown()
{
    TokenService& svc = TokenService::instance();
    if (svc.connected())
        return true;
    QCoro::waitFor(svc._poll());
    return svc.hasToken();
}

void reportPerMinute(benchmark::State& state, const Cpu& before, const Cpu& after, double polls, double perMinute)
{
    const double self = after.self - before.self;
    const double helpers = after.children - before.children;
    state.counters["polls"] = polls;
    state.counters["app_cpu_s_per_min"] = self / polls * perMinute;
    state.counters["helper_cpu_s_per_min"] = helpers / polls * perMinute;
    state.counters["total_cpu_s_per_min"] = (self + helpers) / polls * perMinute;
    state.counters["total_cpu_ms_per_poll"] = (self + helpers) / polls * 1000.0;
}

// One poll after another, with no pause: the cost of a single poll, scaled to the 40
// polls a minute of the real 1.5-second period.
void BM_PollWithTokenPresent(benchmark::State& state)
{
    if (!tokenKnown()) {
        state.SkipWithError("the watcher does not see the token");
        return;
    }
    TokenService& svc = TokenService::instance();
    const Cpu before = cpuNow();
    double polls = 0;
    for (auto _ : state) {
        QCoro::waitFor(svc._poll());
        ++polls;
    }
    const Cpu after = cpuNow();
    const double perMinute = 60000.0 / static_cast<double>(TokenServiceTimings{}.pollInterval.count());
    reportPerMinute(state, before, after, polls, perMinute);
}
BENCHMARK(BM_PollWithTokenPresent)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The watcher as the application runs it, at rest with the token present: the poll
// timer at its real period for a minute (HALVEX_BENCH_WATCH_SECONDS), with the watch
// helper (argument 1) or a listing per poll (argument 0). CPU of the application, of
// the helpers it started and ended, and of the watch helper still running, over the
// whole run; process starts counted by the service.
void BM_WatchingOneMinute(benchmark::State& state)
{
    const bool watch = state.range(0) != 0;
    bool ok = false;
    int watchSeconds = qEnvironmentVariableIntValue("HALVEX_BENCH_WATCH_SECONDS", &ok);
    if (!ok || watchSeconds <= 0)
        watchSeconds = 60;
    TokenService& svc = TokenService::instance();
    for (auto _ : state) {
        svc.resetForTests();
        TokenServiceTimings timings;
        timings.useWatch = watch;
        svc.setTimings(timings);
        QCoro::waitFor(svc.refresh());
        svc.startWatching();
        // Settled: the token taken over and, with the watch, the watch's first report
        // handled.
        QEventLoop settle;
        QTimer check;
        check.setInterval(50);
        QObject::connect(&check, &QTimer::timeout, &settle, [&] {
            if (svc.hasToken() && !svc.polling() && (!watch || svc.watching()))
                settle.quit();
        });
        check.start();
        QTimer::singleShot(std::chrono::seconds(30), &settle, &QEventLoop::quit);
        settle.exec();
        check.stop();
        if (!svc.hasToken() || (watch && !svc.watching())) {
            state.SkipWithError("the watcher does not see the token");
            return;
        }

        const qint64 watchPid = svc.watchProcessId();
        const double watchBefore = processCpu(watchPid);
        const qint64 startsBefore = LocalSigner::helperStarts() + TokenWatch::starts();
        const Cpu before = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(watchSeconds), &loop, &QEventLoop::quit);
        loop.exec();
        const Cpu after = cpuNow();
        const double watchAfter = processCpu(watchPid);
        const qint64 starts = LocalSigner::helperStarts() + TokenWatch::starts() - startsBefore;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        const double self = after.self - before.self;
        const double helpers = after.children - before.children + (watchAfter - watchBefore);
        state.counters["watched_s"] = elapsed;
        state.counters["app_cpu_s_per_min"] = self / elapsed * 60.0;
        state.counters["helper_cpu_s_per_min"] = helpers / elapsed * 60.0;
        state.counters["total_cpu_s_per_min"] = (self + helpers) / elapsed * 60.0;
        state.counters["process_starts_per_min"] = static_cast<double>(starts) / elapsed * 60.0;
        state.SetLabel(watch ? "watch helper" : "listing per poll");
        svc.resetForTests();
        // Let the ended watch helper be waited for before the next run measures.
        QEventLoop reap;
        QTimer::singleShot(std::chrono::milliseconds(500), &reap, &QEventLoop::quit);
        reap.exec();
    }
}
BENCHMARK(BM_WatchingOneMinute)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// One helper listing on its own (process start, PKCS#11 through p11-kit, answer).
void BM_HelperListing(benchmark::State& state)
{
    const QString module = state.range(0) ? qEnvironmentVariable("HALVEX_TEST_PKCS11_MODULE") : QString();
    for (auto _ : state) {
        const auto r = QCoro::waitFor(LocalSigner::instance().listCerts(module));
        if (!r || r->isEmpty()) {
            state.SkipWithError("listing failed");
            return;
        }
    }
    state.SetLabel(state.range(0) ? "SoftHSM2 module" : "p11-kit proxy");
}
BENCHMARK(BM_HelperListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietDebug); // one "[LocalSigner] ... ok" line per helper call
    QTemporaryDir dir;
    qputenv("ProgramData", dir.filePath(QStringLiteral("programdata")).toLocal8Bit());
    qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
    if (!makeToken(dir.filePath(QStringLiteral("token"))))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
