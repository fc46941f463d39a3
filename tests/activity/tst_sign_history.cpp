// Sign records, status categories and the history service against a scripted back end.

#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/sign_history_service.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::ScriptedHttpServer;

namespace {
// Text that does not parse, or is not an object, gives an empty object here, so a typo in a test's
// JSON shows up as a record without fields and not as a parse error.
SignRecord record(const QByteArray& json)
{
    return SignRecord::fromJson(QJsonDocument::fromJson(json).object());
}
// Keeps the list's order, so a single comparison checks both which records are held and how they
// are sorted.
QStringList sessionIds(const QList<SignRecord>& records)
{
    QStringList ids;
    for (const auto& r : records)
        ids << r.sessionId;
    return ids;
}
} // namespace

// The tests share one process-wide SignHistoryService, so what one leaves behind would reach the
// next. init() and cleanup() clear it around each test, and the tests themselves differ in the
// routes they script.
class TestSignHistory : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<ScriptedHttpServer> _server;
    SignHistoryService& h = SignHistoryService::instance();

    // The token and id scripted here come back in later checks: "tok" as the Bearer header, 8 as
    // the userId of fetches and posts. Call it while serverUrl still points at the scripted
    // server, since the login is a real request.
    void signIn()
    {
        _server->setRouteJson("/api/auth/login", R"({"ok":true,"data":{"token":"tok","id":8}})");
        QVERIFY(QCoro::waitFor(AuthSession::instance().login(QStringLiteral("a@b.cd"), QStringLiteral("pw"))).succeeded());
    }

private Q_SLOTS:
    // Qt Test runs this before each test function, and for a data-driven one before each row. The
    // secret store is switched to memory before the session loads, so the load does not depend on
    // what the machine has stored, and serverUrl is set before anything can send a request.
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        platform::SecretStore::instance().useMemoryOnly();
        _server = std::make_unique<ScriptedHttpServer>();
        AppConfig::instance().serverUrl = _server->baseUrl();
        AuthSession::instance().resetForTests();
        QCoro::waitFor(AuthSession::instance().load());
        h.clear();
        // The first time is the interval between periodic fetches, the second the delay before the
        // refresh that follows a recorded sign. 25 s is longer than the five seconds QTRY_ macros
        // wait by default, so the periodic timer cannot supply a fetch such a check is waiting
        // for.
        h.setTimings({25000ms, 50ms});
    }
    void cleanup() { h.clear(); }

    void categories_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("category");
        // The mixed texts fix which word wins. "Approved after timeout" is approved, so approval
        // outranks a timeout; "Failed: denied by user" is denied while a bare "Failed" is timeout,
        // so a denial has to be looked for before a failure.
        const QList<QPair<const char*, const char*>> rows{
            {"Approved", "approved"}, {"Completed", "approved"}, {"SUCCESS", "approved"},
            {"Approved after timeout", "approved"}, {"Timeout", "timeout"}, {"Timed out", "timeout"},
            {"Expired", "timeout"}, {"Rejected", "denied"}, {"Denied", "denied"},
            {"Failed: denied by user", "denied"}, {"Failed", "timeout"}, {"Error", "timeout"},
            {"Cancelled", "other"}, {"", "other"}};
        // A row needs a readable name in the test output, so the empty status, whose first
        // character is the terminating zero, is listed as "empty".
        for (const auto& [status, category] : rows)
            QTest::newRow(status[0] ? status : "empty") << QString::fromUtf8(status) << QString::fromUtf8(category);
    }
    void categories()
    {
        QFETCH(QString, status);
        QFETCH(QString, category);
        QCOMPARE(SignHistoryService::categoryOf(status), category);
    }

    void recordFields()
    {
        // One record covers the loose forms a field may take: a number as the session id, a null
        // certificate, a time with microseconds, a time with a space in place of the T, and a
        // location that is itself JSON text inside a string, hence the escaped quotes.
        const SignRecord r = record(R"({"sessionId":123,"status":"approved","cert":null,"docHash":"ab",
            "time":"2025-01-31T09:15:02.123456Z","requestTime":"2025-01-31 09:15:00","hostLocation":"{\"latitude\":1.5,\"mapsUrl\":\"u\"}"})");
        QCOMPARE(r.sessionId, QStringLiteral("123"));
        QCOMPARE(r.cert, QString());
        QVERIFY(r.isApproved());
        QVERIFY(r.time && r.time->isValid());
        // QTime holds whole milliseconds, so .123456 reads back as 123.
        QCOMPARE(r.time->toUTC().time().msec(), 123);
        QVERIFY(r.requestTime.has_value());
        QCOMPARE(r.hostLocation->value(QStringLiteral("latitude")).toDouble(), 1.5);

        // A location that yields no object is left unset, whether the text is not JSON, is blank,
        // or is valid JSON of another kind such as an array.
        QVERIFY(!record(R"({"hostLocation":"not json"})").hostLocation);
        QVERIFY(!record(R"({"hostLocation":"  "})").hostLocation);
        QVERIFY(!record(R"({"hostLocation":"[1]"})").hostLocation);
        // The location may also come as a plain object instead of text holding one; both forms end
        // up in the same field.
        QCOMPARE(record(R"({"hostLocation":{"mapsUrl":"m"}})").hostLocation->value(QStringLiteral("mapsUrl")).toString(),
                 QStringLiteral("m"));
        QVERIFY(!record(R"({"time":"yesterday"})").time);
        // isApproved() wants the whole status to match, ignoring case: "approved" passed above,
        // this longer text does not. It is stricter than categoryOf(), which counts "Approved
        // after timeout" as approved.
        QVERIFY(!record(R"({"status":"Approved by admin"})").isApproved());
    }

    void targets_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("target");
        // JSON allows a slash to be written as \/, and parsing turns it back into a plain one. The
        // website wins although an app is given too, and of the address only the host and its port
        // are kept.
        QTest::newRow("scheme, port, path, query") << QByteArray(R"({"website":"https:\/\/shop.example.com:8443/pay/x?y=1","app":"A"})") << "shop.example.com:8443";
        QTest::newRow("plain host") << QByteArray(R"({"website":"example.org"})") << "example.org";
        QTest::newRow("http") << QByteArray(R"({"website":"http:\/\/a.b/c"})") << "a.b";
        QTest::newRow("app only") << QByteArray(R"({"app":"Acrobat"})") << "Acrobat";
        QTest::newRow("neither") << QByteArray(R"({})") << "Local";
    }
    void targets()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, target);
        QCOMPARE(record(json).target(), target);
    }

    void refreshWithoutSessionDoesNothing()
    {
        // init() leaves the session signed out. The refresh must then end without a request and
        // without setting loaded(), so that "not fetched yet" stays distinct from "fetched and
        // empty".
        QCoro::waitFor(h.refresh());
        QVERIFY(!h.loaded());
        QVERIFY(_server->requests().isEmpty());
    }

    void historyKeysAndOrder_data()
    {
        QTest::addColumn<QByteArray>("history");
        QTest::addColumn<QStringList>("ids");
        // The entries are out of order on purpose, and the bare 7 must be skipped without losing
        // its neighbours. Sorting is newest first with the untimed record last: "new" is 08:00 UTC
        // in May 2025, then "mid" in January 2025, then "old" in 2024.
        const QByteArray items = R"([{"sessionId":"old","time":"2024-05-01T10:00:00Z","status":"Denied"},
            {"sessionId":"untimed","status":"Approved"}, 7,
            {"sessionId":"new","time":"2025-05-01T10:00:00+02:00","status":"Expired"},
            {"sessionId":"mid","time":"2025-01-01T00:00:00Z","status":"Cancelled"}])";
        const QStringList order{"new", "mid", "old", "untimed"};
        QTest::newRow("items") << (R"({"items":)" + items + "}") << order;
        QTest::newRow("history") << (R"({"history":)" + items + "}") << order;
        // A null under "items" does not count as a list, so the search has to go on to the next
        // known key.
        QTest::newRow("items null, records") << (R"({"items":null,"records":)" + items + "}") << order;
    }
    void historyKeysAndOrder()
    {
        QFETCH(QByteArray, history);
        QFETCH(QStringList, ids);
        signIn();
        _server->setRouteJson("/ws/sign-history", history);
        _server->setRouteJson("/ws/sign-stats", R"({"ok":true,"total":99,"approved":50,"denied":40,"timeout":9})");
        QSignalSpy changed(&h, &SignHistoryService::changed);
        QCoro::waitFor(h.refresh());
        QCOMPARE(sessionIds(h.records()), ids);
        // With records loaded, the counts are those of the records.
        QCOMPARE(h.total(), 4);
        // Cancelled belongs to "other", which has no count of its own, so the three counts add up
        // to 3 while the total is 4. The 99, 50, 40 and 9 of the stats route must not show.
        QCOMPARE(h.approved(), 1);
        QCOMPARE(h.denied(), 1);
        QCOMPARE(h.timeout(), 1);
        QVERIFY(h.loaded());
        QVERIFY(!h.loading());
        QCOMPARE(changed.count(), 2); // loading, then loaded
        // requestsTo() accepts the beginning of a path, so the query string need not be given here
        // and can be checked separately below.
        const auto req = _server->requestsTo("/ws/sign-history").last();
        QCOMPARE(req.path, QByteArray("/ws/sign-history?userId=8"));
        QCOMPARE(req.headers.value("authorization"), QByteArray("Bearer tok"));
    }

    void countsFromTheBackEndWhenNoHistory()
    {
        signIn();
        _server->setRouteJson("/ws/sign-history", R"({"items":[]})");
        _server->setRouteJson("/ws/sign-stats", R"({"ok":true,"total":12.9,"approved":7,"denied":"x","timeout":3})");
        QCoro::waitFor(h.refresh());
        // 12.9 is cut to 12, not rounded to 13.
        QCOMPARE(h.total(), 12);
        QCOMPARE(h.approved(), 7);
        QCOMPARE(h.denied(), 0); // not a number: the update ends here
        QCOMPARE(h.timeout(), 0);

        // Counts without "ok" true are not read; a broken history keeps the records.
        _server->setRouteJson("/ws/sign-stats", R"({"total":1000})");
        _server->setRoute("/ws/sign-history", {500, "text/html", "<html>oops</html>", 0ms, false});
        QSignalSpy changed(&h, &SignHistoryService::changed);
        QCoro::waitFor(h.refresh());
        // Still 12 and not 1000: the answer without "ok" was ignored, and the failed history fetch
        // did not reset the counts.
        QCOMPARE(h.total(), 12);
        QCOMPARE(changed.count(), 1); // no loading state after the first load
    }

    void unreachableBackEndStillEndsLoading()
    {
        signIn();
        // The address changes only after signIn(), which needs the scripted server. Port 1 on the
        // loopback normally has no listener, so the connection is refused at once and the test
        // need not wait for a timeout.
        AppConfig::instance().serverUrl = QStringLiteral("http://127.0.0.1:1");
        QCoro::waitFor(h.refresh());
        // loaded() says that a first attempt has ended, not that it succeeded; otherwise a view
        // would show its loading state for as long as the back end is down.
        QVERIFY(h.loaded());
        QVERIFY(!h.loading());
        QVERIFY(h.records().isEmpty());
    }

    void recordSignShowsPostsAndRefreshes()
    {
        signIn();
        _server->setRouteJson("/ws/sign-history", R"({"items":[{"sessionId":"a","status":"Approved","time":"2025-01-01T00:00:00Z"}]})");
        _server->setRouteJson("/ws/sign-stats", R"({"ok":true})");
        QCoro::waitFor(h.refresh());
        // Forgets the requests made so far, so that the two posts below can be counted alone. The
        // routes stay, as the later refresh is answered from them.
        _server->clear();

        const JsonBody wire{{QStringLiteral("sessionId"), QStringLiteral("s2")},
                            {QStringLiteral("status"), QStringLiteral("Denied")},
                            {QStringLiteral("host"), QStringLiteral("PC-7")},
                            {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
                            {QStringLiteral("time"), QStringLiteral("2025-02-01T00:00:00Z")}};
        QSignalSpy changed(&h, &SignHistoryService::changed);
        // A QCoro task starts running when it is called and returns here at its first suspension.
        // The event loop does not turn until waitFor() below, so the checks in between see only
        // what recordSign() did before it had any answer.
        auto task = h.recordSign(wire);
        // Shown at once, before the back end has heard of it.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(h.records().first().sessionId, QStringLiteral("s2"));
        QCOMPARE(h.total(), 2);
        QCOMPARE(h.denied(), 1);
        QCoro::waitFor(std::move(task));

        const auto posts = _server->requestsTo("/ws/sign-");
        QCOMPARE(posts.size(), 2);
        QCOMPARE(posts[0].method, QByteArray("POST"));
        QCOMPARE(posts[0].path, QByteArray("/ws/sign-history"));
        // The body is compared byte for byte, so key order counts: userId first, then the caller's
        // keys in the order given. The raw string uses the J delimiter because the text contains a
        // closing bracket followed by a quote, which would end a plain one early.
        QCOMPARE(posts[0].body, QByteArray(R"J({"userId":8,"sessionId":"s2","status":"Denied","host":"PC-7","mode":"Remote (desktop)","time":"2025-02-01T00:00:00Z"})J"));
        QCOMPARE(posts[1].path, QByteArray("/ws/sign-stats"));
        // The counts sent already include the new sign: one approved record from the first fetch
        // plus the denied one just added makes a total of 2.
        QCOMPARE(posts[1].body, QByteArray(R"({"userId":8,"total":2,"approved":1,"denied":1,"timeout":0})"));
        // The refresh a moment later replaces the list with the back end's.
        QTRY_VERIFY(!_server->requestsTo("/ws/sign-history?userId=8").isEmpty());
        // The scripted list holds only "a" and posts do not change it, so going from 2 records to
        // 1 shows that the list is replaced and not merged.
        QTRY_COMPARE(h.records().size(), 1);
    }

    void startTwiceRunsOneTimer()
    {
        signIn();
        _server->setRouteJson("/ws/sign-history", R"({"items":[]})");
        h.start();
        h.start();
        // The timers are counted as children of the service, so a second start() has to reuse the
        // first one's timer; a second timer would double the fetches.
        QCOMPARE(h.findChildren<QTimer*>().size(), 1);
        QTRY_VERIFY(h.loaded());
        h.clear();
        QVERIFY(!h.isRunning());
        QVERIFY(!h.loaded());
    }

    // A back end that tags its answers: the next fetch is conditional, and a 304 keeps
    // the list held. One that does not: plain fetches, every answer taken.
    void conditionalFetches()
    {
        signIn();
        const QByteArray list = R"({"items":[{"sessionId":"s1","status":"Approved","createdAt":"2026-01-02T03:04:05Z"}]})";
        // The last field is raw header text and brings its own line end.
        ScriptedHttpServer::Reply tagged{200, "application/json", list, {}, false, "ETag: \"v1\"\r\n"};
        _server->setRoute("/ws/sign-history", tagged);
        _server->setRouteJson("/ws/sign-stats", R"({"total":1})");
        QCoro::waitFor(h.refresh());
        QCOMPARE(sessionIds(h.records()), QStringList{QStringLiteral("s1")});
        QVERIFY(!_server->requestsTo("/ws/sign-history").last().headers.contains("if-none-match"));

        // A 304 has no body. Reading it as a list would empty the records, so the service has to
        // recognise the status before it looks at the content.
        _server->setRoute("/ws/sign-history", ScriptedHttpServer::Reply{304, "application/json", {}, {}, false, {}});
        QCoro::waitFor(h.refresh());
        // The quotes are part of the tag and go back exactly as they were received.
        QCOMPARE(_server->requestsTo("/ws/sign-history").last().headers.value("if-none-match"), QByteArray("\"v1\""));
        QCOMPARE(sessionIds(h.records()), QStringList{QStringLiteral("s1")});

        // Without a tag the next fetch asks plainly, and its answer replaces the list.
        _server->setRouteJson("/ws/sign-history", R"({"items":[]})");
        h.clear();
        QCoro::waitFor(h.refresh());
        QVERIFY(h.records().isEmpty());
        // This second fetch is the one checked below: it follows an answer that had no tag, so
        // there is nothing to send back.
        QCoro::waitFor(h.refresh());
        QVERIFY(!_server->requestsTo("/ws/sign-history").last().headers.contains("if-none-match"));
    }

    // At rest (no history view on screen) nothing is fetched on a timer; a view appearing
    // fetches at once and then every interval until it leaves.
    void refreshesOnlyWhileAViewIsShown()
    {
        signIn();
        _server->setRouteJson("/ws/sign-history", R"({"items":[]})");
        _server->setRouteJson("/ws/sign-stats", R"({"total":0})");
        // The interval is short so that silence means something: the 400 ms wait below has room
        // for six fetches at 60 ms, and exactly one, from start(), may have arrived.
        h.setTimings({60ms, 50ms});
        h.start();
        QTRY_VERIFY(h.loaded());
        QTest::qWait(400);
        QCOMPARE(_server->requestsTo("/ws/sign-history").size(), 1);
        QVERIFY(!h.isRefreshing());

        QObject view;
        h.setViewed(&view, true);
        QVERIFY(h.isRefreshing());
        // One of the four was made before the view appeared, so at least three are new: more than
        // the single immediate fetch, which shows that the timer is repeating.
        QTRY_VERIFY(_server->requestsTo("/ws/sign-history").size() >= 4);
        h.setViewed(&view, false);
        QVERIFY(!h.isRefreshing());
        // Lets a fetch that was already under way arrive before the count is taken; otherwise it
        // would look like a fetch made after the view left.
        QTest::qWait(100);
        const qsizetype count = _server->requestsTo("/ws/sign-history").size();
        QTest::qWait(400);
        QCOMPARE(_server->requestsTo("/ws/sign-history").size(), count);

        // A view destroyed while shown counts as gone.
        {
            // Goes out of scope without setViewed(false), so the service has to learn of its end
            // from the object's destruction, or it would keep fetching for a view that no longer
            // exists.
            QObject shortLived;
            h.setViewed(&shortLived, true);
            QVERIFY(h.isRefreshing());
        }
        QVERIFY(!h.isViewed());
        QVERIFY(!h.isRefreshing());
    }
};

// Creates only a QCoreApplication: the service needs an event loop for its timers and network, but
// no widgets, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSignHistory)
#include "tst_sign_history.moc"
