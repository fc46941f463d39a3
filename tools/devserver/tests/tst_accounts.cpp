// Account flows over real sockets: sign-up with the emailed code, sign-in and
// its refusals, the code rules, password reset and the Google stand-in.

#include "test_support.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

using namespace testsupport;

namespace {

// Drives the sign-up, sign-in, reset and Google endpoints over HTTP and checks both what they
// grant and the reason they give when they refuse. Helpers build the JSON bodies, and emailed
// codes are read back through Server::codeFor instead of a mailbox. Test functions start servers
// of their own, so accounts, codes and failure counters do not leak from one test or data row into
// the next. Within a test the order of calls matters, because codes and identity tokens can be
// used once and a failed sign-in affects the tries after it.
const QString kPassword = QStringLiteral("correct horse 1");

// The app type is fixed to "user", which is what makes a sign-in to a host account fail with
// "wrong_app". The device fields are constant, as no test here varies them.
QJsonObject loginBody(const QString &email, const QString &password)
{
    return {{QStringLiteral("email"), email},
            {QStringLiteral("password"), password},
            {QStringLiteral("appType"), QStringLiteral("user")},
            {QStringLiteral("deviceId"), QStringLiteral("abc")},
            {QStringLiteral("deviceName"), QStringLiteral("PC")},
            {QStringLiteral("platform"), QStringLiteral("windows")},
            {QStringLiteral("osVersion"), QStringLiteral("10")}};
}

// The name carries extra blanks on purpose: signUpConfirmAndSignIn expects it back as "Ada
// Lovelace". Pass "host" as the app type for an account that the user app must refuse.
QJsonObject signupBody(const QString &email, const QString &password,
                       const QString &appType = QStringLiteral("user"))
{
    return {{QStringLiteral("name"), QStringLiteral("  Ada Lovelace ")},
            {QStringLiteral("email"), email},
            {QStringLiteral("password"), password},
            {QStringLiteral("appType"), appType}};
}

// A code counts for one purpose, "signup" or "reset"; codeAttemptsAndExpiry sends another one to
// see it refused.
QJsonObject otpBody(const QString &email, const QString &otp, const QString &purpose)
{
    return {{QStringLiteral("email"), email}, {QStringLiteral("otp"), otp}, {QStringLiteral("purpose"), purpose}};
}

// PKCE wants the URL alphabet without padding: the 32 bytes of a SHA-256 hash become 43
// characters, where plain Base64 would give 44 with a closing "=".
QString b64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

class TestAccounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signUpConfirmAndSignIn();
    void signInRefusals_data();
    void signInRefusals();
    void failedSignInsAreSlowedThenLocked();
    void codeAttemptsAndExpiry();
    void passwordResetInThreeSteps();
    void googleSignIn();
    void googleAuthorisationRefusals();
};

void TestAccounts::signUpConfirmAndSignIn()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const QString email = QStringLiteral("ada@example.com");

    // Sent with blanks and capitals, while everything below uses the plain lower-case form, so the
    // test holds only if the server normalises the address before storing it.
    QJsonObject answer = http.post(QStringLiteral("/api/auth/signup"), signupBody(QStringLiteral(" Ada@Example.COM "), kPassword));
    QCOMPARE(answer.value(QStringLiteral("requiresOtp")).toBool(), true);
    // "data" would hold the token, which must not be handed out before the address is confirmed.
    QVERIFY(!answer.contains(QStringLiteral("data")));
    const QString firstCode = server.codeFor(email, QStringLiteral("signup"));
    QCOMPARE(firstCode.size(), 6);

    // Signing in before confirming asks for a code again, and only the new one counts.
    answer = http.post(QStringLiteral("/api/auth/login"), loginBody(email, kPassword));
    QCOMPARE(answer.value(QStringLiteral("requiresOtp")).toBool(), true);
    QVERIFY(!answer.contains(QStringLiteral("data")));
    const QString secondCode = server.codeFor(email, QStringLiteral("signup"));
    // Two codes drawn at random can be equal, and then the first one would rightly be accepted;
    // the check runs only when they differ. It must leave the second code usable for the next
    // step.
    if (secondCode != firstCode) {
        answer = http.post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, firstCode, QStringLiteral("signup")));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    }

    answer = http.post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, secondCode, QStringLiteral("signup")));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("email")).toString(), email);
    QCOMPARE(data.value(QStringLiteral("name")).toString(), QStringLiteral("Ada Lovelace"));
    QCOMPARE(data.value(QStringLiteral("avatar")).toString(), QString());
    // The id has to be a JSON number; an id sent as text would fail here.
    QVERIFY(data.value(QStringLiteral("id")).isDouble());
    const QString token = data.value(QStringLiteral("token")).toString();
    // 64 lower-case hex digits, that is 32 bytes.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch());

    // The code was used up with the confirmation.
    answer = http.post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, secondCode, QStringLiteral("signup")));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);

    answer = http.post(QStringLiteral("/api/auth/login"), loginBody(email, kPassword));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    // toBool() gives false for an absent field too, so the answer may either leave requiresOtp out
    // or set it to false.
    QVERIFY(!answer.value(QStringLiteral("requiresOtp")).toBool());
    const QString token2 = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString();
    QVERIFY(!token2.isEmpty() && token2 != token);
    // Signing in again adds a second token and does not end the first session.
    for (const QString &t : {token, token2})
        QCOMPARE(http.get(QStringLiteral("/ws/hosts"), t).value(QStringLiteral("ok")).toBool(), true);

    // A confirmed address cannot be signed up again.
    answer = http.post(QStringLiteral("/api/auth/signup"), signupBody(email, QStringLiteral("another password")));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    // Asking for a code here would let someone start a new sign-up over an existing account.
    QVERIFY(!answer.value(QStringLiteral("requiresOtp")).toBool());
    // ...nor sign up with a short password or a malformed address.
    answer = http.post(QStringLiteral("/api/auth/signup"), signupBody(QStringLiteral("bob@example.com"), QStringLiteral("short")));
    QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("8 characters")));
    // The reverse case: a good password with a domain that has no dot.
    answer = http.post(QStringLiteral("/api/auth/signup"), signupBody(QStringLiteral("bob@example"), kPassword));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
}

void TestAccounts::signInRefusals_data()
{
    // "setup" names the kind of account signInRefusals creates first, "password" is what is then
    // typed, and "reason" is the expected refusal.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong password") << "user" << "wrong password" << "invalid_credentials";
    // Same reason as for a wrong password, so the answer does not give away whether an address has
    // an account.
    QTest::newRow("unknown address") << "none" << kPassword << "invalid_credentials";
    // In this row and the next two the refusal comes from the kind or state of the account.
    QTest::newRow("host account in the user app") << "host" << kPassword << "wrong_app";
    QTest::newRow("account made with Google") << "google" << kPassword << "google_only";
    QTest::newRow("suspended account") << "suspended" << kPassword << "account_suspended";
}

void TestAccounts::signInRefusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, password);
    QFETCH(QString, reason);
    // A new server for each row: the rows share an address, and the failed sign-in of one would
    // otherwise slow down the next.
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    QString email = QStringLiteral("someone@example.com");

    // A suspended account starts as a normal one, because it must exist and be confirmed before it
    // can be suspended further down.
    if (setup == QLatin1String("user") || setup == QLatin1String("suspended")) {
        QVERIFY(server.createAccount(email, kPassword).id > 0);
    } else if (setup == QLatin1String("host")) {
        // createAccount takes no app type, so the host account goes through sign-up and
        // confirmation by hand.
        http.post(QStringLiteral("/api/auth/signup"), signupBody(email, kPassword, QStringLiteral("host")));
        QCOMPARE(http.post(QStringLiteral("/api/auth/verify-otp"),
                           otpBody(email, server.codeFor(email), QStringLiteral("signup")))
                     .value(QStringLiteral("ok")).toBool(),
                 true);
    } else if (setup == QLatin1String("google")) {
        email = QStringLiteral("google.user@example.test"); // the stand-in's default identity
        // The verifier stays with the client; only its hash goes into the authorisation request.
        // Its 64 characters lie within the 43 to 128 that PKCE allows.
        const QString verifier(64, u'v');
        const QString challenge = b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
        // Nothing has to listen on this port, as redirectOf reads the Location header without
        // following it. The exchange below must repeat the same URI.
        const QString redirect = QStringLiteral("http://localhost:5555");
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("client_id"), devserver::ServerOptions().googleClientId);
        q.addQueryItem(QStringLiteral("redirect_uri"), redirect);
        q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        q.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile"));
        q.addQueryItem(QStringLiteral("code_challenge"), challenge);
        q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        q.addQueryItem(QStringLiteral("state"), QStringLiteral("s"));
        // Full encoding keeps the query intact, for instance by turning the blanks in the scope
        // into %20. No login_hint is sent, so the default identity is signed in.
        const QUrl location(http.redirectOf(QStringLiteral("/o/oauth2/v2/auth?") + q.toString(QUrl::FullyEncoded)));
        const QString code = QUrlQuery(location).queryItemValue(QStringLiteral("code"));
        const QString idToken = http.post(QStringLiteral("/ws/google-token-exchange"),
                                          {{QStringLiteral("code"), code},
                                           {QStringLiteral("codeVerifier"), verifier},
                                           {QStringLiteral("redirectUri"), redirect}})
                                    .value(QStringLiteral("idToken")).toString();
        QVERIFY(!idToken.isEmpty());
        // This first sign-in creates an account that has no password, which is why the password
        // try at the end gets "google_only". The empty name and the null picture must be accepted.
        QJsonObject g{{QStringLiteral("email"), email}, {QStringLiteral("name"), QString()},
                      {QStringLiteral("googleToken"), idToken}, {QStringLiteral("profilePicture"), QJsonValue()},
                      {QStringLiteral("provider"), QStringLiteral("google")},
                      {QStringLiteral("appType"), QStringLiteral("user")}};
        QCOMPARE(http.post(QStringLiteral("/api/auth/login"), g).value(QStringLiteral("ok")).toBool(), true);
    }
    if (setup == QLatin1String("suspended")) {
        // The development endpoint sets the flag directly, with no sign-in needed.
        QCOMPARE(http.post(QStringLiteral("/dev/account"),
                           {{QStringLiteral("email"), email}, {QStringLiteral("suspended"), true}})
                     .value(QStringLiteral("ok")).toBool(),
                 true);
    }

    const QJsonObject answer = http.post(QStringLiteral("/api/auth/login"), loginBody(email, password));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(answer.value(QStringLiteral("reason")).toString(), reason);
    QVERIFY(!answer.value(QStringLiteral("error")).toString().isEmpty());
    // Several rows use the right password, so this makes sure that no token comes along with the
    // refusal.
    QVERIFY(!answer.contains(QStringLiteral("data")));
}

void TestAccounts::failedSignInsAreSlowedThenLocked()
{
    const QString email = QStringLiteral("eve@example.com");
    // Gives an empty string when the sign-in succeeds, as there is no reason then; the successful
    // tries below therefore check "ok" instead.
    auto reasonOf = [&](Server &s, const QString &password) {
        return s.http().post(QStringLiteral("/api/auth/login"), loginBody(email, password))
            .value(QStringLiteral("reason")).toString();
    };
    {
        // One failure makes the next try wait; even the right password is refused meanwhile.
        auto options = Server::defaults();
        // A full minute, far longer than the test takes, so the second try is bound to fall inside
        // the wait.
        options.loginSlowdownMs = 60000;
        Server server(options);
        QVERIFY(server.start());
        server.createAccount(email, kPassword);
        QCOMPARE(reasonOf(server, QStringLiteral("bad password")), QStringLiteral("invalid_credentials"));
        // The right password gets "too_many_attempts" and not "invalid_credentials": the wait is
        // checked first, whatever the password is.
        QCOMPARE(reasonOf(server, kPassword), QStringLiteral("too_many_attempts"));
    }
    {
        // Without the wait, the lock comes after the set number of failures.
        auto options = Server::defaults();
        // With no wait, the tries below reach the password check one after the other and only the
        // failure limit is at work.
        options.loginSlowdownMs = 0;
        options.loginMaxFailures = 3;
        Server server(options);
        QVERIFY(server.start());
        server.createAccount(email, kPassword);
        // Two failures stay one below the limit of three, so the right password still works
        // afterwards.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(reasonOf(server, QStringLiteral("bad password")), QStringLiteral("invalid_credentials"));
        QCOMPARE(server.http().post(QStringLiteral("/api/auth/login"), loginBody(email, kPassword))
                     .value(QStringLiteral("ok")).toBool(),
                 true); // a success clears the count
        // This shows the count was cleared. Had the two earlier failures still counted, the first
        // one here would be the third and the second would already get "too_many_attempts". The
        // failure that reaches the limit is itself still answered as invalid; the lock shows from
        // the next try on.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(reasonOf(server, QStringLiteral("bad password")), QStringLiteral("invalid_credentials"));
        QCOMPARE(reasonOf(server, kPassword), QStringLiteral("too_many_attempts"));
        // Another address is not affected.
        server.createAccount(QStringLiteral("frank@example.com"), kPassword);
        // Failures are counted per email address, so the lock on one account leaves others free to
        // sign in.
        QCOMPARE(server.http().post(QStringLiteral("/api/auth/login"), loginBody(QStringLiteral("frank@example.com"), kPassword))
                     .value(QStringLiteral("ok")).toBool(),
                 true);
    }
}

void TestAccounts::codeAttemptsAndExpiry()
{
    const QString email = QStringLiteral("gina@example.com");
    {
        auto options = Server::defaults();
        // Two attempts are the fewest that show both answers: "invalid" while a try is left, "too
        // many" on the last.
        options.otpAttempts = 2;
        Server server(options);
        QVERIFY(server.start());
        server.http().post(QStringLiteral("/api/auth/signup"), signupBody(email, kPassword));
        const QString code = server.codeFor(email);
        // Makes sure the wrong code is really wrong: if the server happened to draw 000000, 111111
        // is sent instead.
        const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        QJsonObject answer = server.http().post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, wrong, QStringLiteral("signup")));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        QVERIFY(answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("invalid")));
        answer = server.http().post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, wrong, QStringLiteral("signup")));
        // The second wrong try uses up the last attempt, and the code is dropped with it.
        QVERIFY(answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("too many")));
        // The code is gone after its last attempt, the right one included.
        answer = server.http().post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, code, QStringLiteral("signup")));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        // "not requested" shows the code was removed and not merely blocked: the server answers as
        // if none had ever been sent.
        QVERIFY(answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("not requested")));
        // A purpose other than signup or reset is refused.
        answer = server.http().post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, code, QStringLiteral("other")));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    }
    {
        auto options = Server::defaults();
        options.otpTtlMs = 0; // every code is already expired when checked
        Server server(options);
        QVERIFY(server.start());
        server.http().post(QStringLiteral("/api/auth/signup"), signupBody(email, kPassword));
        const QJsonObject answer = server.http().post(QStringLiteral("/api/auth/verify-otp"),
                                                      otpBody(email, server.codeFor(email), QStringLiteral("signup")));
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        // An expired code gets its own message, distinct from a wrong one or one never requested.
        QVERIFY(answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("expired")));
    }
}

void TestAccounts::passwordResetInThreeSteps()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const QString email = QStringLiteral("hana@example.com");
    server.createAccount(email, kPassword);
    const QString newPassword = QStringLiteral("a brand new secret");

    // Unknown addresses get the same answer and no code.
    QJsonObject answer = http.post(QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), QStringLiteral("nobody@example.com")}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    // An equal answer with no code behind it: the caller cannot learn which addresses have
    // accounts, and no mail goes to strangers.
    QVERIFY(server.codeFor(QStringLiteral("nobody@example.com")).isEmpty());

    answer = http.post(QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), email}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    // The purpose is named so that the sign-up code from createAccount cannot be picked up by
    // mistake.
    const QString code = server.codeFor(email, QStringLiteral("reset"));
    QCOMPARE(code.size(), 6);

    // Unlike with sign-up, verifying a reset code must not use it up, since the reset-password
    // calls below send the same code again.
    answer = http.post(QStringLiteral("/api/auth/verify-otp"), otpBody(email, code, QStringLiteral("reset")));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);

    // A refused password leaves the code usable.
    answer = http.post(QStringLiteral("/api/auth/reset-password"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code}, {QStringLiteral("password"), QStringLiteral("short")}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("8 characters")));
    // The complaint must be about the password alone; a mention of the OTP would send the user
    // back for a new code they do not need.
    QVERIFY(!answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("otp")));

    answer = http.post(QStringLiteral("/api/auth/reset-password"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code}, {QStringLiteral("password"), newPassword}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);

    // The old password has to stop working as soon as the new one is set.
    QCOMPARE(http.post(QStringLiteral("/api/auth/login"), loginBody(email, kPassword)).value(QStringLiteral("reason")).toString(),
             QStringLiteral("invalid_credentials"));
    // (the failure above starts the slow-down; a fresh server keeps this test free of it)
    answer = http.post(QStringLiteral("/api/auth/reset-password"),
                       {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code}, {QStringLiteral("password"), newPassword}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false); // the code was used
    QVERIFY(answer.value(QStringLiteral("error")).toString().toLower().contains(QStringLiteral("otp")));

    auto options = Server::defaults();
    // The second server reads the account from the first one's database, so the sign-in below also
    // proves the new password was stored and not just held in memory.
    options.databasePath = server.server().databasePath();
    Server again(options); // same database, fresh sign-in counters
    QVERIFY(again.start());
    answer = again.http().post(QStringLiteral("/api/auth/login"), loginBody(email, newPassword));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
}

void TestAccounts::googleSignIn()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();

    // The client id is fetched from the server as an app would do it, and must come back later as
    // the audience of the identity token.
    QJsonObject answer = http.get(QStringLiteral("/ws/google-config"));
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QString clientId = answer.value(QStringLiteral("hostClientId")).toString();
    QVERIFY(!clientId.isEmpty());

    const QString redirect = QStringLiteral("http://localhost:41999");
    // Contains the punctuation that URLs leave unescaped, to show that the state returns exactly
    // as it was sent.
    const QString state = QStringLiteral("AbC-._~xyz0123456789abcd");
    // Runs one authorisation and gives the redirect target. Each call yields a fresh code, which
    // the checks below need because a code survives only one exchange. The hint chooses the
    // address that signs in.
    auto authorise = [&](const QString &verifier, const QString &hint) {
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("client_id"), clientId);
        q.addQueryItem(QStringLiteral("redirect_uri"), redirect);
        q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        q.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile"));
        q.addQueryItem(QStringLiteral("code_challenge"),
                       b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)));
        q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        q.addQueryItem(QStringLiteral("state"), state);
        q.addQueryItem(QStringLiteral("prompt"), QStringLiteral("select_account"));
        if (!hint.isEmpty())
            q.addQueryItem(QStringLiteral("login_hint"), hint);
        return QUrl(http.redirectOf(QStringLiteral("/o/oauth2/v2/auth?") + q.toString(QUrl::FullyEncoded)));
    };
    // Takes the redirect URI as a parameter so that a test can send a different one from the one
    // authorised.
    auto exchange = [&](const QString &code, const QString &verifier, const QString &uri) {
        return http.post(QStringLiteral("/ws/google-token-exchange"),
                         {{QStringLiteral("code"), code}, {QStringLiteral("codeVerifier"), verifier},
                          {QStringLiteral("redirectUri"), uri}});
    };
    // Exactly 64 characters (30 + 4 + 30), so left(64) cuts nothing off. It mixes digits, both
    // letter cases and the four punctuation marks PKCE permits.
    const QString verifier = QStringLiteral("0123456789abcdefghijABCDEFGHIJ-._~0123456789abcdefghijABCDEFGHIJ").left(64);

    // The redirect goes at once to the loopback URI with the code and the state.
    QUrl location = authorise(verifier, QStringLiteral("grace@example.com"));
    QCOMPARE(http.lastStatus(), 302);
    // Only scheme, host and port are compared, so a path added to the redirect would not matter.
    QCOMPARE(location.scheme() + QStringLiteral("://") + location.authority(), redirect);
    QUrlQuery query(location);
    QCOMPARE(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded), state);
    QString code = query.queryItemValue(QStringLiteral("code"));
    QVERIFY(code.size() >= 20);

    // A wrong verifier is refused, and the code is gone after that one try.
    QString otherVerifier = verifier;
    // Same length and alphabet with one character changed, so that only the hash comparison can
    // tell the two apart.
    otherVerifier[0] = u'X';
    QCOMPARE(exchange(code, otherVerifier, redirect).value(QStringLiteral("ok")).toBool(), false);
    // The right verifier now fails as well. Dropping the code after one wrong try leaves no room
    // for guessing verifiers.
    QCOMPARE(exchange(code, verifier, redirect).value(QStringLiteral("ok")).toBool(), false);

    // Another redirect URI than the one authorised is refused.
    code = QUrlQuery(authorise(verifier, QStringLiteral("grace@example.com"))).queryItemValue(QStringLiteral("code"));
    // Only the port differs, 41998 instead of 41999, and the verifier is correct, so the refusal
    // comes from comparing the URIs.
    QCOMPARE(exchange(code, verifier, QStringLiteral("http://localhost:41998")).value(QStringLiteral("ok")).toBool(), false);

    code = QUrlQuery(authorise(verifier, QStringLiteral("grace@example.com"))).queryItemValue(QStringLiteral("code"));
    answer = exchange(code, verifier, redirect);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QString idToken = answer.value(QStringLiteral("idToken")).toString();
    // A JWT has three parts divided by dots: header, claims and signature. The middle one is
    // Base64url and is decoded here to look at the claims; the signature is not checked in this
    // test.
    const QStringList parts = idToken.split(u'.');
    QCOMPARE(parts.size(), 3);
    const QJsonObject claims = QJsonDocument::fromJson(
        QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding)).object();
    QCOMPARE(claims.value(QStringLiteral("email")).toString(), QStringLiteral("grace@example.com"));
    // The audience ties the token to the client that asked for it.
    QCOMPARE(claims.value(QStringLiteral("aud")).toString(), clientId);

    QJsonObject login{{QStringLiteral("email"), QStringLiteral("grace@example.com")},
                      {QStringLiteral("name"), QStringLiteral("Grace")},
                      {QStringLiteral("googleToken"), idToken},
                      {QStringLiteral("profilePicture"), QStringLiteral("https://example.test/p.png")},
                      {QStringLiteral("provider"), QStringLiteral("google")},
                      {QStringLiteral("appType"), QStringLiteral("user")},
                      {QStringLiteral("deviceId"), QStringLiteral("d")}};
    // The identity token must name the address it was issued for.
    QJsonObject forged = login;
    // A genuine token for one address combined with another address in the body: the server must
    // go by the token and refuse the mismatch.
    forged[QStringLiteral("email")] = QStringLiteral("mallory@example.com");
    QCOMPARE(http.post(QStringLiteral("/api/auth/login"), forged).value(QStringLiteral("ok")).toBool(), false);
    // (a refused token is spent too, so a fresh one is fetched)
    code = QUrlQuery(authorise(verifier, QStringLiteral("grace@example.com"))).queryItemValue(QStringLiteral("code"));
    // Replaces the spent token in the same body, so the only differences from the refused call are
    // the address and the new token.
    login[QStringLiteral("googleToken")] = exchange(code, verifier, redirect).value(QStringLiteral("idToken")).toString();
    answer = http.post(QStringLiteral("/api/auth/login"), login);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("email")).toString(), QStringLiteral("grace@example.com"));
    // The picture sent with the sign-in comes back as the account's avatar.
    QCOMPARE(data.value(QStringLiteral("avatar")).toString(), QStringLiteral("https://example.test/p.png"));
    QVERIFY(!data.value(QStringLiteral("token")).toString().isEmpty());
    // An identity token signs in once.
    answer = http.post(QStringLiteral("/api/auth/login"), login);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(answer.value(QStringLiteral("reason")).toString(), QStringLiteral("invalid_credentials"));
    // A made-up token never does.
    login[QStringLiteral("googleToken")] = QStringLiteral("eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImdyYWNlQGV4YW1wbGUuY29tIn0.");
    QCOMPARE(http.post(QStringLiteral("/api/auth/login"), login).value(QStringLiteral("ok")).toBool(), false);
}

void TestAccounts::googleAuthorisationRefusals()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const QString clientId = devserver::ServerOptions().googleClientId;
    // Has the length of an unpadded Base64url SHA-256 hash. No code is exchanged in this test, so
    // no matching verifier is needed.
    const QString challenge(43, u'A');
    // The extra text goes on after encoding and must therefore be a ready query fragment starting
    // with "&".
    auto query = [&](const QString &redirect, const QString &method, const QString &extra) -> QString {
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("client_id"), clientId);
        q.addQueryItem(QStringLiteral("redirect_uri"), redirect);
        q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        q.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email"));
        q.addQueryItem(QStringLiteral("code_challenge"), challenge);
        q.addQueryItem(QStringLiteral("code_challenge_method"), method);
        q.addQueryItem(QStringLiteral("state"), QStringLiteral("st"));
        return QStringLiteral("/o/oauth2/v2/auth?") + q.toString(QUrl::FullyEncoded) + extra;
    };
    // No redirect to anything but a loopback address.
    for (const QString &bad : {QStringLiteral("https://evil.example/cb"), QStringLiteral("http://10.1.2.3:80/"),
                               QStringLiteral("http://localhost/")}) {
        // An empty Location with status 400 means the error is answered directly. Reporting it by
        // redirect would send the browser to the very address being refused.
        QVERIFY(http.redirectOf(query(bad, QStringLiteral("S256"), {})).isEmpty());
        QCOMPARE(http.lastStatus(), 400);
    }
    // A trusted redirect carries the error and the state back.
    QUrlQuery q(QUrl(http.redirectOf(query(QStringLiteral("http://127.0.0.1:4000"), QStringLiteral("plain"), {}))));
    QCOMPARE(q.queryItemValue(QStringLiteral("error")), QStringLiteral("invalid_request"));
    QVERIFY(!q.hasQueryItem(QStringLiteral("code")));
    QCOMPARE(q.queryItemValue(QStringLiteral("state")), QStringLiteral("st"));
    // The same request with a valid method; "deny=1" makes the server act as if the user had
    // declined, which gives "access_denied" and no code.
    q = QUrlQuery(QUrl(http.redirectOf(query(QStringLiteral("http://127.0.0.1:4000"), QStringLiteral("S256"), QStringLiteral("&deny=1")))));
    QCOMPARE(q.queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
    QVERIFY(!q.hasQueryItem(QStringLiteral("code")));
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
