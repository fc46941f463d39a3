// The sign history service against halvex-devserver as a process holding 5,000 records:
// nothing fetched while no view shows the history (the window in the tray), one fetch
// about 2 s after the application's own outcome, the periodic refresh while the
// activity tab is on screen, unchanged answers (304) keeping the list and counts, and a
// back end without entity tags refreshing with full answers. The host list, reloaded in
// the background also while the window is in the tray, asks conditionally too. Fetches
// are counted from the server's log, bytes from the application's own traffic counts.

#include "resting_backend.h"

#include "features/activity/activity_tab.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/host_list.h"
#include "services/json_body.h"
#include "services/sign_history_service.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

using namespace halvex;
using namespace std::chrono_literals;
using history_rest::RestingBackend;

namespace {

constexpr int kRecords = 5000;
constexpr int kWait = 30000;

struct Counts {
    int total, approved, denied, timeout;
    bool operator==(const Counts&) const = default;
};
Counts countsOf(const SignHistoryService& h)
{
    return {h.total(), h.approved(), h.denied(), h.timeout()};
}

// The bytes of an average answer the application received while `call` ran (a timer's
// fetch finishing meanwhile counts too, hence the average).
template <typename Call>
qint64 bytesPerAnswer(Call call)
{
    const HttpTraffic before = AuthSession::instance().traffic();
    call();
    const HttpTraffic after = AuthSession::instance().traffic();
    return after.answers > before.answers ? (after.bytesReceived - before.bytesReceived) / (after.answers - before.answers) : -1;
}

} // namespace

class TestHistoryAtRest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    SignHistoryService& h = SignHistoryService::instance();

private Q_SLOTS:
    void initTestCase()
    {
        _env = std::make_unique<test::TestEnv>();
        platform::SecretStore::instance().useMemoryOnly();
    }
    void init()
    {
        h.clear();
        // A short interval, so that a test sees many of them; the outcome delay as it is.
        h.setTimings({400ms, 2000ms});
    }
    void cleanup() { h.clear(); }

    // Signed in with the window hidden in the tray: the history is loaded once and then
    // left alone however many intervals pass. The activity tab shown: fetched at once
    // and every interval, a change made elsewhere arriving; hidden again: quiet again.
    void restingAndShown_data()
    {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<int>("unchangedStatus");
        QTest::addColumn<bool>("smallAnswers");
        QTest::newRow("entity tags") << QStringList{} << 304 << true;
        QTest::newRow("no entity tags") << QStringList{QStringLiteral("--no-etags")} << 200 << false;
    }
    void restingAndShown()
    {
        QFETCH(QStringList, serverArgs);
        QFETCH(int, unchangedStatus);
        QFETCH(bool, smallAnswers);
        RestingBackend backend;
        const QString started = backend.start(kRecords, serverArgs);
        QVERIFY2(started.isEmpty(), qPrintable(started));

        // The shell's window is made and never shown, as when the application starts to
        // the tray; the activity tab in it starts the history.
        QWidget window;
        window.resize(960, 700);
        auto* tab = new ActivityTab(&window);
        (new QVBoxLayout(&window))->addWidget(tab);
        QTRY_VERIFY_WITH_TIMEOUT(h.loaded() && !h.records().isEmpty(), kWait);
        QCOMPARE(h.records().size(), kRecords);
        QCOMPARE(h.records().first().sessionId, QStringLiteral("rest-004999"));
        QCOMPARE(backend.historyFetches(), QList<int>{200});
        const Counts loaded = countsOf(h);
        QCOMPARE(loaded.total, kRecords);
        QVERIFY(loaded.approved > 0 && loaded.denied > 0 && loaded.timeout > 0);

        // At rest: six intervals and more pass without a fetch.
        QVERIFY(!h.isRefreshing());
        QTest::qWait(2500);
        QCOMPARE(backend.historyFetches().size(), 1);

        // On screen: fetched at once, then every interval; an unchanged history answers
        // 304 (or in full, from a back end without tags) and the list and counts stay.
        window.show();
        QVERIFY(h.isViewed());
        QVERIFY(h.isRefreshing());
        QTRY_VERIFY_WITH_TIMEOUT(backend.historyFetches().size() >= 4, kWait);
        const QList<int> fetches = backend.historyFetches();
        for (qsizetype i = 1; i < fetches.size(); ++i)
            QCOMPARE(fetches.at(i), unchangedStatus);
        QCOMPARE(h.records().size(), kRecords);
        QCOMPARE(h.records().first().sessionId, QStringLiteral("rest-004999"));
        QCOMPARE(countsOf(h), loaded);
        // A refresh is the history and the counts: a 304 and a small answer, or the whole
        // history (some 1.75 MB) and the counts.
        const qint64 bytes = bytesPerAnswer([] { QCoro::waitFor(SignHistoryService::instance().refresh()); });
        if (smallAnswers)
            QVERIFY2(bytes > 0 && bytes < 400, qPrintable(QString::number(bytes)));
        else
            QVERIFY2(bytes > 500000, qPrintable(QString::number(bytes)));
        QCOMPARE(h.records().size(), kRecords);
        QCOMPARE(countsOf(h), loaded);

        // A record the account gained elsewhere shows within an interval or two.
        testsupport::Http http(backend.server().httpUrl);
        http.post(QStringLiteral("/ws/sign-history"),
                  {{QStringLiteral("sessionId"), QStringLiteral("elsewhere-1")}, {QStringLiteral("status"), QStringLiteral("Denied")},
                   {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}},
                  backend.account().token);
        QTRY_COMPARE_WITH_TIMEOUT(h.records().first().sessionId, QStringLiteral("elsewhere-1"), kWait);
        QCOMPARE(backend.historyFetches().last(), 200);
        QCOMPARE(h.records().size(), kRecords); // the server's limit
        QCOMPARE(h.total(), kRecords);

        // Back in the tray: quiet again once a fetch under way has ended.
        window.hide();
        QVERIFY(!h.isViewed());
        QVERIFY(!h.isRefreshing());
        QTest::qWait(3000);
        const qsizetype settled = backend.historyFetches().size();
        QTest::qWait(2500);
        QCOMPARE(backend.historyFetches().size(), settled);
    }

    // The host list's background reload (which runs in the tray too, to notice a host
    // the user did not link): unchanged, it costs a 304; a host linked elsewhere still
    // arrives in full and is announced. Without entity tags every reload is a 200.
    void hostsReloadAtRest_data()
    {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<int>("unchangedStatus");
        QTest::newRow("entity tags") << QStringList{} << 304;
        QTest::newRow("no entity tags") << QStringList{QStringLiteral("--no-etags")} << 200;
    }
    void hostsReloadAtRest()
    {
        QFETCH(QStringList, serverArgs);
        QFETCH(int, unchangedStatus);
        RestingBackend backend;
        QString started = backend.start(0, serverArgs);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        started = backend.linkHosts(2);
        QVERIFY2(started.isEmpty(), qPrintable(started));

        auto& hosts = HostList::instance();
        hosts.clear();
        const HostList::Timings saved = hosts.timings();
        hosts.setTimings({300ms});
        QStringList announced;
        hosts.setNewHostNotifier([&announced](const HostRecord& h) { announced << h.machine(); });
        hosts.attach();
        const auto restore = qScopeGuard([&] {
            hosts.detach();
            hosts.setNewHostNotifier({});
            hosts.setTimings(saved);
        });
        QVERIFY(QCoro::waitFor(hosts.load()));
        QCOMPARE(hosts.hosts().size(), 2);
        const auto hostFetches = [&] { return backend.statuses(QStringLiteral("GET"), QStringLiteral("/ws/hosts")); };
        QCOMPARE(hostFetches(), QList<int>{200});

        QTRY_VERIFY_WITH_TIMEOUT(hostFetches().size() >= 4, kWait);
        const QList<int> statuses = hostFetches();
        for (qsizetype i = 1; i < statuses.size(); ++i)
            QCOMPARE(statuses.at(i), unchangedStatus);
        QCOMPARE(hosts.hosts().size(), 2);
        QCOMPARE(hosts.hosts().at(1).machine(), QStringLiteral("HOST-2"));
        bool reloaded = false;
        const qint64 bytes = bytesPerAnswer([&] { reloaded = QCoro::waitFor(hosts.load(true)); });
        QVERIFY(reloaded);
        // Two hosts in full are some 700 bytes with the headers; a 304 is some 150 bytes of
        // headers alone.
        if (unchangedStatus == 304)
            QVERIFY2(bytes > 0 && bytes < 300, qPrintable(QString::number(bytes)));
        else
            QVERIFY2(bytes > 500, qPrintable(QString::number(bytes)));
        QCOMPARE(hosts.hosts().size(), 2);
        QVERIFY(announced.isEmpty());

        started = backend.linkHosts(1);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QTRY_COMPARE_WITH_TIMEOUT(hosts.hosts().size(), 3, kWait);
        QCOMPARE(hostFetches().last(), 200);
        QCOMPARE(announced, QStringList{QStringLiteral("HOST-3")});
    }

    // With nothing on screen, the application's own outcome is shown at once, reported,
    // and the history fetched once about 2 s later; nothing after that.
    void oneFetchAfterOwnOutcome()
    {
        RestingBackend backend;
        const QString started = backend.start(kRecords);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        h.start();
        QTRY_VERIFY_WITH_TIMEOUT(h.loaded() && !h.records().isEmpty(), kWait);
        QCOMPARE(backend.historyFetches(), QList<int>{200});
        const Counts loaded = countsOf(h);

        const JsonBody outcome{{QStringLiteral("sessionId"), QStringLiteral("own-1")},
                               {QStringLiteral("status"), QStringLiteral("Denied")},
                               {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
                               {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        QCoro::waitFor(h.recordSign(outcome));
        QElapsedTimer sinceReported;
        sinceReported.start();
        QCOMPARE(h.records().first().sessionId, QStringLiteral("own-1"));
        QCOMPARE(h.denied(), loaded.denied + 1);
        QCOMPARE(backend.statuses(QStringLiteral("POST"), QStringLiteral("/ws/sign-history")), QList<int>{200});
        QCOMPARE(backend.historyFetches().size(), 1);

        QTRY_COMPARE_WITH_TIMEOUT(backend.historyFetches().size(), 2, kWait);
        QVERIFY2(sinceReported.elapsed() >= 1900, qPrintable(QString::number(sinceReported.elapsed())));
        QCOMPARE(backend.historyFetches().last(), 200); // the list changed: in full
        QTRY_COMPARE_WITH_TIMEOUT(h.records().size(), kRecords, kWait); // the server's list, at its limit
        QCOMPARE(h.records().first().sessionId, QStringLiteral("own-1"));

        QTest::qWait(3000);
        QCOMPARE(backend.historyFetches().size(), 2);
        QVERIFY(!h.isRefreshing());
    }
};

QTEST_MAIN(TestHistoryAtRest)
#include "tst_history_at_rest.moc"
