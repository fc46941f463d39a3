// One revocation check by OCSP, two ways, against the same local `openssl ocsp`
// responder of the test PKI: Revocation::check in this process, and the `openssl
// ocsp -issuer … -cert … -url …` client (with -CAfile, so that it verifies the answer
// as Revocation does). Each is run 30 times on its own; the medians and their ratio
// (check / openssl) are printed at the end.

#include "services/revocation.h"
#include "support/pki_factory.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace halvex;

namespace {

// Shared by both benchmarks and filled in by main before either of them runs. Members are
// destroyed in reverse order, so the responder is stopped before dir deletes the files it was
// started with.
struct Setup {
    QTemporaryDir dir;
    QString pki;
    QString ocspUrl;
    QByteArray leaf;
    QByteArray issuer;
    test::OcspResponder responder;

    QString path(const QString& name) const { return pki + QLatin1Char('/') + name; }
};
// Points at a local of main and is set before the benchmarks run; both benchmark functions
// dereference it unchecked.
Setup* g_setup = nullptr;

void BM_RevocationCheck(benchmark::State& state)
{
    for (auto _ : state) {
        // waitFor runs the event loop until the coroutine ends, so each timing covers the whole
        // check, network wait included.
        const RevStatus status = QCoro::waitFor(Revocation::check(g_setup->leaf, g_setup->issuer));
        if (status != RevStatus::good) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("Revocation::check did not answer good");
            break;
        }
    }
}

void BM_OpensslOcspClient(benchmark::State& state)
{
    // Built before the loop, because timing starts with the loop.
    const QStringList args = {QStringLiteral("ocsp"),
                              QStringLiteral("-issuer"), g_setup->path(QStringLiteral("intermediate-ca.pem")),
                              QStringLiteral("-cert"), g_setup->path(QStringLiteral("leaf-rsa.pem")),
                              QStringLiteral("-url"), g_setup->ocspUrl,
                              QStringLiteral("-CAfile"), g_setup->path(QStringLiteral("ca-chain.pem"))};
    for (auto _ : state) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), args);
        // A client that fails to start or runs past 30 s has not printed ": good" either, so all
        // failures end in the one test below.
        openssl.waitForFinished(30000);
        if (!openssl.readAllStandardOutput().contains(": good")) {
            state.SkipWithError("openssl ocsp did not answer good");
            break;
        }
    }
}

// One iteration per repetition makes the median one over 30 single checks. Real time is needed
// because the work is mostly waiting on another process, which this process's CPU time would miss.
BENCHMARK(BM_RevocationCheck)->Iterations(1)->Repetitions(30)->UseRealTime()->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslOcspClient)->Iterations(1)->Repetitions(30)->UseRealTime()->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark for the closing ratio.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the bare function name, without the suffixes for iterations and repetitions, so
    // main can look it up by that name. Values are in the benchmark's unit: 0.0125 s is kept as
    // 12.5.
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Setup setup;
    g_setup = &setup;
    // Chosen before the PKI is made, since the same port goes into the OCSP URL handed to make-pki
    // and into the responder's start.
    const quint16 port = test::freePort();
    setup.ocspUrl = QStringLiteral("http://127.0.0.1:%1/ocsp").arg(port);
    setup.pki = setup.dir.filePath(QStringLiteral("pki"));
    const QString made = test::makePki(QStringLiteral(HALVEX_FIXTURES_DIR), setup.pki,
                                       QStringLiteral("http://127.0.0.1:%1").arg(test::freePort()), setup.ocspUrl);
    if (!made.isEmpty()) {
        std::fprintf(stderr, "make-pki failed: %s\n", qPrintable(made));
        return 1;
    }
    const QString started = setup.responder.start(
        setup.path(QStringLiteral("ca/intermediate/index.txt")), setup.path(QStringLiteral("intermediate-ca.pem")),
        setup.path(QStringLiteral("ocsp-responder.pem")), setup.path(QStringLiteral("ocsp-responder.key.pem")), port);
    if (!started.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(started));
        return 1;
    }
    // Read once here, so file access is no part of the in-process timing; the openssl client opens
    // its PEM files on every run.
    setup.leaf = test::readFile(setup.path(QStringLiteral("leaf-rsa.der")));
    setup.issuer = test::readFile(setup.path(QStringLiteral("intermediate-ca.der")));

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto check = reporter.medians.find("BM_RevocationCheck");
    const auto client = reporter.medians.find("BM_OpensslOcspClient");
    // A benchmark left out by a command-line filter has no median, and then no ratio is printed.
    // With 12 ms against 16 ms the ratio is 0.750.
    if (check != reporter.medians.end() && client != reporter.medians.end() && client->second > 0) {
        std::printf("\nmedian Revocation::check   %.3f ms\nmedian openssl ocsp client %.3f ms\n"
                    "ratio check / openssl      %.3f (goal: <= 1.0)\n",
                    check->second, client->second, check->second / client->second);
    }
    return 0;
}
