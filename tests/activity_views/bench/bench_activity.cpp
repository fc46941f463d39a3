// Timings of the activity views and exports (not a test):
//  - a keystroke in the activity tab's search with 5,000 and 50,000 records (filtering
//    and the page's table rebuilt), and rebuilding the filter index when the history
//    changes;
//  - CSV of 100,000 records;
//  - PDF of 5,000 records on its worker, with the longest stall of the event loop meanwhile.
// The history comes from a loopback server through the real SignHistoryService.
// Medians of 12 runs (PDF: 10).

#include "features/activity/activity_tab.h"
#include "platform/secret_store.h"
#include "services/activity_export.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/sign_history_service.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace halvex;

namespace {

// CPU time of this thread in ms: the machine the figures come from is shared, so wall
// time counts other programs' turns too.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
// Counts all threads of the process. The PDF is built on a worker, whose work the calling thread's
// clock would miss.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes the list by value because it sorts it. With an even number of values it returns the upper
// of the middle two, for 12 the seventh smallest, and 0 for an empty list.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

QByteArray historyOf(int count)
{
    // Picked by i % 6, so the number there must match the entries. Index 3 is "error", and the
    // same remainder gives a record its error text further down.
    static const char* statuses[] = {"Approved", "Denied", "Timed out", "error", "Approved", "Pending"};
    QJsonArray items;
    const QDateTime base(QDate(2025, 3, 12), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < count; ++i) {
        // The remainders spread the values so that a search has something to narrow. For "portal7"
        // the websites 7 and 70 to 79 match, 11 of 120, which makes 462 of 5,000 records. Times
        // step back 97 s per record, so the list is already newest first and 5,000 records span
        // about five and a half days.
        items.append(QJsonObject{
            {"sessionId", QStringLiteral("sess-%1").arg(i)},
            {"status", statuses[i % 6]},
            {"mode", i % 3 ? "Remote (desktop)" : "Host PIN"},
            {"cert", QStringLiteral("Signer %1 Certificate").arg(i % 40)},
            {"host", QStringLiteral("HOST-%1").arg(i % 300)},
            {"hostProfile", QStringLiteral("Front desk %1").arg(i % 50)},
            {"hostUser", "operator"},
            {"app", "WordPad"},
            {"website", QStringLiteral("https://portal%1.example.com/sign/doc").arg(i % 120)},
            {"algorithm", "SHA-256"},
            {"docHash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
            {"ip", "10.1.2.3"},
            {"error", i % 6 == 3 ? "The token did not answer in time, so nothing was signed." : ""},
            {"time", base.addSecs(-97LL * i).toString(Qt::ISODate)},
            {"hostLocation", QJsonObject{{"latitude", 52.52}, {"longitude", 13.405}, {"mapsUrl", "https://maps.example/?q=52.52,13.405"}}},
        });
    }
    return QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact);
}

// Replaces the service's list through a real fetch. A wrong number of records is only reported on
// stderr and the run goes on, so figures printed after that message do not belong to the size they
// name.
void loadHistory(test::ScriptedHttpServer& server, int count)
{
    server.setRouteJson("/ws/sign-history", historyOf(count));
    auto& history = SignHistoryService::instance();
    QCoro::waitFor(history.refresh());
    if (history.records().size() != count)
        std::fprintf(stderr, "history holds %lld records, not %d\n", qint64(history.records().size()), count);
}

// The history is loaded before the tab is built, so the tab starts with the full list.
void benchKeystrokes(test::ScriptedHttpServer& server, int count)
{
    loadHistory(server, count);
    QWidget window;
    window.resize(1000, 700);
    auto* tab = new ActivityTab(&window);
    tab->resize(window.size());
    window.show();
    QCoreApplication::processEvents();
    // A long history is indexed on a worker.
    QElapsedTimer waited;
    waited.start();
    // The event loop has to keep turning for the worker's result to be taken in. After 30 s the
    // wait is given up and the measurement goes on with whatever has been indexed.
    while (tab->indexedCount() != count && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QLineEdit* field = tab->searchField();
    field->setFocus();

    // One keystroke: the text edit, filtering, the page's table, the layout it asks for.
    QList<double> wall, cpu;
    // Seven characters typed in two rounds give 14 samples, from the broad search "p" to the
    // narrow "portal7".
    const QString word = QStringLiteral("portal7");
    for (int round = 0; round < 2; ++round) {
        for (const QChar c : word) {
            QElapsedTimer t;
            t.start();
            const double c0 = threadCpuMs();
            QTest::keyClick(field, c.toLatin1());
            // Delivers the layout requests the rebuilt table has posted while the clock is still
            // running; otherwise their cost would fall outside this keystroke.
            QCoreApplication::sendPostedEvents();
            cpu << threadCpuMs() - c0;
            wall << t.nsecsElapsed() / 1e6;
        }
        // Emptying the field is not timed, and it makes the second round search for the same
        // prefixes as the first.
        for (int i = 0; i < word.size(); ++i)
            QTest::keyClick(field, Qt::Key_Backspace);
    }
    // For scale: the same keystrokes in a plain text field of the same window.
    auto* plain = new QLineEdit(&window);
    plain->show();
    QList<double> plainCpu;
    for (const QChar c : word) {
        const double c0 = threadCpuMs();
        QTest::keyClick(plain, c.toLatin1());
        QCoreApplication::sendPostedEvents();
        plainCpu << threadCpuMs() - c0;
    }
    // Filtering alone, and the index rebuilt when the history changes (a refresh).
    const QList<SignRecord> records = SignHistoryService::instance().records();
    const ActivityIndex index(records);
    QList<double> filters, rebuilds;
    ActivityQuery query;
    for (int i = 0; i < 12; ++i) {
        // Cycles through the prefixes: i = 0 searches "p", i = 6 "portal7", i = 7 "p" again.
        query.search = word.left(1 + i % word.size());
        const double c0 = threadCpuMs();
        // This result and the rebuilt index both live until the end of the pass, so freeing them
        // is part of neither timing.
        const auto shown = index.filter(query, QDateTime::currentDateTime());
        filters << threadCpuMs() - c0;
        const double c1 = threadCpuMs();
        ActivityIndex rebuilt(records);
        rebuilds << threadCpuMs() - c1;
    }
    std::printf("activity tab, %6d records: keystroke median %.2f ms CPU, %.2f ms wall (n=%lld); of which filtering "
                "%.2f ms CPU; index rebuild %.1f ms CPU; a plain field's keystroke %.2f ms CPU\n",
                count, median(cpu), median(wall), qint64(cpu.size()), median(filters), median(rebuilds),
                median(plainCpu));
}

void benchCsv()
{
    test::ScriptedHttpServer server;
    QList<SignRecord> records;
    {
        // Only 1,000 records are parsed; appending them 100 times gives the 100,000 without
        // building and parsing JSON of that size.
        const QJsonArray items = QJsonDocument::fromJson(historyOf(1000)).object().value("items").toArray();
        QList<SignRecord> base;
        for (const QJsonValue& v : items)
            base << SignRecord::fromJson(v.toObject());
        for (int i = 0; i < 100; ++i)
            records += base;
    }
    QList<double> times, cpu;
    qsizetype bytes = 0;
    for (int i = 0; i < 12; ++i) {
        QElapsedTimer t;
        t.start();
        const double c0 = threadCpuMs();
        // The three bytes in front are the UTF-8 byte order mark, by which spreadsheet programs
        // recognise the encoding. They are part of the size reported.
        const QByteArray out = QByteArrayLiteral("\xEF\xBB\xBF") + ActivityExport::buildCsv(records).toUtf8();
        cpu << threadCpuMs() - c0;
        times << t.nsecsElapsed() / 1e6;
        bytes = out.size();
    }
    std::printf("CSV of %lld records: median %.1f ms CPU, %.1f ms wall (%.1f MB)\n", qint64(records.size()),
                median(cpu), median(times), bytes / 1e6);
}

void benchPdf(test::ScriptedHttpServer& server)
{
    loadHistory(server, 5000);
    const QList<SignRecord> records = SignHistoryService::instance().records();
    QTemporaryDir dir;
    QList<double> times, stalls, cpu;
    qint64 size = 0;
    for (int i = 0; i < 10; ++i) {
        // The longest gap between 5 ms ticks of the event loop while the PDF is built.
        QTimer tick;
        tick.setInterval(5);
        // A coarse timer may drift from its interval, and that drift would be read as a stall of
        // the event loop.
        tick.setTimerType(Qt::PreciseTimer);
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        // Runs on this thread while waitFor() turns the event loop, so a blocked loop shows as a
        // late tick. Ticks at 5, 10 and 48 ms give a longest gap of 38 ms.
        QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        tick.start();
        const QString path = dir.filePath(QStringLiteral("bench.pdf"));
        QElapsedTimer t;
        t.start();
        const double c0 = processCpuMs();
        const auto outcome = QCoro::waitFor(ActivityExport::writeTo(records, true, QStringLiteral("All records"), path));
        times << t.nsecsElapsed() / 1e6;
        cpu << processCpuMs() - c0;
        stalls << double(longest);
        size = QFileInfo(path).size();
        if (!outcome.saved())
            std::fprintf(stderr, "PDF failed: %s\n", qPrintable(outcome.error));
    }
    // For scale: the same meter over an idle event loop for a second, ten times.
    QList<double> idle;
    // Gives the stall figures a floor: gaps seen here come from the timer and the machine, not
    // from the export.
    for (int i = 0; i < 10; ++i) {
        QTimer tick;
        tick.setInterval(5);
        tick.setTimerType(Qt::PreciseTimer);
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        tick.start();
        QTest::qWait(1000);
        idle << double(longest);
    }
    std::printf("idle event loop: longest gap between 5 ms ticks median %.0f ms, max %.0f ms\n", median(idle),
                *std::max_element(idle.cbegin(), idle.cend()));
    std::printf("PDF of %lld records: median %.0f ms wall, %.0f ms CPU (%.1f MB); longest event-loop stall median "
                "%.0f ms, max %.0f ms\n",
                qint64(records.size()), median(times), median(cpu), size / 1e6, median(stalls),
                *std::max_element(stalls.cbegin(), stalls.cend()));
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which chooses its platform plugin while it is being
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Takes the place of Qt's own printing: debug messages and those that start with [Export] are
    // dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type >= QtWarningMsg && !msg.startsWith(QLatin1String("[Export]")))
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    test::TestEnv env;
    platform::SecretStore::instance().useMemoryOnly();
    // The server has to exist before serverUrl is set, and the login route before login() is
    // called. The session stays signed in for the whole run, as a refresh without one fetches
    // nothing.
    test::ScriptedHttpServer server;
    AppConfig::instance().serverUrl = server.baseUrl();
    server.setRouteJson("/api/auth/login", R"({"ok":true,"data":{"token":"tok","id":8}})");
    server.setRouteJson("/ws/sign-stats", R"({"ok":true,"total":0,"approved":0,"denied":0,"timeout":0})");
    auto& session = AuthSession::instance();
    session.resetForTests();
    QCoro::waitFor(session.load());
    QCoro::waitFor(session.login(QStringLiteral("bench@example.com"), QStringLiteral("pw")));
    // No periodic refresh while measuring.
    SignHistoryService::instance().setTimings({std::chrono::hours(1), std::chrono::hours(1)});

    // Without arguments everything runs; otherwise "filter", "csv" and "pdf" can be combined. An
    // unknown name runs nothing, and the exit code is 0 in any case.
    const QStringList args = app.arguments();
    const bool all = args.size() < 2;
    if (all || args.contains(QStringLiteral("filter"))) {
        benchKeystrokes(server, 5000);
        benchKeystrokes(server, 50000);
    }
    if (all || args.contains(QStringLiteral("csv")))
        benchCsv();
    if (all || args.contains(QStringLiteral("pdf")))
        benchPdf(server);
    return 0;
}
