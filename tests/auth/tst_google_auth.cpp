// Google sign-in against halvex-devserver, whose authorisation endpoint stands in for
// Google's: the proof key and state, the loopback redirect and its answer to the
// browser, the code exchange, cancel, time-out and the failures of tampered redirects.

#include "auth_test_support.h"
#include "services/config.h"
#include "services/google_auth.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

using namespace halvex;
using namespace std::chrono_literals;
using test::BrowserStandIn;

namespace {

// 26 + 26 + 10 + 4 = 66 characters, the number the random text test expects to see.
const QString kUnreserved = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");

QString b64url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A JWT with the given payload (header and signature are not looked at).
QString jwt(const QByteArray& payload)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + b64url(payload) + QStringLiteral(".c2ln");
}

// A base URL where nothing listens.
QString deadUrl()
{
    // Port 0 lets the system pick a free port. Closing the probe before returning leaves that port
    // without a listener, so a connection to it is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// Each value picks one altered URL in the rewrite of tamperedRedirectsFail.
enum class Redirect { StateMismatch, MissingState, ShortCode, Declined, NoCode, RefusedCode };

} // namespace

class TestGoogleAuth : public QObject {
    Q_OBJECT

    test::DevServerProcess _server;
    std::unique_ptr<BrowserStandIn> _browser;

    GoogleAuthResult signIn() { return QCoro::waitFor(GoogleAuth::signIn()); }

private Q_SLOTS:
    // A failure here makes Qt Test skip the test functions, so none of them runs without a server.
    void initTestCase()
    {
        const QString error = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN), {});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        _browser = std::make_unique<BrowserStandIn>();
        GoogleAuth::resetSettings();
        auto& settings = GoogleAuth::settings();
        settings.authorizationEndpoint = _server.url() + QStringLiteral("/o/oauth2/v2/auth");
        settings.openBrowser = _browser->opener();
        auto& config = AppConfig::instance();
        config.resetToDefaults();
        config.serverUrl = _server.url();
    }

    void cleanup()
    {
        GoogleAuth::resetSettings();
        _browser.reset();
    }

    void randomTextsAndChallenge()
    {
        QSet<QChar> seen;
        // 200 rounds of 64 characters make the 12,800 draws. With even odds each character turns
        // up about 194 times, so a missing one points to a fault in the generator and not to bad
        // luck.
        for (int i = 0; i < 200; ++i) {
            const QString verifier = GoogleAuth::_rand(64);
            QCOMPARE(verifier.size(), 64);
            QCOMPARE(GoogleAuth::_rand(24).size(), 24);
            for (QChar c : verifier) {
                QVERIFY2(kUnreserved.contains(c), qPrintable(verifier));
                seen.insert(c);
            }
        }
        // 12,800 draws reach every one of the 66 characters.
        QCOMPARE(seen.size(), 66);
        // The S256 challenge of the example in RFC 7636, appendix B.
        const QByteArray digest = QCryptographicHash::hash("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                                           QCryptographicHash::Sha256);
        // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters with one "=" at the
        // end. Without that padding 43 remain, the length the sign-in test expects of
        // code_challenge.
        QCOMPARE(GoogleAuth::_b64url(digest), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }

    void decodeJwt_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("email"); // "" when the claims are empty
        QTest::newRow("claims") << jwt(R"({"email":"ann@example.com","name":"Ann"})") << "ann@example.com";
        // "~~~" encodes to "fn5-" in base64url: the "-" must become "+" to decode.
        QTest::newRow("url-safe characters") << jwt(R"({"email":"a~~~@example.com"})") << "a~~~@example.com";
        // Without a dot there is no second part to read a payload from.
        QTest::newRow("one part only") << QStringLiteral("eyJlbWFpbCI6ImEifQ") << "";
        QTest::newRow("payload not base64") << QStringLiteral("h.!!!*.s") << "";
        // An array is valid JSON but holds no claims, so it has to end as an empty object too.
        QTest::newRow("payload not an object") << jwt("[1,2]") << "";
        QTest::newRow("payload not JSON") << jwt("not json") << "";
        QTest::newRow("empty") << QString() << "";
    }

    void decodeJwt()
    {
        QFETCH(QString, token);
        QFETCH(QString, email);
        const QJsonObject claims = GoogleAuth::_decodeJwt(token);
        QCOMPARE(claims.value(QLatin1String("email")).toString(), email);
        // Rows with "" demand that the whole object is empty, not merely that the email is absent.
        QCOMPARE(claims.isEmpty(), email.isEmpty());
    }

    // The full successful path: fetching the client id, opening the browser, taking the redirect,
    // exchanging the code and reading the claims. It relies on init having reset the
    // configuration, since a known client id would hide the first step.
    void signsInThroughTheAuthorisationEndpoint()
    {
        // No client id yet: the sign-in fetches it first.
        QVERIFY(AppConfig::instance().hostClientId.isEmpty());
        const GoogleAuthResult result = signIn();
        QVERIFY2(result.ok, qPrintable(result.error.value_or(QString())));
        QVERIFY(!result.error);
        QCOMPARE(AppConfig::instance().hostClientId, QStringLiteral("halvex-dev-client.apps.googleusercontent.com"));
        QCOMPARE(result.email, QStringLiteral("google.user@example.test"));
        QCOMPARE(result.name, QStringLiteral("Google Test User"));
        // Two dots mean three parts, the shape of a signed JWT.
        QVERIFY(result.idToken && result.idToken->count(QLatin1Char('.')) == 2);

        // The authorisation request: the parameters in their order, with their values.
        const QUrl opened = _browser->opened;
        QCOMPARE(opened.toString(QUrl::RemoveQuery), _server.url() + QStringLiteral("/o/oauth2/v2/auth"));
        QStringList keys;
        for (const auto& item : QUrlQuery(opened).queryItems())
            keys << item.first;
        // queryItems keeps the order of the URL, so a parameter that is added, dropped or moved
        // fails this comparison.
        QCOMPARE(keys, (QStringList{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                    "code_challenge_method", "state", "prompt"}));
        QCOMPARE(test::queryParam(opened, "client_id"), AppConfig::instance().hostClientId);
        const QString redirect = test::queryParam(opened, "redirect_uri");
        // The port differs from run to run, so only its form is checked. The pattern also rules
        // out port 0 and a path or slash after the port.
        QVERIFY2(QRegularExpression(QStringLiteral("^http://localhost:[1-9][0-9]*$")).match(redirect).hasMatch(),
                 qPrintable(redirect));
        QCOMPARE(test::queryParam(opened, "response_type"), QStringLiteral("code"));
        QCOMPARE(test::queryParam(opened, "scope"), QStringLiteral("openid email profile"));
        QCOMPARE(test::queryParam(opened, "code_challenge").size(), 43);
        QCOMPARE(test::queryParam(opened, "code_challenge_method"), QStringLiteral("S256"));
        QCOMPARE(test::queryParam(opened, "state").size(), 24);
        QCOMPARE(test::queryParam(opened, "prompt"), QStringLiteral("select_account"));

        // The browser was sent on to the back end's success page, and the server is gone.
        QTRY_COMPARE(_browser->landed.size(), 1);
        QCOMPARE(_browser->landed.first().toString(), _server.url() + QStringLiteral("/signin-success"));
        QCOMPARE(_browser->getAndWait(QUrl(redirect + QStringLiteral("/?code=x"))),
                 int(QNetworkReply::ConnectionRefusedError));
    }

    // Each row gives the error the sign-in must report and the back-end page the browser must end
    // on. The two are independent: a refused code still lands on the success page, because the
    // browser is answered before the exchange fails.
    void tamperedRedirectsFail_data()
    {
        QTest::addColumn<Redirect>("redirect");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("landing");
        const QString failed = QStringLiteral("/signin-failed");
        QTest::newRow("state mismatch") << Redirect::StateMismatch
            << "Security check failed: state mismatch (CSRF blocked). Please try signing in again." << failed;
        QTest::newRow("missing state") << Redirect::MissingState
            << "Security check failed: missing state parameter. Sign-in blocked." << failed;
        QTest::newRow("19-character code") << Redirect::ShortCode << "Invalid authorization code format" << failed;
        QTest::newRow("consent declined") << Redirect::Declined << "access_denied" << failed;
        QTest::newRow("no code, no error") << Redirect::NoCode << "Sign-in cancelled" << failed;
        // A well-formed code on any path is accepted here; the back end refuses it.
        QTest::newRow("code the back end refuses") << Redirect::RefusedCode << "Token exchange failed"
                                                   << "/signin-success";
    }

    void tamperedRedirectsFail()
    {
        QFETCH(Redirect, redirect);
        QFETCH(QString, error);
        QFETCH(QString, landing);
        // Setting the client id up front leaves the redirect as the only thing under test.
        AppConfig::instance().hostClientId = QStringLiteral("halvex-dev-client.apps.googleusercontent.com");
        _browser->rewrite = [redirect](const QUrl& auth) {
            const QString state = test::queryParam(auth, "state");
            // 30 characters pass the format check, as the refused code row shows by getting as far
            // as the exchange. The other rows using this code thus fail for their state alone.
            const QString longCode = QString(30, QLatin1Char('c'));
            switch (redirect) {
            case Redirect::StateMismatch:
                // Changes only the first character, so the length stays right and the value is
                // sure to differ: "Axyz" becomes "Bxyz", and "Qxyz" becomes "Axyz".
                return test::redirectWith(auth, "/?code=" + longCode + "&state=" + QString(state).replace(0, 1, state[0] == 'A' ? "B" : "A"));
            case Redirect::MissingState:
                return test::redirectWith(auth, "/?code=" + longCode);
            case Redirect::ShortCode:
                return test::redirectWith(auth, "/?code=" + QString(19, QLatin1Char('c')) + "&state=" + state);
            // The one case that still visits the authorisation endpoint: the extra deny=1 makes
            // the development server decline, and its own redirect carries the error back.
            case Redirect::Declined: {
                QUrl denied(auth);
                QUrlQuery q(auth);
                q.addQueryItem("deny", "1");
                denied.setQuery(q);
                return denied;
            }
            case Redirect::NoCode:
                // The state is the right one, so the error comes from the missing code and not
                // from the state check.
                return test::redirectWith(auth, "/?state=" + state);
            case Redirect::RefusedCode:
                return test::redirectWith(auth, "/favicon.ico?code=" + longCode + "&state=" + state);
            }
            // No value of the enum gets here; the return covers the path after the switch.
            return auth;
        };
        const GoogleAuthResult result = signIn();
        QVERIFY(!result.ok);
        QCOMPARE(result.error, error);
        QVERIFY(!result.idToken);
        QTRY_COMPARE(_browser->landed.size(), 1);
        QCOMPARE(_browser->landed.first().toString(), _server.url() + landing);
    }

    void cancelEndsTheWaitAtOnce()
    {
        AppConfig::instance().hostClientId = QStringLiteral("halvex-dev-client.apps.googleusercontent.com");
        // The opener reports success but fetches nothing, so no redirect can end the wait before
        // the cancel does.
        _browser->mode = BrowserStandIn::Mode::Ignore;
        // The whole wait would take two minutes; the cancel ends it now.
        QTimer::singleShot(20ms, [] { GoogleAuth::cancel(); });
        QElapsedTimer clock;
        clock.start();
        const GoogleAuthResult result = signIn();
        // The limit is loose enough for a slow machine, yet far below the two minutes of an
        // uncancelled wait.
        QVERIFY(clock.elapsed() < 10000);
        QCOMPARE(result.error, QStringLiteral("cancelled"));
        // A redirect that comes afterwards finds no server.
        QCOMPARE(_browser->getAndWait(test::redirectWith(_browser->opened, "/?code=x")),
                 int(QNetworkReply::ConnectionRefusedError));
    }

    void browserSideFailures_data()
    {
        QTest::addColumn<BrowserStandIn::Mode>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no redirect in time") << BrowserStandIn::Mode::Ignore << "not_completed";
        QTest::newRow("browser cannot open") << BrowserStandIn::Mode::Refuse << "Could not open the browser";
    }

    void browserSideFailures()
    {
        QFETCH(BrowserStandIn::Mode, mode);
        QFETCH(QString, error);
        AppConfig::instance().hostClientId = QStringLiteral("halvex-dev-client.apps.googleusercontent.com");
        // Keeps the row that runs into the time-out short. The reset in cleanup undoes it.
        GoogleAuth::settings().redirectWait = 100ms;
        _browser->mode = mode;
        const GoogleAuthResult result = signIn();
        QCOMPARE(result.error, error);
        // The opener records the URL before it looks at the mode, so even a refused opening leaves
        // the redirect address needed for the next check.
        QVERIFY(!_browser->opened.isEmpty());
        QCOMPARE(_browser->getAndWait(test::redirectWith(_browser->opened, "/?code=x")),
                 int(QNetworkReply::ConnectionRefusedError));
    }

    // With the client id empty after init, signIn has to ask a back end that refuses the
    // connection. It must give up before the browser is opened, hence the empty URL.
    void noClientIdWithTheBackEndDown()
    {
        auto& config = AppConfig::instance();
        config.serverUrl = deadUrl();
        const GoogleAuthResult result = signIn();
        QCOMPARE(result.error, QStringLiteral("Google sign-in is not configured"));
        QVERIFY(_browser->opened.isEmpty());
        // A failed fetch keeps a client id already known.
        config.hostClientId = QStringLiteral("known-id");
        // Fetches directly, without a sign-in, while serverUrl still names the dead port.
        QCoro::waitFor(config.fetchGoogleConfig());
        QCOMPARE(config.hostClientId, QStringLiteral("known-id"));
    }
};

// Supplies main() with the application object that the event loops, timers and network classes
// here depend on.
QTEST_MAIN(TestGoogleAuth)
#include "tst_google_auth.moc"
