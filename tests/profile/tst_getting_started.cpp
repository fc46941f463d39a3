// The getting-started guide with the real pieces: halvex-devserver as a process, the
// SoftHSM2 token through the real local-sign helper, a certificate registered with the
// back end, a signature reported to the history, and the home shell that offers the
// guide as the welcome and from its profile menu.

#include "auth_test_support.h"
#include "features/onboarding/getting_started.h"
#include "features/profile/profile_hooks.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "host_process_fixture.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "services/sign_history_service.h"
#include "services/token/token_service.h"
#include "support/test_env.h"
#include "theme.h"
#include "support/token_fixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace halvex;

namespace {

// The application's registry as the home shell sees it.
class RegistryPort final : public CertRegistryPort {
public:
    RegistryPort()
    {
        connect(&CertRegistry::instance(), &CertRegistry::changed, this, &CertRegistryPort::changed);
    }
    void refresh() override { QCoro::connect(CertRegistry::instance().refresh(), this, [] {}); }
    bool ready() const override { return CertRegistry::instance().ready(); }
};

QString labelText(QWidget* parent, const char* name)
{
    auto* l = parent->findChild<QLabel*>(QLatin1String(name));
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// Which of the six counted steps are done, as "1 2 ..".
QString doneSteps(const GettingStarted* guide)
{
    QStringList done;
    for (int i = 0; i < guide->steps().size(); ++i) {
        if (!guide->steps().at(i).tip && guide->steps().at(i).done)
            done << QString::number(i + 1);
    }
    return done.join(QLatin1Char(' '));
}

} // namespace

class TestGettingStarted : public QObject {
    Q_OBJECT

    test::DevServerProcess _server;
    std::unique_ptr<test::TokenFixture> _token;
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<QWidget> _window;
    int _serial = 0;

    // With HALVEX_SCREENS_DIR set, a picture of the window for a look by eye.
    void snap(const QString& name)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (dir.isEmpty() || !_window)
            return;
        QTest::qWait(250); // toasts and spinners settle
        _window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    QWidget* window()
    {
        if (!_window) {
            _window = std::make_unique<QWidget>();
            _window->resize(1040, 680);
            _window->show();
        }
        return _window.get();
    }

    GettingStarted* waitForGuide()
    {
        GettingStarted* guide = nullptr;
        QTest::qWaitFor([&] {
            const auto all = window()->findChildren<GettingStarted*>();
            for (GettingStarted* g : all) {
                if (g->isOpen())
                    guide = g;
            }
            return guide && guide->loaded();
        }, 10000);
        return guide;
    }

    // Opens the guide the way the profile menu does.
    GettingStarted* openGuide(std::function<void(int)> onGo = {})
    {
        QCoro::connect(GettingStarted::show(window(), std::move(onGo), false), this, [] {});
        return waitForGuide();
    }

    void signUp()
    {
        const QString email = QStringLiteral("guide%1@example.com").arg(++_serial);
        const QString error = _server.signUp(QStringLiteral("Guide User"), email, QStringLiteral("correct horse 1"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    static void refreshTokenAndRegistry()
    {
        QCoro::waitFor(TokenService::instance().refresh());
        QVERIFY(TokenService::instance().connected());
        // A refresh asked while the registry recomputes for the token does nothing: ask
        // again until one has completed.
        auto& registry = CertRegistry::instance();
        QVERIFY(QTest::qWaitFor([&registry] {
            QCoro::waitFor(registry.refresh());
            return registry.ready() && !registry.loading();
        }, 20000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        HalvexTheme::dark().apply(*qApp);
        _token = std::make_unique<test::TokenFixture>();
        QVERIFY2(_token->ok(), qPrintable(_token->error()));
        const QString error = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN), {QStringLiteral("--login-slowdown-ms"),
                                                                                    QStringLiteral("0")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        test::startSignedOut(_server.url());
        TokenService::instance().resetForTests();
        CertRegistry::instance().resetForTests();
        // No certificate authority outside this computer is asked.
        CertRegistry::instance().setCaRepositoryUrl(QStringLiteral("http://127.0.0.1:9"));
        SignHistoryService::instance().clear();
        ShellHooks::reset();
        installProfileHooks(ShellHooks::instance());
    }

    void cleanup()
    {
        _window.reset();
        SignHistoryService::instance().clear();
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        ShellHooks::reset();
    }

    void seenKeys()
    {
        QCOMPARE(GettingStarted::seenKeyFor(42), QStringLiteral("getting_started_seen_42"));
        QCOMPARE(GettingStarted::seenKeyFor(0), QStringLiteral("getting_started_seen_0"));
        QVERIFY(!QCoro::waitFor(GettingStarted::seenBy(42)));
        platform::Preferences::instance().setBoolean(GettingStarted::seenKeyFor(42), true);
        QVERIFY(QCoro::waitFor(GettingStarted::seenBy(42)));
        QVERIFY(!QCoro::waitFor(GettingStarted::seenBy(43)));
    }

    void withoutAUserTheKeyIsZeroAndNothingIsDone()
    {
        GettingStarted* guide = openGuide();
        QVERIFY(guide);
        QVERIFY(QCoro::waitFor(GettingStarted::seenBy(0)));
        QCOMPARE(guide->steps().size(), 7);
        QCOMPARE(doneSteps(guide), QString());
        QCOMPARE(guide->steps().at(0).detail, std::nullopt);
        QCOMPARE(guide->steps().at(1).detail, std::optional<QString>(QStringLiteral("Nothing is detected yet.")));
        QCOMPARE(labelText(guide, "guideCount"), QStringLiteral("0 of 6 done"));
        QCOMPARE(labelText(guide, "nextStepTitle"), QStringLiteral("Sign in to your Halvex account"));
        // The first step has no button, so neither has the next-step box.
        QVERIFY(!guide->findChild<QPushButton*>(QStringLiteral("nextStepButton")));
        QPointer<GettingStarted> gone(guide);
        QTest::mouseClick(guide->findChild<QPushButton*>(QStringLiteral("guideCloseButton")), Qt::LeftButton);
        QTRY_VERIFY(!gone);
    }

    void newUserIsWelcomedOnceAndSentToCertificates()
    {
        signUp();
        const qint64 userId = *AuthSession::instance().userId();
        refreshTokenAndRegistry();
        ShellHooks::instance().certRegistry = std::make_unique<RegistryPort>();

        auto* shell = new HomeShell(window());
        shell->resize(window()->size());
        shell->show();
        GettingStarted* guide = waitForGuide();
        QVERIFY(guide);
        QVERIFY(guide->firstRun());
        QVERIFY(QCoro::waitFor(GettingStarted::seenBy(userId)));
        QCOMPARE(labelText(guide, "guideTitle"), QStringLiteral("Welcome to Halvex"));
        QCOMPARE(guide->findChild<QPushButton*>(QStringLiteral("guideCloseButton"))->text(), QStringLiteral("Skip for now"));
        snap(QStringLiteral("guide-welcome-1040x680"));

        // Signed in and a token plugged in: 2 of 6; the next step is the registration.
        QCOMPARE(doneSteps(guide), QStringLiteral("1 2"));
        QCOMPARE(labelText(guide, "guideCount"), QStringLiteral("2 of 6 done"));
        QCOMPARE(labelText(guide, "guideSubtitle"), QStringLiteral("6 steps. It takes a few minutes."));
        QCOMPARE(guide->findChild<QProgressBar*>(QStringLiteral("guideProgress"))->value() * 3,
                 guide->findChild<QProgressBar*>(QStringLiteral("guideProgress"))->maximum());
        QCOMPARE(guide->nextStep(), std::optional<int>(2));
        QCOMPARE(labelText(guide, "nextStepTitle"), QStringLiteral("Register the certificates you will sign with"));
        QCOMPARE(guide->steps().at(0).detail,
                 std::optional<QString>(QStringLiteral("Signed in as ") + QChar(0x2068) + AuthSession::instance().email()
                                        + QChar(0x2069)));
        QCOMPARE(guide->steps().at(1).detail, std::optional<QString>(QStringLiteral("Token connected")));
        // Only the next step's card is highlighted.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(guide->findChild<QWidget*>(QStringLiteral("guideStep%1").arg(i))->property("next").toBool(), i == 2);
        auto* card = guide->findChild<QWidget*>(QStringLiteral("guideStep2"));
        auto* open = card->findChild<QPushButton*>(QStringLiteral("stepButton"));
        QCOMPARE(open->text(), QStringLiteral("Open Certificates"));
        QCOMPARE(labelText(card, "stepTitle"), QStringLiteral("3. Register the certificates you will sign with"));
        // The tip is neither numbered nor counted.
        auto* tip = guide->findChild<QWidget*>(QStringLiteral("guideStep6"));
        QCOMPARE(labelText(tip, "stepTitle"), QStringLiteral("Leave Halvex running"));
        QCOMPARE(labelText(tip, "stepTag"), QStringLiteral("Good to know"));

        QPointer<GettingStarted> gone(guide);
        QTest::mouseClick(open, Qt::LeftButton);
        QTRY_VERIFY(!gone);
        QCOMPARE(shell->tab(), 1);

        // The next shell for the same user does not welcome again...
        delete shell;
        shell = new HomeShell(window());
        shell->show();
        QTRY_VERIFY(shell->welcomeChecked());
        QTest::qWait(100);
        QVERIFY(window()->findChildren<GettingStarted*>().isEmpty());

        // ...but the profile menu opens the guide, whose hero button goes to the tab too.
        shell->setMenuOpen(true);
        QTest::mouseClick(shell->menuLayer()->findChild<QPushButton*>(QStringLiteral("menuGuide")), Qt::LeftButton);
        guide = waitForGuide();
        QVERIFY(guide);
        QVERIFY(!guide->firstRun());
        QCOMPARE(labelText(guide, "guideTitle"), QStringLiteral("Getting started"));
        QCOMPARE(guide->findChild<QPushButton*>(QStringLiteral("guideCloseButton"))->text(), QStringLiteral("Close"));
        gone = guide;
        QTest::mouseClick(guide->findChild<QPushButton*>(QStringLiteral("nextStepButton")), Qt::LeftButton);
        QTRY_VERIFY(!gone);
        QCOMPARE(shell->tab(), 1);

        // Escape closes it and nothing else happens.
        shell->setMenuOpen(true);
        QTest::mouseClick(shell->menuLayer()->findChild<QPushButton*>(QStringLiteral("menuGuide")), Qt::LeftButton);
        guide = waitForGuide();
        gone = guide;
        shell->_openTab(0);
        QTest::keyClick(guide, Qt::Key_Escape);
        QTRY_VERIFY(!gone);
        QCOMPARE(shell->tab(), 0);
    }

    void registeredThenSignedWhileOpen()
    {
        // An account whose token certificate is registered with the back end.
        testsupport::Http http(_server.url());
        const host_e2e::Signer signer = host_e2e::setUpSigner(http, QStringLiteral("ws://127.0.0.1:9/ws"), *_token);
        QVERIFY2(signer.certId > 0, qPrintable(signer.error));
        refreshTokenAndRegistry();
        QCOMPARE(CertRegistry::instance().registered().size(), 1);

        int went = -1;
        GettingStarted* guide = openGuide([&went](int tab) { went = tab; });
        QVERIFY(guide);
        // One registered certificate and no history: steps 3 and 4 are both done.
        QCOMPARE(doneSteps(guide), QStringLiteral("1 2 3 4"));
        QCOMPARE(guide->steps().at(2).detail, std::optional<QString>(QStringLiteral("1 certificate(s) registered")));
        QCOMPARE(guide->steps().at(3).detail, std::optional<QString>(QStringLiteral("Codes look like TAVRO-XXXX-XXXX-XXXX.")));
        QCOMPARE(guide->nextStep(), std::optional<int>(4));
        QVERIFY(!guide->findChild<QPushButton*>(QStringLiteral("nextStepButton")));
        // A done step keeps no button.
        QVERIFY(!guide->findChild<QWidget*>(QStringLiteral("guideStep2"))->findChild<QPushButton*>(QStringLiteral("stepButton")));
        QCOMPARE(labelText(guide->findChild<QWidget*>(QStringLiteral("guideStep2")), "stepTag"), QStringLiteral("Done"));

        // A signature approved while the guide is open ticks steps 5 and 6 at once.
        QCoro::waitFor(SignHistoryService::instance().recordSign(
            JsonBody{{QStringLiteral("sessionId"), QStringLiteral("guide-session-1")},
                     {QStringLiteral("status"), QStringLiteral("approved")},
                     {QStringLiteral("cert"), QStringLiteral("Leaf Rsa")},
                     {QStringLiteral("host"), QStringLiteral("HOST-PC")}}));
        QTRY_COMPARE(doneSteps(guide), QStringLiteral("1 2 3 4 5 6"));
        QCOMPARE(guide->steps().at(4).detail, std::optional<QString>(QStringLiteral("1 signature(s) approved")));
        QCOMPARE(guide->steps().at(5).detail, std::optional<QString>(QStringLiteral("1 request(s) in the log")));
        QCOMPARE(labelText(guide, "guideSubtitle"), QStringLiteral("Setup is complete. This computer can sign."));
        QCOMPARE(labelText(guide, "guideCount"), QStringLiteral("6 of 6 done"));
        auto* bar = guide->findChild<QProgressBar*>(QStringLiteral("guideProgress"));
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(!guide->findChild<QWidget*>(QStringLiteral("nextStepBox")));
        snap(QStringLiteral("guide-complete-1040x680"));
        window()->resize(880, 600);
        QTest::qWait(50);
        snap(QStringLiteral("guide-complete-880x600"));
        // The tip stays open: nothing has said the tray hint was seen.
        QVERIFY(!guide->steps().at(6).done);

        // The history's own refresh from the back end keeps them done.
        QCoro::waitFor(SignHistoryService::instance().refresh());
        QCOMPARE(doneSteps(guide), QStringLiteral("1 2 3 4 5 6"));
        QPointer<GettingStarted> gone(guide);
        QTest::keyClick(guide, Qt::Key_Escape);
        QTRY_VERIFY(!gone);
        QCOMPARE(went, -1);

        // With the tray hint seen, the tip is ticked too.
        platform::Preferences::instance().setBoolean(GettingStarted::kTrayHintKey, true);
        guide = openGuide();
        QVERIFY(guide->steps().at(6).done);
        QCOMPARE(labelText(guide->findChild<QWidget*>(QStringLiteral("guideStep6")), "stepTag"), QStringLiteral("Good to know"));
        QCOMPARE(guide->total(), 6);
        QCOMPARE(guide->doneCount(), 6);

        // The session ends while the guide is open: the guide goes with it.
        QPointer<GettingStarted> open(guide);
        QCoro::waitFor(AuthSession::instance().logout());
        QTRY_VERIFY(!open);
    }
};

QTEST_MAIN(TestGettingStarted)
#include "tst_getting_started.moc"
