// Limits against a patient attacker, over real sockets from distinct loopback
// addresses: a stranger's wrong passwords, wrong codes and code requests hold
// back the stranger, not the account's owner at another address; failed
// sign-ins from one address meet a delay that keeps growing.

#include "test_support.h"

#include <QJsonArray>
#include <QTest>

using namespace testsupport;

namespace {

const QString kPassword = QStringLiteral("correct horse 1");
const QString kEmail = QStringLiteral("owner@example.com");
// Both addresses are loopback and reach the same server, but it sees them as two different
// sources.
const QHostAddress kOwner(QStringLiteral("127.0.0.1"));
const QHostAddress kStranger(QStringLiteral("127.0.0.2"));

// Only the source address varies; the target is the same loopback address and port each time. Pass
// a status pointer where the HTTP code matters as well as the JSON answer.
QJsonObject postFrom(Server &server, const QHostAddress &from, const QString &path, const QJsonObject &body,
                     int *status = nullptr)
{
    return requestFrom(from, QHostAddress::LocalHost, server.server().httpPort(), "POST", path, body, status);
}

// Stranger and owner use the same email, so the source address is all that tells them apart.
QJsonObject signIn(Server &server, const QHostAddress &from, const QString &password)
{
    return postFrom(server, from, QStringLiteral("/api/auth/login"),
                    {{QStringLiteral("email"), kEmail}, {QStringLiteral("password"), password},
                     {QStringLiteral("appType"), QStringLiteral("user")}});
}

// Folds an answer into one word to compare: "ok", or the server's reason. A refusal without a
// reason gives an empty string.
QString reasonOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("ok")).toBool() ? QStringLiteral("ok") : answer.value(QStringLiteral("reason")).toString();
}

QJsonObject resetWith(Server &server, const QHostAddress &from, const QString &code, const QString &password,
                      int *status = nullptr)
{
    return postFrom(server, from, QStringLiteral("/api/auth/reset-password"),
                    {{QStringLiteral("email"), kEmail}, {QStringLiteral("otp"), code}, {QStringLiteral("password"), password}},
                    status);
}

} // namespace

// Each test starts its own server with limits made small, so that no failure count or wait carries
// over from one test to the next.
class TestLimitsBySource : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void strangersWrongPasswordsDoNotLockTheOwnerOut();
    void strangersWrongCodesDoNotSpendTheOwnersCode();
    void strangersCodeRequestsDoNotStarveTheOwner();
    void failedSignInsMeetAGrowingDelay();
};

void TestLimitsBySource::strangersWrongPasswordsDoNotLockTheOwnerOut()
{
    auto options = Server::defaults();
    // A minute's wait after the first failure outlasts the test, so the stranger's later rounds
    // cannot be heard again by mere passing of time.
    options.loginSlowdownMs = 60000;
    options.loginMaxFailures = 3;
    Server server(options);
    QVERIFY(server.start());
    QVERIFY(server.createAccount(kEmail, kPassword).id > 0);
    for (int round = 0; round < 6; ++round) {
        const QString stranger = reasonOf(signIn(server, kStranger, QStringLiteral("guess %1").arg(round)));
        // Round 0 is judged on the password; rounds 1 to 5 fall into the wait. The owner signs in
        // between them, so this also shows that the owner's success does not lift the stranger's
        // wait.
        QVERIFY2(stranger == QLatin1String(round == 0 ? "invalid_credentials" : "too_many_attempts"), qPrintable(stranger));
        // The owner, at an address without failures, signs in every time.
        const QJsonObject owner = signIn(server, kOwner, kPassword);
        QVERIFY2(owner.value(QStringLiteral("ok")).toBool(), qPrintable(reasonOf(owner)));
        QVERIFY(!owner.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString().isEmpty());
    }
    // The stranger's address waits, even with the right password.
    QCOMPARE(reasonOf(signIn(server, kStranger, kPassword)), QStringLiteral("too_many_attempts"));
}

void TestLimitsBySource::strangersWrongCodesDoNotSpendTheOwnersCode()
{
    auto options = Server::defaults();
    // Both limits are below the ten wrong guesses made further down. If those counted against the
    // owner, the code would be spent before the owner used it.
    options.guessesPerAccount = 4;
    options.otpAttempts = 3;
    Server server(options);
    QVERIFY(server.start());
    QVERIFY(server.createAccount(kEmail, kPassword).id > 0);
    QVERIFY(postFrom(server, kOwner, QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), kEmail}})
                .value(QStringLiteral("ok")).toBool());
    const QString code = server.codeFor(kEmail, QStringLiteral("reset"));
    QCOMPARE(code.size(), 6);
    // The guess must differ from the real code, so a code of 000000 is answered with 111111.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    QList<int> strangerStatuses;
    for (int i = 0; i < 10; ++i) {
        int status = 0;
        QCOMPARE(resetWith(server, kStranger, wrong, QStringLiteral("stranger's password"), &status)
                     .value(QStringLiteral("ok")).toBool(),
                 false);
        strangerStatuses << status;
    }
    // Every guess has to fail, but at which one the 429 starts is left open.
    QVERIFY2(strangerStatuses.contains(429), "the stranger is held back");
    // The owner's code still works from the owner's address.
    const QJsonObject reset = resetWith(server, kOwner, code, QStringLiteral("the owner's new one"));
    QVERIFY2(reset.value(QStringLiteral("ok")).toBool(), qPrintable(reset.value(QStringLiteral("error")).toString()));
    // Signing in with the new password shows that the reset took effect and was not merely
    // reported as done.
    QVERIFY(signIn(server, kOwner, QStringLiteral("the owner's new one")).value(QStringLiteral("ok")).toBool());
}

void TestLimitsBySource::strangersCodeRequestsDoNotStarveTheOwner()
{
    auto options = Server::defaults();
    // The stranger asks six times, twice what the limit allows.
    options.codesPerAccount = 3;
    Server server(options);
    QVERIFY(server.start());
    QVERIFY(server.createAccount(kEmail, kPassword).id > 0);
    int status = 0;
    for (int i = 0; i < 6; ++i)
        postFrom(server, kStranger, QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), kEmail}}, &status);
    QCOMPARE(status, 429); // the stranger is held back
    // Counted before the owner asks, so that one more afterwards proves a new code was made; an
    // "ok" alone would not show that.
    const qsizetype sent = server.http().get(QStringLiteral("/dev/codes?email=owner%40example.com&purpose=reset"))
                               .value(QStringLiteral("codes")).toArray().size();
    // The owner's own request is answered with a fresh code, which resets the password.
    const QJsonObject asked = postFrom(server, kOwner, QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), kEmail}}, &status);
    QVERIFY2(asked.value(QStringLiteral("ok")).toBool(), qPrintable(asked.value(QStringLiteral("error")).toString()));
    QCOMPARE(server.http().get(QStringLiteral("/dev/codes?email=owner%40example.com&purpose=reset"))
                 .value(QStringLiteral("codes")).toArray().size(),
             sent + 1);
    QVERIFY(resetWith(server, kOwner, server.codeFor(kEmail, QStringLiteral("reset")), QStringLiteral("the owner's new one"))
                .value(QStringLiteral("ok")).toBool());
}

// The sleeps are tied to the options below: each outlasts the wait then due, except the one before
// the last refusal. Change an option and the sleeps must change with it.
void TestLimitsBySource::failedSignInsMeetAGrowingDelay()
{
    // Waits of 200, 400, then from the third failure on at least 1000 ms, doubling:
    // 1000, 2000, ...; never a lock that ends and starts the count afresh.
    auto options = Server::defaults();
    options.loginSlowdownMs = 200;
    options.loginMaxFailures = 3;
    options.loginLockoutMs = 1000;
    Server server(options);
    QVERIFY(server.start());
    QVERIFY(server.createAccount(kEmail, kPassword).id > 0);
    const QString wrong = QStringLiteral("not the password");
    QCOMPARE(reasonOf(signIn(server, kStranger, wrong)), QStringLiteral("invalid_credentials"));
    // Has to follow the first failure within 200 ms. The refused try does not count as a failure,
    // or the waits below would be longer than the sleeps.
    QCOMPARE(reasonOf(signIn(server, kStranger, wrong)), QStringLiteral("too_many_attempts"));
    // 300 ms outlasts the first wait of 200. The next wrong password is the second failure and
    // asks for 400, which the 500 below covers.
    QTest::qWait(300);
    QCOMPARE(reasonOf(signIn(server, kStranger, wrong)), QStringLiteral("invalid_credentials"));
    QTest::qWait(500);
    QCOMPARE(reasonOf(signIn(server, kStranger, wrong)), QStringLiteral("invalid_credentials"));
    // The third failure reached loginMaxFailures, so the wait rose to 1000 ms, and 1200 is enough.
    QTest::qWait(1200);
    QCOMPARE(reasonOf(signIn(server, kStranger, wrong)), QStringLiteral("invalid_credentials"));
    // The fourth failure asks for 2000 ms: after 1000 the address still waits.
    QTest::qWait(1000);
    QCOMPARE(reasonOf(signIn(server, kStranger, kPassword)), QStringLiteral("too_many_attempts"));
    // Once it has waited, the right password is heard.
    QTest::qWait(1200);
    // Together the two sleeps make 2200 ms, past the 2000 asked for. The refused try in between
    // therefore did not start the wait again.
    QCOMPARE(reasonOf(signIn(server, kStranger, kPassword)), QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(TestLimitsBySource)
#include "tst_limits_by_source.moc"
