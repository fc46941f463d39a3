// Start-up and memory of the application shell, against a bare Qt Widgets window built in
// the same tree and measured in the same run.
//
//   BM_FirstFrame/bare   process start to the first painted frame of a bare 1040x680 window
//   BM_FirstFrame/shell  process start to the first painted frame of the sign-in screen,
//                        through the application's real start-up (theme, configuration,
//                        tray, notifications, keys, profile, session, root view), on a
//                        machine where it has run before
//   BM_FirstFrame/shell_first_start  the same where it never ran (key pairs made)
//   BM_Resident/...      resident memory after HALVEX_BENCH_RSS_SECONDS (default 60) s:
//                        the bare window, and the signed-in home shell
//
// Run it on the display you want to measure (Xvfb or a desktop) inside a D-Bus session,
// as on a desktop (without one, D-Bus clients autolaunch a bus and the start-up figure
// measures that instead); a notification daemon (dunst) is started for the run when
// installed, as a desktop has one. For example:
//   Xvfb :77 & DISPLAY=:77 QT_QPA_PLATFORM=xcb dbus-run-session -- build/tests/shell/bench/bench_shell
// Each child gets a private ProgramData and preferences file; no real keyring is touched.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

namespace {

struct Run {
    bool ok = false;
    double firstFrameSeconds = 0;
    long rssKb = -1;
    QByteArray output;
};

// Runs the program with its data in `dataDir` (a fresh folder when empty).
Run runChild(const char* program, const QStringList& args, int timeoutMs, const QString& dataDir = {})
{
    QTemporaryDir fresh;
    const QDir dir(dataDir.isEmpty() ? fresh.path() : dataDir);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ProgramData"), dir.path());
    env.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), dir.filePath(QStringLiteral("prefs.ini")));
    env.insert(QStringLiteral("HALVEX_ASSETS"), QStringLiteral(BENCH_ASSETS));
    // Its own single-instance port, so a Halvex User running on this desktop (or a
    // child of an earlier run still ending) does not turn the child away.
    env.insert(QStringLiteral("HALVEX_INSTANCE_PORT"), QString::number(20000 + QCoreApplication::applicationPid() % 20000));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    Run run;
    QElapsedTimer clock;
    clock.start();
    child.start(QString::fromLocal8Bit(program), args);
    if (!child.waitForStarted(timeoutMs))
        return run;
    while (child.state() == QProcess::Running && clock.elapsed() < timeoutMs) {
        child.waitForReadyRead(50);
        run.output += child.readAllStandardOutput();
        if (run.firstFrameSeconds == 0 && run.output.contains("first-frame"))
            run.firstFrameSeconds = double(clock.nsecsElapsed()) / 1e9;
        const int at = run.output.indexOf("rss-kb ");
        if (at >= 0 && run.output.indexOf('\n', at) > 0) {
            run.rssKb = run.output.mid(at + 7, run.output.indexOf('\n', at) - at - 7).toLong();
            break;
        }
    }
    child.waitForFinished(timeoutMs);
    run.output += child.readAllStandardOutput();
    if (run.firstFrameSeconds == 0 && run.output.contains("first-frame"))
        run.firstFrameSeconds = double(clock.nsecsElapsed()) / 1e9;
    run.ok = run.firstFrameSeconds > 0;
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(2000);
    }
    return run;
}

// `firstStart`: every run on a machine where the program never ran (a fresh data folder:
// key pairs made and stored); otherwise every run reuses one folder that an untimed
// first run has set up, as on every later start.
void BM_FirstFrame(benchmark::State& state, const char* program, const char* expectedScreen, bool firstStart)
{
    QTemporaryDir kept;
    if (!firstStart)
        runChild(program, {QStringLiteral("frame")}, 20000, kept.path());
    for (auto _ : state) {
        const Run run = runChild(program, {QStringLiteral("frame")}, 20000, firstStart ? QString() : kept.path());
        if (!run.ok) {
            state.SkipWithError("the program showed no frame");
            break;
        }
        if (expectedScreen && !run.output.contains(expectedScreen)) {
            state.SkipWithError("the program did not show the expected screen");
            break;
        }
        state.SetIterationTime(run.firstFrameSeconds);
    }
}

void BM_Resident(benchmark::State& state, const char* program, const char* expectedScreen)
{
    const int seconds = qEnvironmentVariableIntValue("HALVEX_BENCH_RSS_SECONDS") > 0
        ? qEnvironmentVariableIntValue("HALVEX_BENCH_RSS_SECONDS")
        : 60;
    for (auto _ : state) {
        const Run run = runChild(program, {QStringLiteral("rss"), QString::number(seconds)}, (seconds + 30) * 1000);
        if (run.rssKb <= 0) {
            state.SkipWithError("no memory figure");
            break;
        }
        if (expectedScreen && !run.output.contains(expectedScreen)) {
            state.SkipWithError("the program did not show the expected screen");
            break;
        }
        state.counters["rss_MB"] = double(run.rssKb) / 1024.0;
        state.counters["after_s"] = seconds;
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_FirstFrame, bare, BENCH_BARE_WINDOW, nullptr, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(BM_FirstFrame, shell, BENCH_SHELL_WINDOW, "screen sign-in", false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(BM_FirstFrame, shell_first_start, BENCH_SHELL_WINDOW, "screen sign-in", true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(BM_Resident, bare, BENCH_BARE_WINDOW, nullptr)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Resident, home_shell, BENCH_SHELL_WINDOW, "screen home")->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // A desktop has its notification daemon running before the application starts; on a
    // bare session bus one would otherwise be started on demand inside every measured
    // start-up. Start one for the whole run when it is installed.
    QProcess notificationDaemon;
    const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
    if (!dunst.isEmpty() && qEnvironmentVariableIsSet("DISPLAY")) {
        notificationDaemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        notificationDaemon.start(dunst, {});
        notificationDaemon.waitForStarted();
        QThread::msleep(500); // until it owns its bus name
    }
    benchmark::RunSpecifiedBenchmarks();
    notificationDaemon.terminate();
    notificationDaemon.waitForFinished(3000);
    benchmark::Shutdown();
    return 0;
}
