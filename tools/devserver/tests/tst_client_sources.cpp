// Per-client limits count a client by its source: an IPv4 address, also when it
// arrives IPv4-mapped on a dual-stack socket, or an IPv6 /64; and ceilings from
// all clients together hold however many addresses a caller has. Over real
// sockets from distinct loopback addresses.

#include "client_source.h"
#include "test_support.h"

#include <QTcpSocket>
#include <QTest>

using namespace testsupport;

namespace {

// The port is read from the running server on each call, so `server.start()` must have succeeded
// first. `from` is what the limits see as the client; `to` must be an address the server listens
// on.
QJsonObject postFrom(Server &server, const QHostAddress &from, const QHostAddress &to, const QString &path,
                     const QJsonObject &body, int *status)
{
    return requestFrom(from, to, server.server().httpPort(), "POST", path, body, status);
}

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

QJsonObject forgot(const QString &email)
{
    return {{QStringLiteral("email"), email}};
}

} // namespace

// Qt Test runs the private slots as tests and feeds a slot from its `_data` twin. The first test
// checks the address mapping on its own; the others each start a fresh server with small limits,
// so no count carries over from one test to the next.
class TestClientSources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sourceOfAnAddress_data();
    void sourceOfAnAddress();
    void dualStackClientsCountByTheirSource();
    void codesHaveACeilingOverAllAddresses();
    void failuresHaveACeilingOverAllAddresses();
    void connectionsHaveACeilingOverAllAddresses();
};

void TestClientSources::sourceOfAnAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("source");
    QTest::newRow("IPv4") << "192.0.2.7" << "192.0.2.7";
    // The mapped form has to be recognised before any cut to a /64: its first 64 bits are zero, so
    // it would otherwise become `::/64`, the same source as `::1`.
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.7" << "192.0.2.7";
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.2" << "127.0.0.2";
    // The first four groups are kept and the rest dropped, so this row and the next share one
    // source, while changing the fourth group from 2 to 3 gives another.
    QTest::newRow("IPv6") << "2001:db8:1:2:aaaa::1" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, same /64") << "2001:db8:1:2:bbbb:cccc:dddd:9" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, next /64") << "2001:db8:1:3::1" << "2001:db8:1:3::/64";
    QTest::newRow("IPv6 loopback") << "::1" << "::/64";
}

void TestClientSources::sourceOfAnAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, source);
    QCOMPARE(devserver::clientSource(QHostAddress(address)), source);
}

void TestClientSources::dualStackClientsCountByTheirSource()
{
    // On a dual-stack socket IPv4 clients arrive IPv4-mapped; each still counts as
    // its own IPv4 address, apart from ::1 (which is not folded in with them).
    auto options = Server::defaults();
    options.listenAddress = QHostAddress::Any;
    options.codesPerClient = 2;
    Server server(options);
    QVERIFY(server.start());
    int status = 0;
    const QHostAddress v4(QStringLiteral("127.0.0.1"));
    const QHostAddress v6(QStringLiteral("::1"));
    for (int i = 0; i < 2; ++i)
        QVERIFY(postFrom(server, v4, v4, QStringLiteral("/api/auth/forgot-password"), forgot(QStringLiteral("a%1@example.com").arg(i)), &status)
                    .value(QStringLiteral("ok")).toBool());
    postFrom(server, v4, v4, QStringLiteral("/api/auth/forgot-password"), forgot(QStringLiteral("a9@example.com")), &status);
    QCOMPARE(status, 429);
    QVERIFY(postFrom(server, v6, v6, QStringLiteral("/api/auth/forgot-password"), forgot(QStringLiteral("b@example.com")), &status)
                .value(QStringLiteral("ok")).toBool());
    QVERIFY(postFrom(server, loopback(2), v4, QStringLiteral("/api/auth/forgot-password"), forgot(QStringLiteral("c@example.com")), &status)
                .value(QStringLiteral("ok")).toBool());
}

void TestClientSources::codesHaveACeilingOverAllAddresses()
{
    auto options = Server::defaults();
    options.codesPerClient = 2;
    options.codesOverall = 5;
    Server server(options);
    QVERIFY(server.start());
    QList<int> statuses;
    // Ten requests are sent, two from each address. Addresses 1 and 2 get four codes and address 3
    // the fifth; its second request is refused although its own quota has room, and addresses 4
    // and 5 are refused from their first.
    for (int address = 1; address <= 5; ++address) {
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            postFrom(server, loopback(address), QHostAddress::LocalHost, QStringLiteral("/api/auth/forgot-password"),
                     forgot(QStringLiteral("t%1-%2@example.com").arg(address).arg(i)), &status);
            statuses << status;
        }
    }
    // Each address within its own quota, yet no more than five codes in all.
    QCOMPARE(statuses, (QList<int>{200, 200, 200, 200, 200, 429, 429, 429, 429, 429}));
}

void TestClientSources::failuresHaveACeilingOverAllAddresses()
{
    auto options = Server::defaults();
    options.loginSlowdownMs = 1;
    options.loginFailuresOverall = 3;
    options.guessesOverall = 3;
    Server server(options);
    QVERIFY(server.start());
    const Account owner = server.createAccount(QStringLiteral("owner@example.com"));
    QVERIFY(owner.id > 0);
    const QString login = QStringLiteral("/api/auth/login");
    const QString verify = QStringLiteral("/api/auth/verify-otp");
    // Reduces an answer to one word: "ok", or the server's `reason`. An answer with neither gives
    // an empty string, which matches none of the expected values.
    auto signIn = [&](int address, const QString &email, const QString &password) {
        int status = 0;
        const QJsonObject answer = postFrom(server, loopback(address), QHostAddress::LocalHost, login,
                                            {{QStringLiteral("email"), email}, {QStringLiteral("password"), password},
                                             {QStringLiteral("appType"), QStringLiteral("user")}},
                                            &status);
        return answer.value(QStringLiteral("ok")).toBool() ? QStringLiteral("ok") : answer.value(QStringLiteral("reason")).toString();
    };
    auto tryCode = [&](int address, const QString &email, const QString &code) {
        int status = 0;
        postFrom(server, loopback(address), QHostAddress::LocalHost, verify,
                 {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code}, {QStringLiteral("purpose"), QStringLiteral("reset")}},
                 &status);
        return status;
    };
    // One failure from each of three addresses, each on its own account.
    for (int address = 2; address <= 4; ++address) {
        QCOMPARE(signIn(address, QStringLiteral("x%1@example.com").arg(address), QStringLiteral("wrong one")),
                 QStringLiteral("invalid_credentials"));
        QVERIFY(tryCode(address, QStringLiteral("x%1@example.com").arg(address), QStringLiteral("123456")) != 429);
    }
    QTest::qWait(50);
    // Past the ceilings an address with failures of its own waits, on any account...
    QCOMPARE(signIn(2, QStringLiteral("fresh@example.com"), QStringLiteral("wrong one")), QStringLiteral("too_many_attempts"));
    QCOMPARE(tryCode(2, QStringLiteral("fresh@example.com"), QStringLiteral("123456")), 429);
    // ...while one without failures is heard.
    QCOMPARE(signIn(5, owner.email, QStringLiteral("correct horse 1")), QStringLiteral("ok"));
    QVERIFY(server.http().post(QStringLiteral("/api/auth/forgot-password"), forgot(owner.email)).value(QStringLiteral("ok")).toBool());
    const QString code = server.codeFor(owner.email, QStringLiteral("reset"));
    // Address 6 has no failures, so its correct code is accepted with the ceiling on guesses still
    // full. A ceiling that refused everyone would lock account owners out too.
    QCOMPARE(tryCode(6, owner.email, code), 200);
}

void TestClientSources::connectionsHaveACeilingOverAllAddresses()
{
    auto options = Server::defaults();
    options.maxConnectionsPerClient = 2;
    // Three in all is more than the two one address may hold, so it takes at least two addresses
    // to reach this ceiling.
    options.maxConnections = 3;
    Server server(options);
    QVERIFY(server.start());
    const quint16 port = server.server().httpPort();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Opens a connection from the given address, asks for /health and returns the first 12 bytes
    // of the answer, just enough for "HTTP/1.1 200". A connection that fails gives an empty
    // result, which fails the comparison.
    auto open = [&](int address) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(loopback(address));
        socket->connectToHost(QHostAddress::LocalHost, port);
        QByteArray got;
        if (QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000))
            socket->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The first closing brace is taken as the end of the JSON body; a closed connection also
        // ends the wait.
        QTest::qWaitFor([&] {
            got += socket->readAll();
            return got.contains("}") || socket->state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        // The socket must outlive the lambda: destroying it would close the connection and free
        // its place, and the ceiling would never be reached.
        held.push_back(std::move(socket));
        return got.left(12);
    };
    QCOMPARE(open(1), QByteArray("HTTP/1.1 200"));
    QCOMPARE(open(1), QByteArray("HTTP/1.1 200"));
    QCOMPARE(open(2), QByteArray("HTTP/1.1 200"));
    // A fourth address has its own quota, but the ceiling over all is reached.
    QCOMPARE(open(3), QByteArray("HTTP/1.1 429"));
}

QTEST_GUILESS_MAIN(TestClientSources)
#include "tst_client_sources.moc"
