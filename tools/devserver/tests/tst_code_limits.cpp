// Emailed codes against guessing: how many codes are sent and how many wrong
// codes are tried, per address and per client, within a window; and a password
// reset that ends every session of the account.

#include "test_support.h"

#include <QJsonArray>
#include <QTest>

using namespace testsupport;

namespace {

const QString kPassword = QStringLiteral("correct horse 1");
constexpr int kLimit = 3;
// Long enough for a handful of requests to fit inside, yet short enough for the tests to wait it
// out.
constexpr qint64 kWindowMs = 4000;

// Limits of kLimit in a window of kWindowMs, for the one scope under test; the
// other scope is left wide open so it cannot be what refuses.
devserver::ServerOptions limitedOptions(const QString &scope)
{
    auto o = Server::defaults();
    o.codeWindowMs = kWindowMs;
    // Any scope other than "address" is taken as per client. For "address" the account limits are
    // 3 and the client limits 1000; for "client" it is the reverse.
    const bool perAddress = scope == QLatin1String("address");
    o.codesPerAccount = perAddress ? kLimit : 1000;
    o.guessesPerAccount = perAddress ? kLimit : 1000;
    o.codesPerClient = perAddress ? 1000 : kLimit;
    o.guessesPerClient = perAddress ? 1000 : kLimit;
    return o;
}

QJsonObject signupBody(const QString &email)
{
    return {{QStringLiteral("name"), QStringLiteral("Guess Target")},
            {QStringLiteral("email"), email},
            {QStringLiteral("password"), kPassword},
            {QStringLiteral("appType"), QStringLiteral("user")}};
}

// Asks for a code of `purpose` for `email`: a sign-up or a forgotten password.
QJsonObject askForCode(Http &http, const QString &purpose, const QString &email)
{
    if (purpose == QLatin1String("signup"))
        return http.post(QStringLiteral("/api/auth/signup"), signupBody(email));
    return http.post(QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), email}});
}

// Tries `code` for `email`: confirms a sign-up, or sets a new password.
QJsonObject tryCode(Http &http, const QString &purpose, const QString &email, const QString &code)
{
    if (purpose == QLatin1String("signup"))
        return http.post(QStringLiteral("/api/auth/verify-otp"),
                         {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code}, {QStringLiteral("purpose"), purpose}});
    // A reset code is spent together with the new password in a single request.
    // passwordResetEndsEverySession signs in with this same password at its end, so the two must
    // stay equal.
    return http.post(QStringLiteral("/api/auth/reset-password"),
                     {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code},
                      {QStringLiteral("password"), QStringLiteral("a new password 2")}});
}

// Always a well-formed six-digit code that differs from the real one: "482913" gives "000000", and
// "000000" gives "111111". A fixed guess could happen to be right.
QString wrongCodeFor(const QString &code)
{
    return code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
}

} // namespace

class TestCodeLimits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void codesSentAreLimited_data();
    void codesSentAreLimited();
    void wrongCodesAreLimited_data();
    void wrongCodesAreLimited();
    void passwordResetEndsEverySession();

private:
    // Kept out of the slots so that Qt Test does not run it as a test of its own.
    void addScopes();
};

// Fills the table for both limit tests with four rows, from "reset, per address" to "signup, per
// client". The columns have to be added before the first row.
void TestCodeLimits::addScopes()
{
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<QString>("scope");
    for (const char *purpose : {"reset", "signup"})
        for (const char *scope : {"address", "client"})
            QTest::addRow("%s, per %s", purpose, scope) << QString::fromLatin1(purpose) << QString::fromLatin1(scope);
}

void TestCodeLimits::codesSentAreLimited_data()
{
    addScopes();
}

void TestCodeLimits::codesSentAreLimited()
{
    QFETCH(QString, purpose);
    QFETCH(QString, scope);
    Server server(limitedOptions(scope));
    QVERIFY(server.start());
    Http &http = server.http();
    // Addresses without accounts: a forgotten-password request for one is
    // answered and counted exactly like one for an account.
    int n = 0;
    // Reads `n` by reference, so each call follows the loop counter. Per client, the loop uses
    // target0 to target2 and later calls target3, an address not asked for before, so only the
    // client's own count can refuse it. Per address, it is the same target every time.
    auto address = [&] {
        return scope == QLatin1String("address") ? QStringLiteral("target@example.com")
                                                 : QStringLiteral("target%1@example.com").arg(n);
    };
    // Started before the first request, so an elapsed time below kWindowMs proves that all the
    // counted requests still lie within one window.
    QElapsedTimer window;
    window.start();
    for (n = 0; n < kLimit; ++n) {
        const QJsonObject answer = askForCode(http, purpose, address());
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(answer.value(QStringLiteral("error")).toString()));
    }
    const QJsonObject refused = askForCode(http, purpose, address());
    // Checked before the result is judged: on a slow machine the first request may already have
    // left the window, and then an accepted request would be no error.
    if (window.elapsed() >= kWindowMs)
        QSKIP("the machine was too slow to fill the window");
    QCOMPARE(refused.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(http.lastStatus(), 429);
    QVERIFY(!refused.value(QStringLiteral("error")).toString().isEmpty());
    // For an account, no code is sent past the limit (its sign-up code counts too).
    if (scope == QLatin1String("address") && purpose == QLatin1String("reset")) {
        const QString real = QStringLiteral("real@example.com");
        QVERIFY(server.createAccount(real).id > 0);
        // Creating the account has already used one of the three codes, so two resets succeed and
        // the third is refused.
        for (int i = 0; i < kLimit - 1; ++i)
            QVERIFY(askForCode(http, purpose, real).value(QStringLiteral("ok")).toBool());
        QCOMPARE(askForCode(http, purpose, real).value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(http.lastStatus(), 429);
        // The status alone would not show that nothing was sent. The list of reset codes must hold
        // exactly the two that were granted; the sign-up code has another purpose and is not among
        // them.
        QCOMPARE(http.get(QStringLiteral("/dev/codes?email=real%40example.com&purpose=reset"))
                     .value(QStringLiteral("codes")).toArray().size(),
                 kLimit - 1);
    }
    // Once the window has passed, codes are sent again.
    QTest::qWait(static_cast<int>(kWindowMs - window.elapsed() + 200));
    QCOMPARE(askForCode(http, purpose, address()).value(QStringLiteral("ok")).toBool(), true);
}

void TestCodeLimits::wrongCodesAreLimited_data()
{
    addScopes();
}

void TestCodeLimits::wrongCodesAreLimited()
{
    QFETCH(QString, purpose);
    QFETCH(QString, scope);
    auto options = limitedOptions(scope);
    // Lifts the limits on sending, so that only the limits on wrong codes can refuse anything in
    // this test.
    options.codesPerAccount = options.codesPerClient = 1000;
    Server server(options);
    QVERIFY(server.start());
    Http &http = server.http();
    const QString email = QStringLiteral("target@example.com");
    // A forgotten-password request is answered alike with or without an account, so without this
    // step a missing code would show up only further down. A sign-up needs no account beforehand.
    if (purpose == QLatin1String("reset"))
        QVERIFY(server.createAccount(email).id > 0);
    QVERIFY(askForCode(http, purpose, email).value(QStringLiteral("ok")).toBool());
    const QString code = server.codeFor(email, purpose);
    // Makes sure a real code was found; with an empty one the checks on the right code below would
    // mean nothing.
    QCOMPARE(code.size(), 6);

    // Wrong codes for this address, or from this client for other addresses.
    QElapsedTimer window;
    window.start();
    for (int i = 0; i < kLimit; ++i) {
        // Per client, each wrong code goes to a different address and none to the real one, so the
        // later refusal of `email` can only come from the client's count.
        const QString target = scope == QLatin1String("address") ? email : QStringLiteral("other%1@example.com").arg(i);
        const QJsonObject answer = tryCode(http, purpose, target, wrongCodeFor(code));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        // These answers must be refusals of a wrong code, not of the limit: all three guesses fit
        // within it.
        QVERIFY(http.lastStatus() != 429);
    }
    // Now even the right code is refused, without using it up.
    const QJsonObject refused = tryCode(http, purpose, email, code);
    if (window.elapsed() >= kWindowMs)
        QSKIP("the machine was too slow to fill the window");
    QCOMPARE(refused.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(http.lastStatus(), 429);
    QTest::qWait(static_cast<int>(kWindowMs - window.elapsed() + 200));
    // No new code is asked for in between, so success here shows that the refused attempt left the
    // code usable. The code must therefore stay valid for longer than the window.
    const QJsonObject accepted = tryCode(http, purpose, email, code);
    QVERIFY2(accepted.value(QStringLiteral("ok")).toBool(), qPrintable(accepted.value(QStringLiteral("error")).toString()));
}

void TestCodeLimits::passwordResetEndsEverySession()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const Account first = server.createAccount(QStringLiteral("reset@example.com"), kPassword);
    QVERIFY(first.id > 0);
    // A second sign-in gives a session besides the one from createAccount, so the test can tell
    // ending every session from ending just one.
    const QString second = http.post(QStringLiteral("/api/auth/login"),
                                     {{QStringLiteral("email"), first.email}, {QStringLiteral("password"), kPassword},
                                      {QStringLiteral("appType"), QStringLiteral("user")}})
                               .value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString();
    QVERIFY(!second.isEmpty());
    // Opened before the reset and kept open, to see what happens to a channel that was accepted
    // while its token was still good.
    auto channel = server.connectUser(first);
    QVERIFY(channel);

    QVERIFY(http.post(QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), first.email}})
                .value(QStringLiteral("ok")).toBool());
    const QJsonObject reset = tryCode(http, QStringLiteral("reset"), first.email, server.codeFor(first.email, QStringLiteral("reset")));
    QVERIFY2(reset.value(QStringLiteral("ok")).toBool(), qPrintable(reset.value(QStringLiteral("error")).toString()));

    // Both tokens must get a 401, whichever sign-in they came from.
    for (const QString &token : {first.token, second}) {
        QCOMPARE(http.get(QStringLiteral("/ws/hosts"), token).value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(http.lastStatus(), 401);
    }
    // The 401s cover new requests only; the channel that is already open has to be closed as well.
    QVERIFY(channel->waitClosed());
    Peer again;
    // The connection itself still opens. The old token is turned down only when `mobile_connect`
    // presents it, with an "error" message.
    QVERIFY(again.open(server.wsUrl()));
    again.send({{QStringLiteral("type"), QStringLiteral("mobile_connect")}, {QStringLiteral("sessionToken"), first.token}});
    QVERIFY(again.waitFor(QStringLiteral("error")));
    // The new password signs in.
    QVERIFY(http.post(QStringLiteral("/api/auth/login"),
                      {{QStringLiteral("email"), first.email}, {QStringLiteral("password"), QStringLiteral("a new password 2")},
                       {QStringLiteral("appType"), QStringLiteral("user")}})
                .value(QStringLiteral("data")).toObject().contains(QStringLiteral("token")));
}

// Runs the tests with a QCoreApplication, which needs no display but supplies the event loop that
// the sockets and qWait depend on.
QTEST_GUILESS_MAIN(TestCodeLimits)
#include "tst_code_limits.moc"
