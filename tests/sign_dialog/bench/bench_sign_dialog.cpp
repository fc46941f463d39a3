// Time from a host's signing request leaving the host (a linked host peer on the
// realtime channel of halvex-devserver) to the first painted frame of the sign request
// dialog that the home shell opens for it: the back end's relay, the channel client,
// the sign request service (with its desktop notification), the shell's dialog chain,
// and building and painting the dialog. Each iteration rejects the request again.
//
//   ninja -C build-shell -j2 bench_sign_dialog
//   QT_QPA_PLATFORM=offscreen HALVEX_ASSETS=$PWD/assets dbus-run-session -- scripts/with-test-session
//     build-shell/tests/sign_dialog/bench/bench_sign_dialog

#include "sign_dialog_rig.h"

#include "services/sign_request_service.h"
#include "services/user_ws_client.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QTest>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace halvex;

namespace {

halvex::test::SignDialogRig* rig = nullptr;

// Notes when a sign request dialog is first painted.
class FirstPaint : public QObject {
public:
    std::optional<std::chrono::steady_clock::time_point> painted;
    std::optional<std::chrono::steady_clock::time_point> shown;
    QEventLoop* loop = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!painted && event->type() == QEvent::Paint && qobject_cast<_SignRequestDialog*>(watched)) {
            painted = std::chrono::steady_clock::now();
            if (loop)
                loop->quit();
        }
        if (!shown && event->type() == QEvent::Show && qobject_cast<_SignRequestDialog*>(watched))
            shown = std::chrono::steady_clock::now();
        return false;
    }
};

void BM_RequestToFirstDialogFrame(benchmark::State& state)
{
    int n = 0;
    double toSurface = 0, toShown = 0, toPaint = 0;
    for (auto _ : state) {
        const QString session = QStringLiteral("bench-%1").arg(++n);
        const QJsonObject request{{QStringLiteral("type"), QStringLiteral("sign_request")},
                                  {QStringLiteral("sessionId"), session},
                                  {QStringLiteral("certId"), rig->certId()},
                                  {QStringLiteral("hash"), QString::fromLatin1(QCryptographicHash::hash(session.toUtf8(), QCryptographicHash::Sha256).toHex())},
                                  {QStringLiteral("website"), QStringLiteral("https://portal.example.test/po")},
                                  {QStringLiteral("docAvailable"), true}};
        FirstPaint first;
        qApp->installEventFilter(&first);
        std::optional<std::chrono::steady_clock::time_point> surfaced;
        QMetaObject::Connection onSurface = QObject::connect(&SignRequestService::instance(), &SignRequestService::changed, qApp, [&] {
            if (!surfaced && SignRequestService::instance().current())
                surfaced = std::chrono::steady_clock::now();
        });
        const auto sent = std::chrono::steady_clock::now();
        rig->rawHost().send(request);
        // A plain event loop: QTest::qWaitFor sleeps 10 ms between looks, which would
        // hold back the channel's and the shell's events.
        QEventLoop loop;
        first.loop = &loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        first.loop = nullptr;
        if (!first.painted) {
            state.SkipWithError("the dialog did not appear");
            break;
        }
        qApp->removeEventFilter(&first);
        QObject::disconnect(onSurface);
        state.SetIterationTime(std::chrono::duration<double>(*first.painted - sent).count());
        // Where the time goes: the relay and the channel, the shell and the dialog's
        // build, the first frame.
        if (surfaced && first.shown) {
            toSurface += std::chrono::duration<double, std::milli>(*surfaced - sent).count();
            toShown += std::chrono::duration<double, std::milli>(*first.shown - *surfaced).count();
            toPaint += std::chrono::duration<double, std::milli>(*first.painted - *first.shown).count();
        }

        rig->dialog()->_reject();
        rig->rawHost().waitFor(QStringLiteral("sign_result"), session, 10000);
        rig->rawHost().send({{QStringLiteral("type"), QStringLiteral("sign_result_ack")}, {QStringLiteral("sessionId"), session}});
        if (!QTest::qWaitFor([] { return !rig->dialog(); }, 5000)) {
            state.SkipWithError("the dialog did not close");
            break;
        }
        // Idle between requests, as a host is: the acknowledgement just sent must not
        // hold the next request back behind a delayed TCP ACK (Nagle).
        QTest::qWait(150);
    }
    state.counters["ms_to_surfaced"] = toSurface / n;
    state.counters["ms_to_shown"] = toShown / n;
    state.counters["ms_to_painted"] = toPaint / n;
    state.counters["notifications"] = static_cast<double>(rig->notifications.size());
}
BENCHMARK(BM_RequestToFirstDialogFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The dialog alone: building it for a request, and painting the window with it on top.
void BM_BuildAndPaintDialog(benchmark::State& state)
{
    IncomingSignRequest request;
    request.sessionId = QStringLiteral("bench-build");
    request.hostName = QStringLiteral("FRONT-DESK");
    request.hostProfile = QStringLiteral("Front Desk");
    request.website = QStringLiteral("https://portal.example.test/po");
    request.hashAlgorithm = QStringLiteral("SHA-256");
    request.documentHash = QStringLiteral("sha1:00|sha256:") + QString(64, QLatin1Char('a'));
    request.docAvailable = true;
    QWidget* window = rig->shell()->window();
    double build = 0, paint = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto* dialog = new _SignRequestDialog(request, window);
        dialog->open();
        const auto t1 = std::chrono::steady_clock::now();
        window->repaint();
        const auto t2 = std::chrono::steady_clock::now();
        build += std::chrono::duration<double, std::milli>(t1 - t0).count();
        paint += std::chrono::duration<double, std::milli>(t2 - t1).count();
        delete dialog;
        window->repaint();
    }
    state.counters["ms_build"] = build / static_cast<double>(state.iterations());
    state.counters["ms_first_paint"] = paint / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildAndPaintDialog)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    halvex::test::SignDialogRig theRig;
    const QString failure = theRig.setUp();
    if (!failure.isEmpty()) {
        qCritical("set-up failed: %s", qPrintable(failure));
        return 1;
    }
    rig = &theRig;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig = nullptr;
    return 0;
}
