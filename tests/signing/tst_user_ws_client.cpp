// The realtime channel client against a real WebSocket server on loopback, with its
// intervals shortened.

#include "services/user_ws_client.h"
#include "platform/system_info.h"
#include "support/ws_test_server.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::WsTestServer;

namespace {

// Member names of a raw frame, in the order they were written.
QStringList keysInOrder(const QByteArray& frame)
{
    QStringList keys;
    // A name counts only straight after an opening brace or a comma and with a colon behind its
    // closing quote, so text values are passed over. Names inside nested objects would be listed
    // too, and a name with digits or an underscore would be left out.
    static const QRegularExpression key(QStringLiteral("[{,]\"([A-Za-z]+)\":"));
    auto it = key.globalMatch(QString::fromUtf8(frame));
    while (it.hasNext())
        keys << it.next().captured(1);
    return keys;
}

// Timings shared by the tests. A ping interval of an hour keeps pings out of the frame counts, so
// a test that wants them sets its own. The ceiling is four times the first reconnect delay.
UserWsClient::Timings fast()
{
    UserWsClient::Timings t;
    t.ping = 1h;
    t.reconnect = 40ms;
    t.maxReconnect = 160ms;
    t.resend = 60ms;
    t.openTimeout = 2000ms;
    return t;
}

} // namespace

// Each test slot gets its own server from init() and builds its own client with make(), so frame
// and connection counts start from zero every time.
class TestUserWsClient : public QObject {
    Q_OBJECT
    std::unique_ptr<WsTestServer> _server;
    std::unique_ptr<UserWsClient> _client;

    // Builds the client without connecting, which lets a test set callbacks or queue messages
    // first. It needs the server from init() for the address. The returned reference holds until
    // the next make() or cleanup().
    UserWsClient& make(const QString& deviceId = QStringLiteral("d3v"), UserWsClient::Timings t = fast())
    {
        _client = std::make_unique<UserWsClient>(_server->url(), 42, QStringLiteral("tok"), deviceId, t);
        return *_client;
    }
    // Returns once the server has recorded the hello, not merely once the socket is up. Without
    // that wait a test that clears or counts frames right afterwards could still see the hello
    // arrive late.
    void open()
    {
        QCoro::waitFor(_client->connect());
        QVERIFY(_client->isConnected());
        QTRY_VERIFY(!_server->framesOfType(QStringLiteral("mobile_connect")).isEmpty());
    }

private Q_SLOTS:
    void init() { _server = std::make_unique<WsTestServer>(); }
    void cleanup()
    {
        // A slot that never called make() leaves this null. The disconnect is awaited while the
        // server still exists, and the client is destroyed before it.
        if (_client)
            QCoro::waitFor(_client->disconnect());
        _client.reset();
        _server.reset();
    }

    void helloOnOpen_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("expected");
        QTest::newRow("device id") << "abc123" << "desktop-abc123";
        // With a host called "box" this row expects "desktop-box".
        QTest::newRow("empty device id: host name") << "" << QString(QStringLiteral("desktop-") + platform::hostName());
    }
    void helloOnOpen()
    {
        QFETCH(QString, deviceId);
        QFETCH(QString, expected);
        auto& c = make(deviceId);
        // Starts false, so the check fails both when the callback does not run and when a frame
        // has already reached the server by the time it does.
        bool connectedBeforeHello = false;
        c.onConnected = [&] { connectedBeforeHello = _server->rawFrames().isEmpty(); };
        open();
        QVERIFY(connectedBeforeHello);
        const QByteArray raw = _server->rawFrames().first();
        // The order is read from the raw bytes because QJsonObject keeps its keys sorted and would
        // lose the order in which they were written.
        QCOMPARE(keysInOrder(raw), (QStringList{"type", "userId", "sessionToken", "deviceId", "platform",
                                                "deviceModel", "cryptoMode"}));
        const QJsonObject hello = QJsonDocument::fromJson(raw).object();
        // The client was given the number 42. QJsonValue::toString() yields an empty string for a
        // JSON number, so this also pins that the id travels as text.
        QCOMPARE(hello["userId"].toString(), QStringLiteral("42"));
        QCOMPARE(hello["sessionToken"].toString(), QStringLiteral("tok"));
        QCOMPARE(hello["deviceId"].toString(), expected);
        QCOMPARE(hello["deviceModel"].toString(), platform::hostName());
        QCOMPARE(hello["cryptoMode"].toString(), QStringLiteral("none"));
    }

    void connectTwiceOpensOneSocket()
    {
        auto& c = make();
        // Both calls are made before either is awaited, so the second arrives while the first open
        // is under way; the third, below, comes when the channel is already open. The pause gives
        // a surplus socket time to show up in the count.
        auto first = c.connect();
        auto second = c.connect();
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCoro::waitFor(c.connect());
        QTest::qWait(100);
        QCOMPARE(_server->connectionCount(), 1);
    }

    void pingsRunOnlyWhileConnected()
    {
        auto t = fast();
        t.ping = 50ms;
        // The reconnect delay must outlast the 150 ms of silence checked below, which covers three
        // ping intervals. With a shorter delay the new hello would land inside that window.
        t.reconnect = 300ms;
        auto& c = make(QStringLiteral("d"), t);
        open();
        QTRY_VERIFY(_server->framesOfType(QStringLiteral("ping")).size() >= 2);
        QCOMPARE(_server->rawFrames().last(), QByteArray(R"({"type":"ping"})"));

        QSignalSpy dropped(&c, &UserWsClient::openSettled);
        _server->dropClient();
        QTRY_VERIFY(!c.isConnected());
        // Cleared only after the client has noticed the drop, so pings written before it do not
        // count against the silence.
        _server->clearFrames();
        QTest::qWait(150); // no pings while offline, and none queued
        QVERIFY(_server->rawFrames().isEmpty());
        QVERIFY(c.outbox().isEmpty());
        // The reconnect brings the hello back, then pings again.
        QTRY_COMPARE(_server->connectionCount(), 2);
        QTRY_VERIFY(!_server->framesOfType(QStringLiteral("ping")).isEmpty());
        QCOMPARE(_server->frames().first()["type"].toString(), QStringLiteral("mobile_connect"));
    }

    void offlineMessagesWaitInOrder()
    {
        auto& c = make();
        c.send(JsonBody{{QStringLiteral("type"), QStringLiteral("ping")}});
        c.send(JsonBody{{QStringLiteral("type"), QStringLiteral("mobile_connect")}});
        c.send(JsonBody{{QStringLiteral("type"), QStringLiteral("request_document")}, {QStringLiteral("sessionId"), QStringLiteral("a")}});
        c.send(JsonBody{{QStringLiteral("type"), QStringLiteral("request_document")}, {QStringLiteral("sessionId"), QStringLiteral("b")}});
        // Of the four messages only the two document requests are kept. The ping and the hello are
        // not queued while offline.
        QCOMPARE(c.outbox().size(), 2);
        open();
        // open() waits for the hello alone, so the two queued frames may still be on their way:
        // one hello and two requests make three.
        QTRY_COMPARE(_server->rawFrames().size(), 3);
        const auto f = _server->frames();
        QCOMPARE(f[0]["type"].toString(), QStringLiteral("mobile_connect"));
        QCOMPARE(f[1]["sessionId"].toString(), QStringLiteral("a"));
        QCOMPARE(f[2]["sessionId"].toString(), QStringLiteral("b"));
        QVERIFY(c.outbox().isEmpty());
    }

    void resultNeverAcknowledgedIsWrittenSixTimesThenForgotten()
    {
        auto& c = make();
        open();
        _server->clearFrames();
        // The two values given as nullopt must be missing from the frame altogether, which the key
        // list below checks.
        c.sendSignResult(true, QStringLiteral("s1"), {QStringLiteral("ab01"), std::nullopt, QStringLiteral("PUB"), std::nullopt});
        QTRY_VERIFY_WITH_TIMEOUT(c.pendingResultIds().isEmpty(), 3000);
        QVERIFY(!c.hasResendTimer(QStringLiteral("s1")));
        QVERIFY(!c.resendCount(QStringLiteral("s1")));
        // More than three resend intervals of 60 ms, long enough for a seventh write to appear if
        // a timer were still running.
        QTest::qWait(200);
        const auto results = _server->framesOfType(QStringLiteral("remote_sign_result"));
        QCOMPARE(results.size(), 6); // at once, then five resends
        QCOMPARE(keysInOrder(_server->rawFrames().first()), (QStringList{"type", "sessionId", "approved", "signature", "mobileSignPub"}));
        QCOMPARE(results.first()["approved"], QJsonValue(true));
    }

    void resultSentOfflineIsWrittenTwiceOnOpenAndOneAckStopsAll()
    {
        auto t = fast();
        t.resend = 10s; // no resend tick during this test
        auto& c = make(QStringLiteral("d"), t);
        c.sendSignResult(false, QStringLiteral("s9"), {std::nullopt, std::nullopt, std::nullopt, QStringLiteral("denied")});
        QCOMPARE(c.outbox().size(), 1);
        open();
        // With the resend interval at 10 s neither write can come from a tick. One is the copy in
        // the outbox, the other comes from opening the channel with a result still pending.
        QTRY_COMPARE(_server->framesOfType(QStringLiteral("remote_sign_result")).size(), 2);
        QCOMPARE(keysInOrder(_server->rawFrames().last()), (QStringList{"type", "sessionId", "approved", "error"}));

        // Back offline: the resend path queues one copy only; the ack removes it.
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("result_ack")}, {QStringLiteral("sessionId"), QStringLiteral("s9")}});
        QTRY_VERIFY(c.pendingResultIds().isEmpty());
        QVERIFY(!c.hasResendTimer(QStringLiteral("s9")));
        QVERIFY(!c.resendCount(QStringLiteral("s9"))); // a long run keeps nothing per answered request
    }

    void ackRemovesQueuedCopies()
    {
        auto t = fast();
        // At 30 ms a tick, the 120 ms pause below spans about four resends, and it ends well
        // before the 400 ms reconnect would empty the outbox.
        t.resend = 30ms;
        t.reconnect = 400ms;
        auto& c = make(QStringLiteral("d"), t);
        open();
        _server->dropClient();
        QTRY_VERIFY(!c.isConnected());
        c.sendSignResult(true, QStringLiteral("q1"), {QStringLiteral("ff"), {}, {}, {}});
        QTest::qWait(120); // several ticks while offline: still one queued copy
        QCOMPARE(c.outbox().size(), 1);
        QTRY_VERIFY(c.isConnected());
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("result_ack")}, {QStringLiteral("sessionId"), QStringLiteral("q1")}});
        QTRY_VERIFY(c.pendingResultIds().isEmpty());
        QVERIFY(c.outbox().isEmpty());
        // The count is taken after the acknowledgement, since how many copies went out before it
        // depends on timing. Five more resend intervals must then add nothing.
        const int written = _server->framesOfType(QStringLiteral("remote_sign_result")).size();
        QTest::qWait(150);
        QCOMPARE(_server->framesOfType(QStringLiteral("remote_sign_result")).size(), written);
    }

    void acknowledgementsAndHandlers()
    {
        auto t = fast();
        t.resend = 10s;
        auto& c = make(QStringLiteral("d"), t);
        QList<QJsonObject> errors, acks, requests;
        // These lists are captured by reference and filled as messages arrive. The tests below
        // also use their sizes to tell how far the client has read.
        c.on(QStringLiteral("error"), [&](const QJsonObject& o) { errors << o; });
        c.on(QStringLiteral("result_ack"), [&](const QJsonObject& o) { acks << o; });
        c.on(QStringLiteral("remote_sign_request"), [&](const QJsonObject&) { throw std::runtime_error("handler bug"); });
        c.on(QStringLiteral("remote_sign_request"), [&](const QJsonObject& o) { requests << o; }); // replaces
        open();
        c.sendSignResult(true, QStringLiteral("a"), {});
        c.sendSignResult(true, QStringLiteral("b"), {});
        // A result with an empty session id is tracked like the others, which makes three pending.
        c.sendSignResult(true, QString(), {});

        // Not JSON, not an object, a type that is not text, a binary frame: dropped.
        _server->sendText("not json");
        _server->sendText("[1]");
        _server->sendText(R"({"type":5,"sessionId":"a"})");
        // The payload would be a valid acknowledgement of "a" if it came as text, so "a" staying
        // pending shows that binary frames are not read.
        _server->sendBinary(R"({"type":"result_ack","sessionId":"a"})");
        // An error without a session id acknowledges nothing.
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), QStringLiteral("x")}});
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("sessionId"), QString()}});
        // Messages on one socket arrive in order, so once both errors are in, the four bad frames
        // before them have been handled as well and the pending count can be checked.
        QTRY_COMPARE(errors.size(), 2);
        QCOMPARE(c.pendingResultIds().size(), 3);

        // An error naming a session acknowledges it; b is untouched.
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("sessionId"), QStringLiteral("a")}});
        QTRY_COMPARE(errors.size(), 3);
        QStringList left = c.pendingResultIds();
        // Sorted so that the check does not depend on the order in which the ids are returned; the
        // empty id comes first.
        left.sort();
        QCOMPARE(left, (QStringList{QString(), QStringLiteral("b")}));

        // A result_ack without a session id acknowledges the empty id only.
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("result_ack")}});
        QTRY_COMPARE(acks.size(), 1);
        QCOMPARE(c.pendingResultIds(), QStringList{QStringLiteral("b")});

        // A handler for a type gets the decoded object; one that throws would not have
        // closed the channel.
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("remote_sign_request")}, {QStringLiteral("sessionId"), QStringLiteral("r")}});
        _server->sendJson({{QStringLiteral("type"), QStringLiteral("nobody_listens")}});
        QTRY_COMPARE(requests.size(), 1);
        QVERIFY(c.isConnected());
    }

    void reconnectsAfterAFailedOpenAndDisconnectEndsForGood()
    {
        auto& c = make();
        _server->stopListening();
        // The awaited connect finishes even though the open failed, so its completion does not
        // mean the channel is up.
        QCoro::waitFor(c.connect());
        QVERIFY(!c.isConnected());
        QVERIFY(_server->listenAgain());
        QTRY_VERIFY(c.isConnected()); // the 3 s (here 40 ms) reconnect found it

        int drops = 0;
        // Set only once connected, so the count covers just the deliberate disconnect.
        c.onDisconnected = [&] { ++drops; };
        QCoro::waitFor(c.disconnect());
        QVERIFY(c.isClosed());
        QVERIFY(!c.isConnected());
        QCOMPARE(drops, 1);
        const int connections = _server->connectionCount();
        // Five reconnect delays of 40 ms, enough for a leftover retry to reach the server.
        QTest::qWait(200);
        QCOMPARE(_server->connectionCount(), connections);
        QCoro::waitFor(c.connect()); // a closed client never opens again
        QVERIFY(!c.isConnected());
    }

    // While the back end stays away the tries back off up to the ceiling, each drawn
    // below a doubling bound; an open that succeeds starts over at the fixed delay.
    void reconnectBacksOffWithJitterAndResetsOnSuccess()
    {
        auto t = fast();
        t.reconnect = 200ms;
        t.maxReconnect = 1000ms;
        double draw = 0.5;
        // Captured by reference, so changing the variable later in the test alters the draws of a
        // client that already holds this function.
        t.random = [&draw] { return draw; };
        auto& c = make(QStringLiteral("d"), t);
        open();

        _server->stopListening();
        _server->dropClient();
        QTRY_VERIFY(!c.isConnected());
        // The first try after the drop keeps the fixed delay.
        QCOMPARE(c.failedTries(), 0);
        // The fallback of -1 ms turns a missing retry into a plain mismatch. The exact match also
        // shows that the value is the whole delay chosen, not the time left of it.
        QCOMPARE(c.nextRetryIn().value_or(-1ms), 200ms);
        // Then half of 800, 1000 (the ceiling), 1000, 1000 ms.
        const std::chrono::milliseconds expected[] = {400ms, 500ms, 500ms, 500ms};
        // After one failure the bound is 800 ms, and half of it is 400. Doubling gives 1600, which
        // the ceiling cuts to 1000, so every later wait is 500.
        for (int i = 0; i < 4; ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(c.failedTries(), i + 1, 5000);
            QTRY_VERIFY(c.nextRetryIn().has_value());
            QCOMPARE(c.nextRetryIn().value(), expected[i]);
        }
        // The draw spreads the wait over the whole range below the bound, down to a
        // tenth of the first delay.
        draw = 0.0;
        // The wait already drawn at 0.5 has to run out first, and the fifth failure is the
        // earliest to use the new draw. Zero times the bound is raised to 200 / 10 = 20 ms. At
        // that pace more failures may slip in, hence "at least".
        QTRY_VERIFY_WITH_TIMEOUT(c.failedTries() >= 5 && c.nextRetryIn().has_value(), 5000);
        QCOMPARE(c.nextRetryIn().value(), 20ms);

        draw = 0.5;
        QVERIFY(_server->listenAgain());
        QTRY_VERIFY_WITH_TIMEOUT(c.isConnected(), 5000);
        QCOMPARE(c.failedTries(), 0);
        _server->stopListening();
        _server->dropClient();
        QTRY_VERIFY(!c.isConnected());
        QCOMPARE(c.nextRetryIn().value_or(-1ms), 200ms);
    }

    // The network coming back (or a wake from sleep) cuts a long wait short.
    void retrySoonCutsTheWaitShort()
    {
        auto t = fast();
        t.reconnect = 20ms;
        t.maxReconnect = 10min;
        // A draw near the top makes the waits grow almost as fast as the bound, and the ten-minute
        // ceiling stays out of the way.
        t.random = [] { return 0.99; };
        auto& c = make(QStringLiteral("d"), t);
        _server->stopListening();
        // Held and not awaited, so the test goes on while the checks below run the event loop and
        // the tries fail.
        auto task = c.connect();
        QTRY_VERIFY_WITH_TIMEOUT(c.failedTries() >= 6, 10000); // now waiting minutes
        // By the same doubling as above, the bound after six failures is 20 ms * 4 * 32 = 2560 ms,
        // and 0.99 of it is about 2.5 s.
        QVERIFY(c.nextRetryIn().value() > 1s);
        QVERIFY(_server->listenAgain());
        // The server listens again before this call, so the early try has something to find. The
        // new wait is read at once, before the event loop can start that try, and must be no
        // longer than the first reconnect delay.
        c.retrySoon();
        QVERIFY(c.nextRetryIn().value() < 20ms + 1ms);
        QTRY_VERIFY_WITH_TIMEOUT(c.isConnected(), 5000);
    }
};

// Runs the slots under a QCoreApplication, which supplies the event loop that sockets and timers
// need without a display. The moc include after it is required because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestUserWsClient)
#include "tst_user_ws_client.moc"
