// Bad input on the HTTP side: malformed bodies, wrong types, oversized bodies
// and heads, unknown paths. Each gets a clear "ok" false answer and the server
// keeps serving. Development endpoints answer loopback callers only.

#include "test_support.h"

#include <QJsonArray>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace testsupport;

namespace {

// Sends raw bytes on a fresh connection and gives the response text, running
// the event loop meanwhile (the server lives in this thread).
QByteArray rawExchange(quint16 port, const QByteArray &request, const QHostAddress &to = QHostAddress::LocalHost)
{
    // Callers use this where the exact bytes matter, such as a wrong length or bare line feeds. It
    // takes one complete response and then drops the connection.
    QTcpSocket socket;
    // The spy exists before the connect call so that the signal cannot be missed. Its wait runs
    // the event loop, which the server needs to accept the connection at all; a blocking wait on
    // the socket would starve it.
    QSignalSpy connected(&socket, &QTcpSocket::connected);
    socket.connectToHost(to, port);
    // No connection within five seconds gives an empty array, which then fails the callers'
    // startsWith checks.
    if (!connected.wait(5000))
        return {};
    socket.write(request);
    QByteArray response;
    QElapsedTimer timer;
    timer.start();
    // Ten seconds bound the whole exchange. On timeout, whatever has arrived is returned, so a
    // partial answer can come back.
    while (timer.elapsed() < 10000) {
        // Wait only when nothing is buffered and the peer is still connected. The short 200 ms
        // slices let the loop look again at the socket state and the overall time.
        if (socket.bytesAvailable() == 0 && socket.state() == QAbstractSocket::ConnectedState) {
            QSignalSpy ready(&socket, &QTcpSocket::readyRead);
            ready.wait(200);
        }
        response += socket.readAll();
        // Stays at -1 until the blank line that ends the head has arrived, perhaps over several
        // reads.
        const qsizetype headEnd = response.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            // Header names are case-insensitive, hence the (?i). Only the head is searched, so the
            // same words in a body do not count.
            const QRegularExpression length(QStringLiteral("(?i)content-length: *([0-9]+)"));
            const auto m = length.match(QString::fromLatin1(response.left(headEnd)));
            // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a content
            // length of 20, the answer is complete at 124 bytes.
            if (m.hasMatch() && response.size() - headEnd - 4 >= m.captured(1).toLongLong())
                break;
        }
        // An answer without a content length ends when the server closes. Bytes still buffered are
        // read first, in another round.
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
    }
    return response;
}

} // namespace

// The slots share one server and one signed-in user, and Qt Test runs them in the order declared
// here. sizeLimits counts the shared user's history records, so another slot that stores a record
// for that user would upset its count. Tests that need other options start a server of their own.
class TestHttpInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void malformedBodies_data();
    void malformedBodies();
    void sizeLimits();
    void unknownRoutes();
    void developmentEndpointsAnswerLoopbackOnly();
    void bareLineFeedHeadsAreRefused();

private:
    // Null until initTestCase has run, then kept for all the slots.
    std::unique_ptr<Server> m_server;
    Account m_user;
};

// If a check fails here, Qt Test runs none of the test functions, so they can use the server and
// the user without checking them again.
void TestHttpInput::initTestCase()
{
    m_server = std::make_unique<Server>();
    QVERIFY(m_server->start());
    m_user = m_server->createAccount(QStringLiteral("olga@example.com"));
    QVERIFY(m_user.id > 0);
}

// Crosses 16 paths with 5 bodies into 80 rows, named for instance "/api/auth/login truncated". A
// new route needs just one more entry in the path list.
void TestHttpInput::malformedBodies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("authorised");
    // The flag says whether the row sends the user's token. Where it is true, a missing token
    // cannot be the reason for the refusal.
    const QList<QPair<const char *, bool>> paths{
        {"/api/auth/signup", false}, {"/api/auth/login", false}, {"/api/auth/verify-otp", false},
        {"/api/auth/forgot-password", false}, {"/api/auth/reset-password", false},
        {"/ws/google-token-exchange", false}, {"/host/link", false},
        {"/api/device/register-cert", true}, {"/ws/cert-link/generate", true}, {"/ws/cert-link/remove", true},
        {"/ws/host/suspend", true}, {"/ws/host/block-local-apps", true}, {"/ws/host/block-site", true},
        {"/ws/host/remove", true}, {"/ws/sign-history", true}, {"/ws/sign-stats", true}};
    // The last body mixes the fields of many routes in one object, with values such as a number
    // for "email" and a text for "certId", so that it can go to each path unchanged.
    const QList<QPair<const char *, QByteArray>> bodies{
        {"not JSON", "email=a&password=b"},
        {"truncated", "{\"email\":\"a@b.c\""},
        {"array", "[{\"email\":\"a@b.c\"}]"},
        {"empty", ""},
        {"wrong types", R"({"email":5,"password":[],"name":{},"otp":1,"purpose":true,"code":1,"linkCode":2,)"
                        R"("machine":3,"certId":"x","hostId":[],"linkId":null,"site":4,"action":5,"suspended":"no",)"
                        R"("blockLocalApps":1,"total":"a","certDerBase64":6,"sessionId":7})"},
    };
    for (const auto &p : paths)
        for (const auto &b : bodies)
            QTest::addRow("%s %s", p.first, b.first) << QString::fromLatin1(p.first) << b.second << p.second;
}

void TestHttpInput::malformedBodies()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, authorised);
    Http &http = m_server->http();
    const QJsonObject answer = http.postRaw(path, body, authorised ? m_user.token : QString());
    // toBool() also gives false for a missing value, so the type is checked first; otherwise an
    // answer without "ok" would pass.
    QVERIFY(answer.value(QStringLiteral("ok")).isBool());
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(!answer.value(QStringLiteral("error")).toString().isEmpty());
    QVERIFY(http.lastStatus() >= 400);
    // Asked after each row, so a body that stops the server is reported under its own name.
    QCOMPARE(http.get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
}

void TestHttpInput::sizeLimits()
{
    Http &http = m_server->http();
    const quint16 port = m_server->server().httpPort();

    // Just under the limit is fine...
    QJsonObject record{{QStringLiteral("sessionId"), QStringLiteral("big")},
                       {QStringLiteral("status"), QStringLiteral("Approved")},
                       {QStringLiteral("note"), QString(900 * 1024, u'n')}};
    // The note is 921600 one-byte characters. This record is the one that the count at the end of
    // the test expects.
    QCOMPARE(http.post(QStringLiteral("/ws/sign-history"), record, m_user.token).value(QStringLiteral("ok")).toBool(), true);
    // ...above it the request is refused before its body is read.
    record[QStringLiteral("note")] = QString(2 * 1024 * 1024, u'n');
    const QJsonObject answer = http.post(QStringLiteral("/ws/sign-history"), record, m_user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(http.lastStatus(), 413);
    // Announces 50000000 bytes but sends nine. The refusal must therefore come from the announced
    // length alone; a server that waited for the body would leave rawExchange to time out.
    const QByteArray announced = rawExchange(port, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                                   "Content-Length: 50000000\r\n\r\n{\"email\":");
    QVERIFY2(announced.startsWith("HTTP/1.1 413"), announced.constData());
    QVERIFY(announced.contains("\"ok\":false"));

    // The chunks themselves are well formed, five bytes and then the closing zero chunk. What is
    // refused, with 411, is a body without a Content-Length.
    const QByteArray chunked = rawExchange(port, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                 "5\r\n{\"a\":\r\n0\r\n\r\n");
    QVERIFY2(chunked.startsWith("HTTP/1.1 411"), chunked.constData());
    // One header of 71680 bytes makes the head too large, although the route and the rest of the
    // request are valid.
    const QByteArray bigHead = rawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(70 * 1024, 'p') + "\r\n\r\n");
    QVERIFY2(bigHead.startsWith("HTTP/1.1 431"), bigHead.left(200).constData());

    // Requests following each other on one connection are framed and answered.
    const QByteArray twoInARow = rawExchange(port, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    QVERIFY2(twoInARow.contains("\"ok\":false"), twoInARow.constData());

    QCOMPARE(http.get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
    const QJsonArray items = http.get(QStringLiteral("/ws/sign-history"), m_user.token).value(QStringLiteral("items")).toArray();
    QCOMPARE(items.size(), 1);
}

void TestHttpInput::unknownRoutes()
{
    Http &http = m_server->http();
    QJsonObject answer = http.get(QStringLiteral("/api/nothing-here"));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(http.lastStatus(), 404);
    answer = http.get(QStringLiteral("/api/auth/login")); // known path, other method
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    // The path answers GET, and the token is valid, so only the method is left as the reason for
    // the refusal.
    answer = http.post(QStringLiteral("/ws/hosts"), {}, m_user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
}

void TestHttpInput::developmentEndpointsAnswerLoopbackOnly()
{
    QHostAddress outside;
    // Any IPv4 address other than loopback will do; the last one found is kept.
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            outside = a;
    // Without such an address the test cannot play an outside caller, so it is skipped and does
    // not fail.
    if (outside.isNull())
        QSKIP("this machine has no address besides loopback");
    auto options = Server::defaults();
    // The server must listen beyond loopback here. A connection to the machine's own outside
    // address normally carries that address as its source too, so the server sees a caller that is
    // not on loopback.
    options.listenAddress = QHostAddress::AnyIPv4;
    Server server(options);
    QVERIFY(server.start());
    server.createAccount(QStringLiteral("pia@example.com"));
    const quint16 port = server.server().httpPort();
    for (const QByteArray &path : {QByteArray("/dev/codes?email=pia%40example.com"),
                                   QByteArray("/o/oauth2/v2/auth?client_id=x")}) {
        const QByteArray response = rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", outside);
        QVERIFY2(response.startsWith("HTTP/1.1 403"), response.left(300).constData());
        // The account has a code waiting, as the loopback check below shows, so a leak would be
        // visible in the body.
        QVERIFY(!response.contains("\"code\""));
    }
    const QByteArray body = R"({"email":"pia@example.com","suspended":true})";
    const QByteArray response = rawExchange(port, "POST /dev/account HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                      + QByteArray::number(body.size()) + "\r\n\r\n" + body, outside);
    QVERIFY2(response.startsWith("HTTP/1.1 403"), response.left(300).constData());
    // From loopback the same calls work, and the account was not suspended.
    QVERIFY(!server.codeFor(QStringLiteral("pia@example.com")).isEmpty());
    // Naming only the email asks for no change, so the answer shows whether the outside call above
    // took effect.
    QCOMPARE(server.http().post(QStringLiteral("/dev/account"), {{QStringLiteral("email"), QStringLiteral("pia@example.com")}})
                 .value(QStringLiteral("suspended")).toBool(),
             false);
}

// A head whose lines end in a bare line feed is refused as malformed: the body behind
// it is never read nor handed to a route, whatever its length.
void TestHttpInput::bareLineFeedHeadsAreRefused()
{
    auto options = Server::defaults();
    // The limit lies well below the record of over 40 KiB. Had the head been accepted, its length
    // would call for 413, so the 400 shows that the head itself was refused.
    options.maxHttpBody = 16 * 1024;
    Server server(options);
    QVERIFY(server.start());
    const Account user = server.createAccount(QStringLiteral("lena@example.com"));
    QVERIFY(user.id > 0);
    Http &http = server.http();
    const QByteArray record = R"({"sessionId":"lf","status":"Approved","note":")" + QByteArray(40 * 1024, 'n') + "\"}";
    // The first and third heads contain no "\r\n\r\n" at all, so the server has to answer without
    // waiting for one. The second ends properly and has a single bare line feed after Host.
    const QList<QPair<const char *, QByteArray>> requests{
        {"every line ends in a bare line feed",
         "POST /api/auth/login HTTP/1.1\nHost: x\nContent-Type: application/json\nContent-Length: 2\n\n{}"},
        {"one bare line feed among the lines", "GET /health HTTP/1.1\r\nHost: x\nX-Other: 1\r\n\r\n"},
        {"a body above the limit behind bare line feeds",
         "POST /ws/sign-history HTTP/1.1\nHost: x\nAuthorization: Bearer " + user.token.toUtf8()
             + "\nContent-Type: application/json\nContent-Length: " + QByteArray::number(record.size()) + "\n\n" + record},
    };
    for (const auto &[name, request] : requests) {
        const QByteArray response = rawExchange(server.server().httpPort(), request);
        QVERIFY2(response.startsWith("HTTP/1.1 400") && response.contains("malformed"),
                 qPrintable(QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(response.left(300))));
        QCOMPARE(http.get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
    }
    // The third request carried a valid token and a well-formed record, so an empty history shows
    // that it never reached the route.
    QCOMPARE(http.get(QStringLiteral("/ws/sign-history"), user.token).value(QStringLiteral("items")).toArray().size(), 0);
}

QTEST_GUILESS_MAIN(TestHttpInput)
#include "tst_http_input.moc"
