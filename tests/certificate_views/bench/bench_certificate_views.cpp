// From the call to the first painted frame, median of 30:
//  - the certificates tab built and shown with 200 certificates registered at
//    halvex-devserver (the registry loaded from it beforehand);
//  - the certificate detail dialog of a 4 KB certificate (RSA 4096 with many alternative
//    names), opened as the certificates tab opens it.
//
//   ninja -C build bench_certificate_views
//   dbus-run-session --config-file=tests/fixtures/session-bus.conf -- scripts/with-test-session \
//     env QT_QPA_PLATFORM=offscreen HALVEX_ASSETS=$PWD/assets \
//     build/tests/certificate_views/bench/bench_certificate_views

#include "cert_views_rig.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/certificates_tab.h"
#include "services/cert_registry.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

using namespace halvex;

namespace {

halvex::test::CertViewsRig* rig = nullptr;
QByteArray bigCertDer;

// Notes the first paint of a widget of type T and ends the loop.
template <typename T>
class FirstPaint : public QObject {
public:
    std::optional<std::chrono::steady_clock::time_point> painted;
    QEventLoop* loop = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!painted && event->type() == QEvent::Paint && qobject_cast<T*>(watched)) {
            painted = std::chrono::steady_clock::now();
            if (loop)
                loop->quit();
        }
        return false;
    }
};

template <typename T, typename Open, typename Close>
void firstFrame(benchmark::State& state, Open open, Close close)
{
    for (auto _ : state) {
        FirstPaint<T> first;
        QEventLoop loop;
        first.loop = &loop;
        qApp->installEventFilter(&first);
        const auto start = std::chrono::steady_clock::now();
        QObject* view = open();
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        if (!first.painted)
            loop.exec();
        qApp->removeEventFilter(&first);
        if (!first.painted) {
            state.SkipWithError("no frame painted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*first.painted - start).count());
        close(view);
        // The registry's refresh started by the tab ends before the next round.
        QTest::qWaitFor([] { return !CertRegistry::instance().loading(); }, 30000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void BM_CertificatesTab200(benchmark::State& state)
{
    firstFrame<CertificatesTab>(
        state,
        [] {
            auto* tab = new CertificatesTab(rig->window());
            tab->resize(rig->window()->size());
            tab->show();
            return tab;
        },
        [](QObject* view) { delete view; });
    state.counters["registered"] = double(CertRegistry::instance().registered().size());
}

void BM_DetailDialog4K(benchmark::State& state)
{
    RegisteredCert cert;
    cert.id = 7;
    cert.subject = QStringLiteral("CN=Bench Big Certificate");
    cert.certSerial = QStringLiteral("01");
    cert.certDer = bigCertDer;
    firstFrame<_CertDetailDialog>(
        state, [&] { return showRegisteredCertDetail(rig->window(), cert); },
        [](QObject* view) { static_cast<_CertDetailDialog*>(view)->closeLayer(); });
    state.counters["der_bytes"] = double(bigCertDer.size());
}

BENCHMARK(BM_CertificatesTab200)->UseManualTime()->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailDialog4K)->UseManualTime()->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    halvex::test::CertViewsRig theRig;
    if (const QString error = theRig.setUp(); !error.isEmpty()) {
        fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    rig = &theRig;

    // 200 registered certificates, each with a proof signed by its own key.
    for (int i = 0; i < 200; ++i) {
        halvex::test::CertOptions options;
        options.cn = QStringLiteral("Bench Signer %1").arg(i + 1);
        options.serialHex = QByteArray::number(0x1000 + i, 16);
        options.notAfterDays = 10 + i * 3; // a spread of statuses
        if (theRig.registerAtBackEnd(halvex::test::issue(options)) <= 0) {
            fprintf(stderr, "registering certificate %d failed\n", i + 1);
            return 1;
        }
    }
    theRig.refreshRegistry();
    if (CertRegistry::instance().registered().size() != 200) {
        fprintf(stderr, "the registry lists %d certificates\n", int(CertRegistry::instance().registered().size()));
        return 1;
    }

    // A 4 KB certificate: RSA 4096 and many alternative names.
    QStringList names;
    for (int i = 0; i < 75; ++i)
        names << QStringLiteral("DNS:host-%1.branch-office.example.test").arg(i);
    const QString error = halvex::test::makeCertWithOpenssl(theRig.tmp(QString()), QStringLiteral("big"),
                                                            QStringLiteral("/CN=Bench Big Certificate/O=Halvex Test/C=IN"),
                                                            {QStringLiteral("subjectAltName=") + names.join(QLatin1Char(','))},
                                                            QStringLiteral("rsa:4096"));
    if (!error.isEmpty()) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    bigCertDer = halvex::test::readFile(theRig.tmp(QStringLiteral("big.der")));
    fprintf(stderr, "4 KB certificate: %d bytes of DER\n", int(bigCertDer.size()));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
