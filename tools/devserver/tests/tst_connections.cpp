// Connections at the protocol level, over raw TCP: every request on a
// connection is held to the body limit until a WebSocket handshake really
// succeeded, a request before a refused one is still answered, unmasked client
// frames close the channel, silent and slow connections (a trickled head or
// body) are closed, one client holds only so many connections, and the
// development endpoints answer only requests for a loopback host name from no
// other site.

#include "test_support.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace testsupport;

namespace {

// Sends `request` on a fresh connection and collects everything the server
// writes until it closes the connection (or `timeoutMs` passes).
QByteArray exchangeUntilClosed(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    // Written in pieces so a large request does not wait on the server reading.
    QByteArray response;
    qsizetype sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (sent < request.size() && socket.state() == QAbstractSocket::ConnectedState
            && socket.bytesToWrite() < 1024 * 1024) {
            const qsizetype n = qMin<qsizetype>(256 * 1024, request.size() - sent);
            socket.write(request.constData() + sent, n);
            sent += n;
        }
        QTest::qWait(5);
        response += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    response += socket.readAll();
    return response;
}

// Sends `request` on a fresh connection and gives the first complete response.
QByteArray exchangeOne(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray response;
    static const QRegularExpression length(QStringLiteral("(?i)content-length: *([0-9]+)"));
    QTest::qWaitFor([&] {
        response += socket.readAll();
        const qsizetype headEnd = response.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const auto m = length.match(QString::fromLatin1(response.left(headEnd)));
            if (m.hasMatch() && response.size() - headEnd - 4 >= m.captured(1).toLongLong())
                return true;
        }
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 10000);
    return response;
}

// The status codes of the responses in `text`, in order.
QList<int> statuses(const QByteArray &text)
{
    QList<int> out;
    static const QRegularExpression status(QStringLiteral("HTTP/1\\.1 ([0-9]{3}) "));
    auto it = status.globalMatch(QString::fromLatin1(text));
    while (it.hasNext())
        out << it.next().captured(1).toInt();
    return out;
}

QByteArray post(const QByteArray &path, const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A client frame; masked unless `masked` is false.
QByteArray textFrame(const QByteArray &payload, bool masked)
{
    QByteArray frame;
    frame.append(char(0x81));
    const char maskBit = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        frame.append(char(maskBit | char(payload.size())));
    } else {
        frame.append(char(maskBit | 126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    }
    if (!masked)
        return frame + payload;
    const QByteArray key("\x11\x22\x33\x44", 4);
    frame += key;
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(payload.at(i) ^ key.at(i % 4)));
    return frame;
}

} // namespace

class TestConnections : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyRequestIsHeldToTheLimits_data();
    void everyRequestIsHeldToTheLimits();
    void unmaskedClientFramesCloseTheChannel();
    void silentAndSlowConnectionsAreClosed_data();
    void silentAndSlowConnectionsAreClosed();
    void connectionsPerClientAreCapped();
    void developmentEndpointsCheckHostAndOrigin_data();
    void developmentEndpointsCheckHostAndOrigin();
};

void TestConnections::everyRequestIsHeldToTheLimits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<int>>("expected");
    const QByteArray big = post("/api/auth/login", QByteArray(3 * 1024 * 1024, 'a'));
    const QByteArray chunked = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\n{\"a\":\r\n0\r\n\r\n";
    const QByteArray upgradeNoHandshake = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n";
    QTest::newRow("upgrade header, then a large body") << upgradeNoHandshake + big << QList<int>{200, 413};
    QTest::newRow("upgrade header, then a chunked body") << upgradeNoHandshake + chunked << QList<int>{200, 411};
    QTest::newRow("upgrade header on a large post")
        << post("/ws", QByteArray(3 * 1024 * 1024, 'a'), "Upgrade: websocket\r\nConnection: Upgrade\r\n") << QList<int>{413};
    QTest::newRow("valid, then a large body") << kHealth + big << QList<int>{200, 413};
    QTest::newRow("two valid, then a chunked body") << kHealth + kHealth + chunked << QList<int>{200, 200, 411};
    QTest::newRow("valid post, then a large body")
        << post("/api/auth/login", "{}") + big << QList<int>{400, 413};
    // A real handshake after a request: the request is answered, then the
    // handshake completes (and the channel, never greeted, closes).
    QTest::newRow("valid, then a handshake")
        << kHealth + "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        << QList<int>{200, 101};
}

void TestConnections::everyRequestIsHeldToTheLimits()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<int>, expected);
    auto options = Server::defaults();
    options.helloTimeoutMs = 300;
    Server server(options);
    QVERIFY(server.start());
    const QByteArray response = exchangeUntilClosed(server.server().httpPort(), request);
    QCOMPARE(statuses(response), expected);
    // The refused body was never handed to a route: no "not valid JSON" answer.
    QVERIFY2(!response.contains("not valid JSON"), response.constData());
    QCOMPARE(server.http().get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
}

void TestConnections::unmaskedClientFramesCloseTheChannel()
{
    Server server;
    QVERIFY(server.start());
    const QByteArray handshake = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const QByteArray ping = R"({"type":"ping"})";
    for (const bool masked : {true, false}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.server().httpPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(handshake);
        QByteArray got;
        QVERIFY(QTest::qWaitFor([&] { got += socket.readAll(); return got.contains("\r\n\r\n"); }, 5000));
        QVERIFY2(got.startsWith("HTTP/1.1 101"), got.constData());
        got.clear();
        // A ping before the hello is read and answered with an error message
        // and the close; an unmasked one is never read: the close comes alone.
        socket.write(textFrame(ping, masked));
        const bool closed = QTest::qWaitFor([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        got += socket.readAll();
        QVERIFY2(closed, masked ? "masked" : "unmasked");
        if (masked) {
            QVERIFY2(got.contains("\"type\":\"error\""), got.toHex().constData());
        } else {
            QVERIFY2(!got.contains("\"type\""), got.constData());
            // The close frame says "protocol error" (1002).
            QVERIFY2(got.contains(QByteArray("\x88\x02\x03\xea", 4)), got.toHex().constData());
        }
    }
    // An unmasked frame after a valid hello closes that channel only.
    Account user = server.createAccount(QStringLiteral("una@example.com"));
    auto peer = server.connectUser(user);
    QVERIFY(peer);
    peer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(peer->waitFor(QStringLiteral("pong")));
}

void TestConnections::silentAndSlowConnectionsAreClosed_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<QByteArray>("drip"); // sent every 100 ms; none when empty
    QTest::addColumn<QList<int>>("answers");
    QTest::newRow("silent from the start") << QByteArray() << QByteArray() << QList<int>{};
    QTest::newRow("silent after an answer") << kHealth << QByteArray() << QList<int>{200};
    QTest::newRow("a head that never ends")
        << QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") << QByteArray("X-Slow: 1\r\n") << QList<int>{};
    // A body a byte at a time is never silent for long; the whole request's own time
    // limit ends it, with a 408.
    QTest::newRow("a body that trickles")
        << QByteArray("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000\r\n\r\n{")
        << QByteArray(" ") << QList<int>{408};
}

void TestConnections::silentAndSlowConnectionsAreClosed()
{
    QFETCH(QByteArray, opening);
    QFETCH(QByteArray, drip);
    QFETCH(QList<int>, answers);
    auto options = Server::defaults();
    options.idleTimeoutMs = 1500;
    options.headTimeoutMs = 400;
    options.requestTimeoutMs = 1200;
    Server server(options);
    QVERIFY(server.start());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.server().httpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(opening);
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    qint64 lastWrite = 0;
    // A trickled head or body keeps the connection from being silent; only the
    // request's own time limits can end it.
    const bool closed = QTest::qWaitFor([&] {
        if (!drip.isEmpty() && socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() - lastWrite >= 100) {
            lastWrite = timer.elapsed();
            socket.write(drip);
        }
        got += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 20000);
    QVERIFY(closed);
    QCOMPARE(statuses(got), answers);
    if (!drip.isEmpty())
        QVERIFY2(timer.elapsed() < 1500 + 5000, "closed by a request limit, not by silence");
    QCOMPARE(server.http().get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
}

void TestConnections::connectionsPerClientAreCapped()
{
    auto options = Server::defaults();
    options.maxConnectionsPerClient = 3;
    Server server(options);
    QVERIFY(server.start());
    const quint16 port = server.server().httpPort();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket &socket = *held.back();
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        // Answered, so the server has taken it in.
        socket.write(kHealth);
        QByteArray got;
        QVERIFY(QTest::qWaitFor([&] { got += socket.readAll(); return got.contains("{\"ok\":true}"); }, 10000));
    }
    const QByteArray refused = exchangeUntilClosed(port, kHealth);
    QCOMPARE(statuses(refused), QList<int>{429});
    QVERIFY(refused.contains("\"ok\":false"));
    // One ends, and a new connection is served again; the held ones still are.
    held.front()->disconnectFromHost();
    held.erase(held.begin());
    QVERIFY(QTest::qWaitFor([&] { return statuses(exchangeOne(port, kHealth)).value(0) == 200; }, 10000));
    held.front()->write(kHealth);
    QByteArray got;
    QVERIFY(QTest::qWaitFor([&] { got += held.front()->readAll(); return got.contains("{\"ok\":true}"); }, 5000));
}

void TestConnections::developmentEndpointsCheckHostAndOrigin_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("extraHeaders");
    QTest::addColumn<bool>("isPost");
    QTest::addColumn<int>("status");
    QTest::newRow("codes, loopback address") << QByteArray("127.0.0.1:PORT") << QByteArray() << false << 200;
    QTest::newRow("codes, localhost") << QByteArray("localhost:PORT") << QByteArray() << false << 200;
    QTest::newRow("codes, IPv6 loopback") << QByteArray("[::1]:PORT") << QByteArray() << false << 200;
    QTest::newRow("codes, another name") << QByteArray("attacker.example:PORT") << QByteArray() << false << 403;
    QTest::newRow("codes, a loopback-looking name") << QByteArray("localhost.attacker.example") << QByteArray() << false << 403;
    QTest::newRow("codes, no host") << QByteArray() << QByteArray() << false << 403;
    QTest::newRow("account, same origin") << QByteArray("127.0.0.1:PORT") << QByteArray("Origin: http://127.0.0.1:PORT\r\n") << true << 200;
    QTest::newRow("account, no origin") << QByteArray("127.0.0.1:PORT") << QByteArray() << true << 200;
    QTest::newRow("account, another origin") << QByteArray("127.0.0.1:PORT") << QByteArray("Origin: http://attacker.example\r\n") << true << 403;
    QTest::newRow("account, loopback on another port") << QByteArray("127.0.0.1:PORT") << QByteArray("Origin: http://localhost:1\r\n") << true << 403;
    QTest::newRow("account, null origin") << QByteArray("127.0.0.1:PORT") << QByteArray("Origin: null\r\n") << true << 403;
    QTest::newRow("account, cross-site fetch") << QByteArray("127.0.0.1:PORT") << QByteArray("Sec-Fetch-Site: cross-site\r\n") << true << 403;
    QTest::newRow("account, another name") << QByteArray("attacker.example") << QByteArray() << true << 403;
}

void TestConnections::developmentEndpointsCheckHostAndOrigin()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, extraHeaders);
    QFETCH(bool, isPost);
    QFETCH(int, status);
    Server server;
    QVERIFY(server.start());
    server.createAccount(QStringLiteral("pia@example.com"));
    const QByteArray port = QByteArray::number(server.server().httpPort());
    host.replace("PORT", port);
    extraHeaders.replace("PORT", port);
    const QByteArray hostLine = host.isEmpty() ? QByteArray() : "Host: " + host + "\r\n";
    QByteArray request;
    if (isPost) {
        const QByteArray body = R"({"email":"pia@example.com","suspended":true})";
        request = "POST /dev/account HTTP/1.1\r\n" + hostLine + extraHeaders
            + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    } else {
        request = "GET /dev/codes?email=pia%40example.com HTTP/1.1\r\n" + hostLine + extraHeaders + "\r\n";
    }
    const QByteArray response = exchangeOne(server.server().httpPort(), request);
    QCOMPARE(statuses(response).value(0), status);
    if (status == 403) {
        QVERIFY(!response.contains("\"code\""));
        // The account was not touched.
        QCOMPARE(server.http().post(QStringLiteral("/dev/account"), {{QStringLiteral("email"), QStringLiteral("pia@example.com")}})
                     .value(QStringLiteral("suspended")).toBool(),
                 false);
    }
}

QTEST_GUILESS_MAIN(TestConnections)
#include "tst_connections.moc"
