// AuthSession against a real HTTP server on loopback, scripted per case.

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/system_info.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::ScriptedHttpServer;

namespace {

// Stands in for an empty optional in QString columns and comparisons. An empty string would not
// do, because it can be a real value, as the empty name in some rows shows.
const QString kNone = QStringLiteral("<none>");

// Scans the raw text because QJsonObject sorts its members by name, so a parsed body no longer
// shows the order they were sent in. The pattern fits flat, compact JSON with letter-only names:
// {"email":"a","otp":"1"} gives email, then otp. A space between the comma and the quote would
// hide a member.
QStringList keysInOrder(const QByteArray& body)
{
    // Member names at the top level, in the order they were written.
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("[{,]\"([A-Za-z]+)\":"));
    auto it = key.globalMatch(QString::fromUtf8(body));
    while (it.hasNext())
        keys << it.next().captured(1);
    return keys;
}

// A body that is not a JSON object yields an empty object here, so the comparisons that follow
// fail on missing values instead of crashing.
QJsonObject bodyOf(const ScriptedHttpServer::Request& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

} // namespace

// Drives the one AuthSession instance through sign-in, stored state and sign-out, checking both
// what reaches the server and what the session keeps. The session, preferences, secret store and
// config are shared by the whole process, so init() and cleanup() bracket every test function and
// every data row to stop state leaking between them. A test scripts the server's answer, makes a
// call, then inspects lastRequest() and the session. Calling loadFresh() again inside a test plays
// the part of an application restart.
class TestAuthSession : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> _env;
    // Replaced for each test, so its address may change; init() copies the new one into AppConfig.
    std::unique_ptr<ScriptedHttpServer> _server;
    AuthSession& s = AuthSession::instance();

    // Drops what the session holds in memory and loads it again from the stores. Preferences and
    // secrets are left alone, which is why a value that is still there after a second call must
    // have been persisted.
    void loadFresh()
    {
        s.resetForTests();
        // Short limits keep the time-out cases quick. They are tied to other numbers here: the
        // expected text "within 0.3 seconds" comes from 300 ms, and the slow replies wait 2000 ms
        // to be clearly beyond it.
        s.setTimings({300ms, 300ms, 300ms});
        QCoro::waitFor(s.load());
    }

private Q_SLOTS:
    // The order matters: the secret store must be in its final mode and the config must point at
    // the running server before loadFresh() starts the session.
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        if (!test::keyringAvailable())
            platform::SecretStore::instance().useMemoryOnly();
        _server = std::make_unique<ScriptedHttpServer>();
        // Set again for each test, which also undoes the closed-port case, where the URL is
        // pointed elsewhere.
        AppConfig::instance().serverUrl = _server->baseUrl();
        loadFresh();
    }
    // QtTest runs this after a failed test too. Where a keyring is available the secret store is
    // not switched to memory, so secrets left here could reach the next test.
    void cleanup()
    {
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        _server.reset();
    }

    void firstLoadMakesADeviceId()
    {
        // \A and \z tie the match to the whole string; $ would also accept a trailing newline. The
        // id must be exactly 64 lowercase hex digits.
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{64}\\z")).match(s.deviceId()).hasMatch());
        QCOMPARE(platform::Preferences::instance().string(QStringLiteral("auth_deviceId")).value_or(QString()),
                 s.deviceId());
        // Having a device id says nothing about a user: a first load creates one while the session
        // stays signed out.
        QVERIFY(!s.isLoggedIn());
        QVERIFY(!s.everSignedIn());
        // The id mixes the host name with the time in microseconds: two in a row differ.
        QVERIFY(AuthSession::_newDeviceId() != AuthSession::_newDeviceId());
        // A later load keeps it.
        const QString id = s.deviceId();
        // The second load finds the id in preferences, so it must not generate another.
        loadFresh();
        QCOMPARE(s.deviceId(), id);
    }

    void loginSendsItsBodyInOrder()
    {
        _server->setJson(R"({"ok":true,"data":{"token":"t0k3n","id":7,"name":"Anna Lopez","email":"anna@example.com","avatar":"memo:3"}})");
        // The spy has to exist before the call, since it records only signals emitted after it is
        // attached.
        QSignalSpy changed(&s, &AuthSession::changed);
        // The spaces are deliberate: the email must arrive trimmed, while the password must arrive
        // untouched, because spaces can be part of it.
        const AuthResult r = QCoro::waitFor(s.login(QStringLiteral("  anna@example.com "), QStringLiteral(" pw with spaces ")));
        QVERIFY(r.succeeded());

        const auto req = _server->lastRequest();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, QByteArray("/api/auth/login"));
        QCOMPARE(req.headers.value("content-type"), QByteArray("application/json"));
        // Nobody is signed in yet, so there is no token to send.
        QVERIFY(!req.headers.contains("authorization"));
        QCOMPARE(keysInOrder(req.body), (QStringList{"email", "password", "appType", "deviceId",
                                                     "deviceName", "platform", "osVersion"}));
        const QJsonObject b = bodyOf(req);
        QCOMPARE(b["email"].toString(), QStringLiteral("anna@example.com"));
        QCOMPARE(b["password"].toString(), QStringLiteral(" pw with spaces "));
        QCOMPARE(b["appType"].toString(), QStringLiteral("user"));
        QCOMPARE(b["deviceId"].toString(), s.deviceId());
        QCOMPARE(b["deviceName"].toString(), platform::hostName());
        QCOMPARE(b["platform"].toString(), platform::platformName());
        QCOMPARE(b["osVersion"].toString(), platform::osVersion());

        // QVERIFY returns from the test on failure, so the optionals below are dereferenced only
        // once the session reports itself signed in.
        QVERIFY(s.isLoggedIn());
        QCOMPARE(*s.token(), QStringLiteral("t0k3n"));
        QCOMPARE(*s.userId(), 7);
        QCOMPARE(s.name(), QStringLiteral("Anna Lopez"));
        QCOMPARE(s.avatar(), QStringLiteral("memo:3"));
        QVERIFY(s.everSignedIn());
        // A lower bound, so login may announce its change in more than one step. The logout test
        // is stricter and wants exactly one signal.
        QVERIFY(changed.count() >= 1);
    }

    // Each row pairs a raw answer with the outcome login must give. Where an answer carries no
    // name, the expected "anna" is the part before the @ of the address that loginAnswers() signs
    // in with.
    void loginAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("requiresOtp");
        QTest::addColumn<QString>("error");    // kNone when the call succeeded
        QTest::addColumn<QString>("userId");   // kNone when absent
        QTest::addColumn<QString>("name");

        QTest::newRow("id as number") << QByteArray(R"({"ok":true,"data":{"token":"t","id":42}})") << false << kNone << "42" << "anna";
        QTest::newRow("id as text") << QByteArray(R"({"ok":true,"data":{"token":"t","id":"42"}})") << false << kNone << "42" << "anna";
        // The login itself succeeds and the token is kept, but without a user id isLoggedIn()
        // stays false.
        QTest::newRow("id missing") << QByteArray(R"({"ok":true,"data":{"token":"t"}})") << false << kNone << kNone << "anna";
        // The text must be a number as a whole: "4x2" gives no id, not 4.
        QTest::newRow("id not numeric") << QByteArray(R"({"ok":true,"data":{"token":"t","id":"4x2"}})") << false << kNone << kNone << "anna";
        // This is 2^53 + 1, the first whole number a double cannot hold. Read through a double it
        // would turn into 9007199254740992, so the row proves that the id stays an integer all the
        // way.
        QTest::newRow("big id") << QByteArray(R"({"ok":true,"data":{"token":"t","id":9007199254740993}})") << false << kNone << "9007199254740993" << "anna";
        QTest::newRow("name given") << QByteArray(R"({"ok":true,"data":{"token":"t","id":1,"name":"Anna L"}})") << false << kNone << "1" << "Anna L";
        // A request for a code wins even over a complete sign-in answer: the token and id beside
        // it must not be stored.
        QTest::newRow("requiresOtp beats ok") << QByteArray(R"({"ok":true,"requiresOtp":true,"data":{"token":"t","id":1}})") << true << kNone << kNone << "";
        // Only a JSON true counts as success; the text "yes" is a failure although a token comes
        // with it.
        QTest::newRow("ok not true") << QByteArray(R"({"ok":"yes","data":{"token":"t","id":1}})") << false << "Login failed. Please try again." << kNone << "";

        // Known reasons map to their own message. The last entry is one the session does not know
        // and must fall back to the general text.
        const QList<QPair<const char*, const char*>> reasons{
            {"invalid_credentials", "Wrong email or password."},
            {"wrong_app", "This is a host account — use the host app on your PC."},
            {"google_only", "This account uses Google Sign-In."},
            {"too_many_attempts", "Too many attempts. Wait a minute and try again."},
            {"account_suspended", "This account is suspended."},
            {"something_new", "Login failed. Please try again."},
        };
        // The pieces join into a body such as {"ok":false,"reason":"wrong_app"}, and the reason
        // doubles as the row's name in the test output.
        for (const auto& [reason, message] : reasons)
            QTest::newRow(reason) << (QByteArray(R"({"ok":false,"reason":")") + reason + "\"}")
                                  << false << message << kNone << "";
        QTest::newRow("no reason") << QByteArray(R"({"ok":false})") << false << "Login failed. Please try again." << kNone << "";
        // Fixes the order of precedence: a non-empty error text from the server first, then the
        // message for the reason, then the general text. The next row shows that an empty error
        // counts as none.
        QTest::newRow("error beats reason") << QByteArray(R"({"ok":false,"reason":"wrong_app","error":"Use the host app."})")
                                            << false << "Use the host app." << kNone << "";
        QTest::newRow("empty error falls to reason") << QByteArray(R"({"ok":false,"reason":"wrong_app","error":""})")
                                                     << false << "This is a host account — use the host app on your PC." << kNone << "";
    }
    void loginAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, requiresOtp);
        QFETCH(QString, error);
        QFETCH(QString, userId);
        QFETCH(QString, name);

        // A 401 goes with the successful rows too, so a check of the HTTP status slipped into
        // login would break them.
        _server->setJson(answer, 401); // the status is never looked at
        const AuthResult r = QCoro::waitFor(s.login(QStringLiteral("anna@example.com"), QStringLiteral("pw")));
        QCOMPARE(r.requiresOtp, requiresOtp);
        QCOMPARE(r.error.value_or(kNone), error);
        // The id is read from the session, not from the result. Since init() starts signed out, a
        // failed or code-requesting row must still show none.
        QCOMPARE(s.userId() ? QString::number(*s.userId()) : kNone, userId);
        if (error == kNone && !requiresOtp) {
            QCOMPARE(s.name(), name);
            QVERIFY(s.token().has_value());
            // A token without a user id is not a session.
            QCOMPARE(s.isLoggedIn(), userId != kNone);
        } else {
            QVERIFY(!s.token().has_value());
        }
    }

    // The two text columns differ because login puts "Login failed: " before most causes, while
    // calls that return a JSON object report the bare cause. An unreachable server reads the same
    // in both.
    void transportFailures_data()
    {
        QTest::addColumn<int>("kind"); // 0 closed port, 1 dropped connection, 2 too slow, 3 HTML, 4 JSON array
        QTest::addColumn<QString>("loginError");
        QTest::addColumn<QString>("postJsonError");
        QTest::newRow("closed port") << 0 << AuthSession::kCantReach << AuthSession::kCantReach;
        QTest::newRow("connection dropped") << 1 << AuthSession::kCantReach << AuthSession::kCantReach;
        QTest::newRow("slower than the time-out") << 2 << "Login failed: no answer from the server within 0.3 seconds"
                                                  << "no answer from the server within 0.3 seconds";
        QTest::newRow("HTML page") << 3 << "Login failed: the server's answer is not valid JSON"
                                   << "the server's answer is not valid JSON";
        QTest::newRow("JSON array") << 4 << "Login failed: the server's answer is not a JSON object"
                                    << "the server's answer is not a JSON object";
    }
    void transportFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, loginError);
        QFETCH(QString, postJsonError);

        switch (kind) {
        // Listening on port 0 lets the system pick a free port. Closing the probe leaves a number
        // that nothing listens on, so the connection is refused; the scripted server still runs
        // but is not addressed.
        case 0: {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            AppConfig::instance().serverUrl = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
            probe.close();
            break;
        }
        // The final true makes the server drop the connection instead of answering.
        case 1: _server->setReply({200, "application/json", {}, 0ms, true}); break;
        // The body would be a valid success; it just comes 2000 ms later, long after the 300 ms
        // limit.
        case 2: _server->setReply({200, "application/json", R"({"ok":true})", 2000ms, false}); break;
        // The failure must come from the body not being JSON, not from the status 500.
        case 3: _server->setReply({500, "text/html", "<!DOCTYPE html><html><body>Bad gateway</body></html>", 0ms, false}); break;
        // Valid JSON, yet an array, so it gets a different message from the HTML page.
        case 4: _server->setJson("[1,2]"); break;
        }

        const AuthResult login = QCoro::waitFor(s.login(QStringLiteral("a@b.cd"), QStringLiteral("pw")));
        QVERIFY(login.error.has_value());
        // Compares just the start, so the message may go on with further detail. QVERIFY2 prints
        // the actual text when it does not fit.
        QVERIFY2(login.error->startsWith(loginError), qPrintable(*login.error));
        QVERIFY(!s.token().has_value());

        // This call has no AuthResult to carry an error, so a transport failure comes back as an
        // object shaped like a server refusal: ok false plus an error text. Callers can handle
        // both in one way.
        const QJsonObject answer = QCoro::waitFor(s.forgotPassword(QStringLiteral("a@b.cd")));
        QCOMPARE(answer.value(QStringLiteral("ok")), QJsonValue(false));
        QVERIFY2(answer.value(QStringLiteral("error")).toString().startsWith(postJsonError),
                 qPrintable(answer.value(QStringLiteral("error")).toString()));

        // The other two sign-in calls name their own failure.
        const AuthResult signup = QCoro::waitFor(s.signup(QStringLiteral("A"), QStringLiteral("a@b.cd"), QStringLiteral("pw")));
        const AuthResult google = QCoro::waitFor(s.loginWithGoogle(QStringLiteral("a@b.cd"), QString(), QStringLiteral("g"), std::nullopt));
        // The unreachable message stands alone, without the name of the call before it; the other
        // causes get a prefix.
        if (loginError == AuthSession::kCantReach) {
            QCOMPARE(*signup.error, AuthSession::kCantReach);
            QCOMPARE(*google.error, AuthSession::kCantReach);
        } else {
            QVERIFY(signup.error->startsWith(QStringLiteral("Sign-up failed: ")));
            QVERIFY(google.error->startsWith(QStringLiteral("Google sign-in failed: ")));
        }
    }

    // Covers the three ways a sign-up can end: a code is wanted, it is refused, or the user is
    // signed in at once.
    void signup()
    {
        // Here ok is false, yet requiresOtp makes this a next step and not a failure, so the
        // result carries no error.
        _server->setJson(R"({"ok":false,"requiresOtp":true})");
        AuthResult r = QCoro::waitFor(s.signup(QStringLiteral(" Anna "), QStringLiteral(" anna@example.com "), QStringLiteral(" pw ")));
        QVERIFY(r.requiresOtp);
        QVERIFY(!r.error);
        auto req = _server->lastRequest();
        QCOMPARE(req.path, QByteArray("/api/auth/signup"));
        // Unlike login, sign-up sends no device fields.
        QCOMPARE(keysInOrder(req.body), (QStringList{"name", "email", "password", "appType"}));
        // Name and email are trimmed, the password is not, as in login.
        QCOMPARE(bodyOf(req)["name"].toString(), QStringLiteral("Anna"));
        QCOMPARE(bodyOf(req)["password"].toString(), QStringLiteral(" pw "));
        QVERIFY(!s.token());

        // Without an error text the failure has its own message; "reason" is not read.
        _server->setJson(R"({"ok":false,"reason":"wrong_app"})");
        // The same reason has its own message in login; getting the general sign-up text here
        // shows that the table is not consulted.
        r = QCoro::waitFor(s.signup(QStringLiteral("Anna"), QStringLiteral("anna@example.com"), QStringLiteral("pw")));
        QCOMPARE(*r.error, QStringLiteral("Could not create the account."));

        // Signed in at once: name and email fall back to what was typed; no avatar.
        _server->setJson(R"({"ok":true,"data":{"token":"t","id":"5","avatar":"https:\/\/pic"}})");
        r = QCoro::waitFor(s.signup(QStringLiteral(" Anna "), QStringLiteral("anna@example.com"), QStringLiteral("pw")));
        QVERIFY(r.succeeded());
        QCOMPARE(s.name(), QStringLiteral("Anna"));
        QCOMPARE(s.email(), QStringLiteral("anna@example.com"));
        // The answer does contain an avatar, so the empty value shows that sign-up ignores it.
        QCOMPARE(s.avatar(), QString());
        QVERIFY(s.isLoggedIn());
    }

    // verifySignupOtp opens a session from its answer, while the three reset calls just pass the
    // server's answer on. The session made first is what lets the test notice if a later call
    // alters it.
    void codeAndResetCalls()
    {
        _server->setJson(R"({"ok":true,"data":{"token":"tt","id":9}})");
        const QJsonObject v = QCoro::waitFor(s.verifySignupOtp(QStringLiteral(" bob@example.com "), QStringLiteral(" 123456 ")));
        QCOMPARE(v["ok"], QJsonValue(true));
        auto req = _server->lastRequest();
        QCOMPARE(req.path, QByteArray("/api/auth/verify-otp"));
        // Comparing the exact bytes pins member order, compact form and trimming together. The
        // purpose tells this call from verifyResetOtp, which uses the same path.
        QCOMPARE(req.body, QByteArray(R"({"email":"bob@example.com","otp":"123456","purpose":"signup"})"));
        QVERIFY(s.isLoggedIn());
        QCOMPARE(s.name(), QStringLiteral("bob"));

        // Holding the call as a function lets one loop run the same checks on all three, each
        // started only when its turn comes, so lastRequest() belongs to it.
        struct Case { const char* path; QByteArray body; std::function<QJsonObject()> call; };
        const QList<Case> cases{
            {"/api/auth/forgot-password", R"({"email":"bob@example.com"})",
             [&] { return QCoro::waitFor(s.forgotPassword(QStringLiteral(" bob@example.com"))); }},
            {"/api/auth/verify-otp", R"({"email":"bob@example.com","otp":"654321","purpose":"reset"})",
             [&] { return QCoro::waitFor(s.verifyResetOtp(QStringLiteral("bob@example.com "), QStringLiteral("654321 "))); }},
            {"/api/auth/reset-password", R"({"email":"bob@example.com","otp":"654321","password":" new pass "})",
             [&] { return QCoro::waitFor(s.resetPassword(QStringLiteral("bob@example.com"), QStringLiteral(" 654321"), QStringLiteral(" new pass "))); }},
        };
        // A refusal with a member of its own, "extra", shows that the answer is returned whole and
        // not rebuilt from known fields.
        _server->setJson(R"({"ok":false,"error":"OTP expired","extra":1})");
        for (const auto& c : cases) {
            const QJsonObject answer = c.call();
            QCOMPARE(_server->lastRequest().path, QByteArray(c.path));
            QCOMPARE(_server->lastRequest().body, c.body);
            // A session exists by now, so the missing header means these calls leave the token out
            // on purpose, not for want of one.
            QVERIFY(!_server->lastRequest().headers.contains("authorization"));
            // The answer comes back as it came.
            QCOMPARE(answer, QJsonDocument::fromJson(R"({"ok":false,"error":"OTP expired","extra":1})").object());
        }
        // None of them changes the session.
        QCOMPARE(*s.token(), QStringLiteral("tt"));
    }

    // Takes the same kind of answer as login, but name and picture come from the caller when the
    // server sends none.
    void loginWithGoogle()
    {
        _server->setJson(R"({"ok":true,"data":{"token":"g","id":3}})");
        AuthResult r = QCoro::waitFor(s.loginWithGoogle(QStringLiteral("eve@example.com"), QString(), QStringLiteral("idtok"), std::nullopt));
        QVERIFY(r.succeeded());
        auto req = _server->lastRequest();
        QCOMPARE(keysInOrder(req.body), (QStringList{"email", "name", "googleToken", "profilePicture", "provider",
                                                     "appType", "deviceId", "deviceName", "platform", "osVersion"}));
        // The key list above shows that the member is sent even without a picture; this shows that
        // its value is then null.
        QVERIFY(bodyOf(req)["profilePicture"].isNull());
        QCOMPARE(bodyOf(req)["provider"].toString(), QStringLiteral("google"));
        // The name passed in was empty and the answer had none, so the part of the email before
        // the @ is used.
        QCOMPARE(s.name(), QStringLiteral("eve"));
        QCOMPARE(s.avatar(), QString());

        r = QCoro::waitFor(s.loginWithGoogle(QStringLiteral("eve@example.com"), QStringLiteral("Eve"), QStringLiteral("idtok"),
                                             QStringLiteral("https://pic/eve.png")));
        QCOMPARE(bodyOf(_server->lastRequest())["profilePicture"].toString(), QStringLiteral("https://pic/eve.png"));
        QCOMPARE(s.name(), QStringLiteral("Eve"));
        // The answer has no avatar, so the picture given by the caller becomes the session's.
        QCOMPARE(s.avatar(), QStringLiteral("https://pic/eve.png"));

        // "requiresOtp" is not read here.
        _server->setJson(R"({"ok":false,"requiresOtp":true,"reason":"google_only"})");
        r = QCoro::waitFor(s.loginWithGoogle(QStringLiteral("eve@example.com"), QString(), QStringLiteral("x"), std::nullopt));
        // Reasons are turned into text as in login. Were requiresOtp read, there would be no error
        // here.
        QCOMPARE(*r.error, QStringLiteral("This account uses Google Sign-In."));
    }

    // get() and post() hand back the raw response and add the token once there is one.
    void authenticatedForms()
    {
        // Before a session there is no Authorization header.
        _server->setJson(R"({"ok":true,"data":[]})", 500);
        HttpResponse r = QCoro::waitFor(s.get(QStringLiteral("/ws/hosts?userId=1")));
        QVERIFY(r.completed);
        // completed means that an answer arrived, not that it was a good one: a 500 still counts,
        // and status and body are left for the caller to judge.
        QCOMPARE(r.status, 500);
        QCOMPARE(r.body, QByteArray(R"({"ok":true,"data":[]})"));
        QCOMPARE(_server->lastRequest().method, QByteArray("GET"));
        QCOMPARE(_server->lastRequest().path, QByteArray("/ws/hosts?userId=1"));
        QVERIFY(!_server->lastRequest().headers.contains("authorization"));

        _server->setJson(R"({"ok":true,"data":{"token":"sess","id":1}})");
        QCoro::waitFor(s.login(QStringLiteral("a@b.cd"), QStringLiteral("pw")));
        r = QCoro::waitFor(s.post(QStringLiteral("/ws/host/suspend"), JsonBody{{QStringLiteral("hostId"), 4}, {QStringLiteral("suspended"), true}}));
        QVERIFY(r.completed);
        const auto req = _server->lastRequest();
        // The token comes from the login just above, which shows that the header follows the
        // current session.
        QCOMPARE(req.headers.value("authorization"), QByteArray("Bearer sess"));
        QCOMPARE(req.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(req.body, QByteArray(R"({"hostId":4,"suspended":true})"));

        // Failures of get and post reach the caller as failures.
        _server->setReply({200, "application/json", "{}", 2000ms, false});
        r = QCoro::waitFor(s.get(QStringLiteral("/ws/hosts")));
        QVERIFY(!r.completed);
        // A time-out and a broken connection both leave completed false; socketError tells them
        // apart. It is false here and true for the dropped connection below.
        QVERIFY(!r.socketError);
        _server->setReply({200, "application/json", {}, 0ms, true});
        r = QCoro::waitFor(s.post(QStringLiteral("/ws/hosts"), JsonBody{}));
        QVERIFY(!r.completed);
        QVERIFY(r.socketError);
    }

    // Checks both halves of the promise: the session comes back after a restart, and its token is
    // kept out of the preferences.
    void sessionSurvivesARestartWithTheTokenOnlyInTheSecretStore()
    {
        // The id comes as text and the name has a letter outside ASCII, so both the conversion and
        // the encoding must survive being stored and read back.
        _server->setJson(R"({"ok":true,"data":{"token":"secret-session-token","id":"77","name":"Zoë","email":"zoe@example.com"}})");
        QVERIFY(QCoro::waitFor(s.login(QStringLiteral("zoe@example.com"), QStringLiteral("pw"))).succeeded());

        // A new run: nothing in memory, everything read back.
        loadFresh();
        QVERIFY(s.isLoggedIn());
        QCOMPARE(*s.token(), QStringLiteral("secret-session-token"));
        QCOMPARE(*s.userId(), 77);
        QCOMPARE(s.name(), QStringLiteral("Zoë"));
        QCOMPARE(s.email(), QStringLiteral("zoe@example.com"));
        QVERIFY(s.everSignedIn());

        auto& prefs = platform::Preferences::instance();
        QVERIFY(!prefs.contains(QStringLiteral("auth_token")));
        QFile file(prefs.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Searching the file's bytes would also find a token saved under some other key, which the
        // contains() check above cannot.
        QVERIFY(!file.readAll().contains("secret-session-token"));
        QCOMPARE(QCoro::waitFor(platform::SecretStore::instance().read(QStringLiteral("auth_token"))).value_or(kNone),
                 QStringLiteral("secret-session-token"));
    }

    // A token found in the preferences is taken over on load, stored as a secret and removed from
    // where it was.
    void plainTokenMovesToTheSecretStoreOnce()
    {
        auto& prefs = platform::Preferences::instance();
        prefs.setString(QStringLiteral("auth_token"), QStringLiteral("legacy"));
        // Without a user id the moved token would not make a session, and the isLoggedIn() check
        // would fail.
        prefs.setInteger(QStringLiteral("auth_userId"), 12);
        loadFresh();
        QCOMPARE(*s.token(), QStringLiteral("legacy"));
        QVERIFY(s.isLoggedIn());
        QVERIFY(!prefs.contains(QStringLiteral("auth_token")));
        // The plain copy is gone by now, so this load can get the token only from the secret
        // store.
        loadFresh();
        QCOMPARE(*s.token(), QStringLiteral("legacy"));
    }

    // Only a token is stored and no auth_userId, so presence of the token alone must not count as
    // being signed in.
    void storedTokenWithoutUserIdIsNoSession()
    {
        QCoro::waitFor(platform::SecretStore::instance().write(QStringLiteral("auth_token"), QString()));
        loadFresh();
        QVERIFY(s.token().has_value()); // an empty token still counts as present
        QVERIFY(!s.isLoggedIn());
    }

    // Signing out clears both stores, including entries the session did not write itself, then
    // leaves a fresh device id and the note that someone has signed in before.
    void logoutLeavesExactlyTwoKeys()
    {
        _server->setJson(R"({"ok":true,"data":{"token":"t","id":1}})");
        QVERIFY(QCoro::waitFor(s.login(QStringLiteral("a@b.cd"), QStringLiteral("pw"))).succeeded());
        auto& prefs = platform::Preferences::instance();
        auto& secrets = platform::SecretStore::instance();
        // These keys are planted in both stores so that a logout which removed just its own auth_
        // entries would fail below.
        prefs.setString(QStringLiteral("e2ee_kex_pub"), QStringLiteral("pub"));
        prefs.setString(QStringLiteral("profile_phone_1"), QStringLiteral("+123"));
        prefs.setBoolean(QStringLiteral("tray_hint_seen"), true);
        QCoro::waitFor(secrets.write(QStringLiteral("e2ee_kex_sec"), QStringLiteral("sec")));
        const QString oldDevice = s.deviceId();

        // Created after the login, so the count covers the logout alone. One signal means
        // listeners hear of the change once, not once per cleared value.
        QSignalSpy changed(&s, &AuthSession::changed);
        QCoro::waitFor(s.logout());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!s.isLoggedIn());
        QVERIFY(!s.token());
        QCOMPARE(s.name(), QString());

        QStringList keys = prefs.keys();
        // Sorting frees the comparison from the order in which keys() lists them.
        keys.sort();
        QCOMPARE(keys, (QStringList{"auth_deviceId", "auth_everSignedIn"}));
        // The old id must not outlive the logout. The next check makes sure that the stored id is
        // the new one, or a restart would bring back a different id.
        QVERIFY(s.deviceId() != oldDevice);
        QCOMPARE(*prefs.string(QStringLiteral("auth_deviceId")), s.deviceId());
        QCOMPARE(*prefs.boolean(QStringLiteral("auth_everSignedIn")), true);
        QVERIFY(!QCoro::waitFor(secrets.read(QStringLiteral("auth_token"))));
        QVERIFY(!QCoro::waitFor(secrets.read(QStringLiteral("e2ee_kex_sec"))));

        // The next run starts signed out, remembering that someone signed in before.
        loadFresh();
        QVERIFY(!s.isLoggedIn());
        QVERIFY(s.everSignedIn());
    }
};

// Runs the tests under QCoreApplication, which gives the network code its event loop without
// needing a display. The .moc include after it is required because a class with Q_OBJECT is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAuthSession)
#include "tst_auth_session.moc"
