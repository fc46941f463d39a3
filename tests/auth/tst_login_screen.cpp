// The sign-in screen and its dialogs through the real widgets, against halvex-devserver:
// first mode, sign-up with the emailed code up to the home shell, the cancelled code
// dialog, the resend countdown, sign-in refusals as toasts, the three-step password reset
// and Google sign-in with the browser played by HTTP GETs.

#include "auth_test_support.h"
#include "features/auth/auth_dialogs.h"
#include "features/auth/auth_hooks.h"
#include "features/auth/auth_widgets.h"
#include "features/auth/login_screen.h"
#include "features/shell/halvex_user_app.h"
#include "features/shell/shell_hooks.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/google_auth.h"
#include "services/profile_state.h"
#include "support/form_input.h"
#include "support/test_env.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/logo.h"
#include "widgets/modal_layer.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

using namespace halvex;
using namespace std::chrono_literals;
using test::BrowserStandIn;

namespace {

using halvex::test::child;
using halvex::test::click;
using halvex::test::type;

// Fifteen characters with spaces inside: spacesAroundThePasswordAreTrimmed() signs in with extra
// spaces around this text, so trimming may take the outer spaces but must leave the inner ones.
const QString kPassword = QStringLiteral("correct horse 1");
// The address the dev server's Google sign-in reports. It is fixed, so the tests that sign in with
// Google compare against it or use it in place of freshEmail().
const QString kGoogleEmail = QStringLiteral("google.user@example.test");

// Gives an empty string when no toast is up, so comparing with QString() checks that nothing is
// shown.
QString toastText()
{
    AppToast* toast = currentToast();
    return toast ? toast->message() : QString();
}

// Looks for a label first, then a button, then a line edit, and returns the text of the first one
// with that name. The name must belong to one of these three types under the parent.
QString textOf(QWidget* parent, const char* name)
{
    if (auto* label = child<QLabel>(parent, name))
        return label->text();
    if (auto* button = child<QPushButton>(parent, name))
        return button->text();
    return child<QLineEdit>(parent, name)->text();
}

// Sends Return to the named field itself, so the field need not have the focus first.
void enter(QWidget* parent, const char* name)
{
    QTest::keyClick(child<QLineEdit>(parent, name), Qt::Key_Return);
}

// The state the account is put in before signInRefusalsAsToasts() tries to sign in. Each value
// leads to one case of the switch there, which also picks the email and the password to type.
enum class Setup { Confirmed, Unknown, HostAccount, GoogleAccount, Suspended, Throttled };

} // namespace

class TestLoginScreen : public QObject {
    Q_OBJECT

    test::DevServerProcess _server;
    // Left alone by cleanup(), which still clears the secret store, and replaced by the next
    // init().
    std::unique_ptr<test::TestEnv> _env;
    // Its opener is stored in the GoogleAuth settings, so cleanup() resets those settings before
    // it lets go of this object.
    std::unique_ptr<BrowserStandIn> _browser;
    // Owns the screen and what is opened inside it. Replacing or resetting it makes earlier screen
    // and dialog pointers invalid.
    std::unique_ptr<QWidget> _window;
    // Counts on across tests and is not reset in init(), because the server still knows the
    // addresses used earlier.
    int _serial = 0;

    QString freshEmail() { return QStringLiteral("user%1@example.com").arg(++_serial); }

    // With HALVEX_SCREENS_DIR set, a picture of the window for a look by eye.
    void snap(const QString& name)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (dir.isEmpty() || !_window)
            return;
        QTest::qWait(250); // the toast comes in
        _window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // A window holding a new sign-in screen.
    LoginScreen* openScreen()
    {
        // Assigning destroys the window of an earlier call together with its screen, so a test
        // that opens a second screen must use the newly returned pointer.
        _window = std::make_unique<QWidget>();
        _window->resize(900, 760);
        auto* screen = new LoginScreen(_window.get());
        // The window has no layout, so the screen is sized by hand. A test that resizes the window
        // has to resize the screen as well.
        screen->resize(_window->size());
        // Widgets count as visible only when their parents are shown, so the isVisible() checks in
        // the tests depend on this call.
        _window->show();
        return screen;
    }

    // Runs the event loop until a dialog of this type is visible in the window, since some dialogs
    // open only after the server has answered. Returns null after ten seconds, so callers verify
    // the pointer before using it.
    template <typename Dialog>
    Dialog* waitForDialog()
    {
        Dialog* dialog = nullptr;
        auto find = [&] {
            // Looked up again on each round, as the dialog may not exist yet when the wait begins.
            dialog = _window->findChild<Dialog*>();
            return dialog && dialog->isVisible();
        };
        if (!QTest::qWaitFor(find, 10000))
            return nullptr;
        return dialog;
    }

    // A confirmed account, signed out again.
    void createAccount(const QString& email, const QString& password = kPassword)
    {
        // signUp() returns an error text, and an empty one means success.
        const QString error = _server.signUp(QStringLiteral("Test User"), email, password);
        // A failed check returns from this helper only: the test is marked as failed, but the
        // calling function runs on.
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The sign-in before this logout is what makes a screen opened later start in sign-in
        // mode, and several tests rely on that.
        QCoro::waitFor(AuthSession::instance().logout());
    }

    // Needs a screen in sign-up mode. Return in the password field submits the form, and the
    // helper comes back without waiting for the answer, so callers follow it with waitForDialog().
    void signUpThroughTheScreen(LoginScreen* screen, const QString& email)
    {
        QVERIFY(screen->isSignUpMode());
        type(screen, "nameField", QStringLiteral("New User"));
        type(screen, "emailField", email);
        type(screen, "passwordField", kPassword);
        enter(screen, "passwordField");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The failure limit of 3 must match the number of wrong attempts made for
        // Setup::Throttled. The slowdown is set to zero so that refused sign-ins do not hold up
        // the run.
        const QString error = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN),
                                            {QStringLiteral("--login-slowdown-ms"), QStringLiteral("0"),
                                             QStringLiteral("--login-max-failures"), QStringLiteral("3")});
        // When this fails, Qt Test skips the test functions, as they can do nothing without the
        // server.
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Runs before each test function and before each data row, so rows do not see each other's
    // session or settings.
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        test::startSignedOut(_server.url());
        // Cleared before installing, so that hooks from an earlier test do not stay beside the new
        // ones.
        ShellHooks::reset();
        installAuthHooks(ShellHooks::instance());
        // Puts the default timings back. Without this the one-hour tick set in
        // resendCountsDownThenSendsANewCode() would carry over to later tests.
        setAuthScreenTimings({});
        _browser = std::make_unique<BrowserStandIn>();
        GoogleAuth::resetSettings();
        GoogleAuth::settings().authorizationEndpoint = _server.url() + QStringLiteral("/o/oauth2/v2/auth");
        GoogleAuth::settings().openBrowser = _browser->opener();
    }

    void cleanup()
    {
        // The current toast is found through a global function, so one left over would be read by
        // the next test's toastText().
        dismissToast();
        _window.reset();
        // Removes stored secrets so that the next test does not find this test's session.
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        ShellHooks::reset();
        // Drops the opener that belongs to _browser before _browser itself is destroyed.
        GoogleAuth::resetSettings();
        _browser.reset();
    }

    void firstStartOpensInSignUpModeLaterInSignIn()
    {
        LoginScreen* screen = openScreen();
        QVERIFY(screen->isSignUpMode());
        QCOMPARE(textOf(screen, "title"), QStringLiteral("Create account"));
        QCOMPARE(textOf(screen, "subtitle"), QStringLiteral("Register to use Halvex User"));
        QVERIFY(child<QLineEdit>(screen, "nameField")->isVisible());
        QVERIFY(!child<QPushButton>(screen, "forgotLink")->isVisible());
        QCOMPARE(textOf(screen, "primaryButton"), QStringLiteral("Create account"));
        // Prompt and link are two widgets. They are joined here so that the whole sentence is
        // checked, with the space between them.
        QCOMPARE(textOf(screen, "modePrompt") + textOf(screen, "modeSwitch"), QStringLiteral("Already have an account? Sign In"));
        QCOMPARE(textOf(screen, "footer"), QStringLiteral("Halvex User · v1.0.2"));
        // The password is masked, and the eye shows and hides it.
        auto* password = child<QLineEdit>(screen, "passwordField");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        // The eye is an action owned by the line edit, so it is looked up as a child object and
        // triggered rather than clicked as a button.
        auto* eye = password->findChild<QAction*>(QStringLiteral("revealPassword"));
        eye->trigger();
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        eye->trigger();
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        // The switch keeps what was typed.
        type(screen, "emailField", QStringLiteral("kept@example.com"));
        click(screen, "modeSwitch");
        QVERIFY(!screen->isSignUpMode());
        QCOMPARE(textOf(screen, "emailField"), QStringLiteral("kept@example.com"));

        // After a sign-in and sign-out on this computer the screen opens in sign-in mode.
        createAccount(freshEmail());
        // The first screen and its password field are gone from here on, so only the new pointer
        // may be used.
        screen = openScreen();
        QVERIFY(!screen->isSignUpMode());
        QCOMPARE(textOf(screen, "title"), QStringLiteral("Welcome back"));
        QCOMPARE(textOf(screen, "subtitle"), QStringLiteral("Sign in to your Halvex account"));
        QVERIFY(!child<QLineEdit>(screen, "nameField")->isVisible());
        QVERIFY(child<QPushButton>(screen, "forgotLink")->isVisible());
        QCOMPARE(textOf(screen, "modePrompt") + textOf(screen, "modeSwitch"), QStringLiteral("Don't have an account? Sign Up"));
    }

    void signUpWithTheEmailedCodeShowsTheHomeShell()
    {
        // Builds its own window instead of calling openScreen(), because the test follows the
        // whole app from the sign-in screen to the home shell.
        _window = std::make_unique<QWidget>();
        _window->resize(1040, 760);
        auto* root = new HalvexUserApp(_window.get());
        root->resize(_window->size());
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // With nobody signed in, the app has to show the sign-in screen first. The cast gives null
        // for any other screen.
        auto* screen = qobject_cast<LoginScreen*>(root->currentScreen());
        QVERIFY(screen);

        // Enter moves from the name to the email and on to the password.
        _window->activateWindow();
        // hasFocus() is true only in the active window, which is why the window is exposed and
        // activated before the focus moves are checked.
        child<QLineEdit>(screen, "nameField")->setFocus();
        enter(screen, "nameField");
        QVERIFY(child<QLineEdit>(screen, "emailField")->hasFocus());
        enter(screen, "emailField");
        QVERIFY(child<QLineEdit>(screen, "passwordField")->hasFocus());

        const QString email = freshEmail();
        signUpThroughTheScreen(screen, email);
        auto* dialog = waitForDialog<SignupOtpDialog>();
        QVERIFY(dialog);
        // In the window's own modal layer, on top, not a window of its own.
        QVERIFY(!dialog->isWindow());
        // The code dialog has to be the topmost entry of this window's modal layer, not merely a
        // child somewhere in it.
        QCOMPARE(ModalLayer::topIn(_window.get()), dialog);
        QCOMPARE(dialog->notice(), "A 6-digit code has been sent to " + email + ". It is valid for 10 minutes.");
        QCOMPARE(textOf(dialog, "dialogText"),
                 "Enter the 6-digit code sent to " + email + ". Check the spam folder if it has not arrived.");
        // The screen is no longer busy once the dialog is up, although the sign-up is not
        // finished. From here the dialog has its own busy state.
        QVERIFY(!screen->isBusy());

        // Digits only, six at most; five are refused before any call.
        auto* code = child<QLineEdit>(dialog, "codeField");
        // The letters, the dash and the space are dropped, so nine key presses leave the five
        // digits 12345, one short of a full code.
        QTest::keyClicks(code, QStringLiteral("1a2b3-4 5"));
        QCOMPARE(code->text(), QStringLiteral("12345"));
        click(dialog, "primaryButton");
        // Compared without waiting: the refusal must be there as soon as the click returns, which
        // shows that no server answer was needed.
        QCOMPARE(toastText(), QStringLiteral("Enter the 6-digit code from the email."));
        QVERIFY(!dialog->isBusy());

        const QString real = test::devCode(_server.url(), email, QStringLiteral("signup"));
        QCOMPARE(real.size(), 6);
        QString wrong = real;
        // Changes the first digit only, so the result is still six digits but surely wrong. For
        // example 482913 becomes 582913, and 982913 becomes 082913.
        wrong[0] = real[0] == QLatin1Char('9') ? QLatin1Char('0') : QChar(real[0].unicode() + 1);
        // Seven digits are typed and the field keeps the first six, so the wrong code goes out at
        // its proper length.
        type(dialog, "codeField", wrong + QStringLiteral("9"));
        QCOMPARE(code->text(), wrong);
        click(dialog, "primaryButton");
        // This refusal comes from the server, so it is waited for, unlike the one for five digits.
        QTRY_COMPARE(toastText(), QStringLiteral("That code is not correct. Check the code in the email, or request a new one."));
        QVERIFY(!dialog->isBusy());
        // A wrong code leaves the dialog open and ready, which the next step needs to enter the
        // right one.
        QVERIFY(dialog->isVisible());

        type(dialog, "codeField", real);
        enter(dialog, "codeField");
        QTRY_COMPARE(root->screen(), HalvexUserApp::Screen::Home);
        QVERIFY(AuthSession::instance().isLoggedIn());
        QCOMPARE(AuthSession::instance().email(), email);
        QCOMPARE(AuthSession::instance().name(), QStringLiteral("New User"));
        // The profile may arrive after the session is already signed in, so it is waited for. The
        // user id can be dereferenced because isLoggedIn() was checked above.
        QTRY_COMPARE(ProfileState::instance().userId(), *AuthSession::instance().userId());
    }

    void cancellingTheCodeSwitchesToSignIn()
    {
        LoginScreen* screen = openScreen();
        const QString email = freshEmail();
        signUpThroughTheScreen(screen, email);
        auto* dialog = waitForDialog<SignupOtpDialog>();
        QVERIFY(dialog);
        // Turns null when the dialog is destroyed, so the wait below proves that it was deleted
        // and not just hidden. The plain pointer must not be used after that.
        QPointer<SignupOtpDialog> gone(dialog);
        click(dialog, "cancelButton");
        QTRY_VERIFY(!gone);
        QVERIFY(!screen->isSignUpMode());
        QCOMPARE(toastText(),
                 QStringLiteral("Email not verified yet.\n\nSign in with this email and password to get a new code."));
        QCOMPARE(textOf(screen, "emailField"), email);
        QVERIFY(!AuthSession::instance().isLoggedIn());

        // Signing in with the same email and password asks for a code again.
        click(screen, "primaryButton");
        // The first dialog is known to be gone, so this finds the new one.
        dialog = waitForDialog<SignupOtpDialog>();
        QVERIFY(dialog);
        gone = dialog;
        // Escape cancels too.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!gone);
        QVERIFY(!screen->isSignUpMode());
    }

    void resendCountsDownThenSendsANewCode()
    {
        // A tick long enough that the countdown holds still until the test speeds it up.
        setAuthScreenTimings({1h, 30});
        LoginScreen* screen = openScreen();
        const QString email = freshEmail();
        signUpThroughTheScreen(screen, email);
        auto* dialog = waitForDialog<SignupOtpDialog>();
        QVERIFY(dialog);
        auto* resend = child<QPushButton>(dialog, "resendButton");
        QCOMPARE(resend->text(), QStringLiteral("Resend in 30s"));
        QVERIFY(!resend->isEnabled());

        // Starts with the label already on the button, since the signal reports only later
        // changes.
        QStringList labels{resend->text()};
        connect(dialog, &AuthDialog::countdownChanged, this, [&labels, resend] { labels << resend->text(); });
        // Changing the interval of a running timer restarts it, so the 30 steps now take some 60
        // ms instead of 30 hours.
        child<QTimer>(dialog, "resendTimer")->setInterval(2ms);
        QTRY_COMPARE(labels.last(), QStringLiteral("Resend code"));
        QStringList expected;
        // The list runs from 30 down to 1 and ends with the plain label, 31 entries in all.
        // Comparing the whole list catches a skipped or repeated second, and a "0s" label too.
        for (int s = 30; s >= 1; --s)
            expected << QStringLiteral("Resend in %1s").arg(s);
        expected << QStringLiteral("Resend code");
        QCOMPARE(labels, expected);
        QVERIFY(resend->isEnabled());

        // A new code: the notice says so, the field is emptied and the countdown restarts.
        const QString first = test::devCode(_server.url(), email, QStringLiteral("signup"));
        // Puts something in the field, so that finding it empty after the resend means the dialog
        // cleared it.
        type(dialog, "codeField", QStringLiteral("1"));
        click(dialog, "resendButton");
        QTRY_COMPARE(dialog->notice(), QStringLiteral("A new code has been sent."));
        QCOMPARE(textOf(dialog, "codeField"), QString());
        QCOMPARE(resend->text(), QStringLiteral("Resend in 30s"));
        // Read only after the notice has appeared, when the server has already made the new code.
        const QString second = test::devCode(_server.url(), email, QStringLiteral("signup"));
        QCOMPARE(second.size(), 6);
        Q_UNUSED(first);
        type(dialog, "codeField", second);
        click(dialog, "primaryButton");
        QTRY_VERIFY(AuthSession::instance().isLoggedIn());
    }

    void formChecksBeforeAnyCall_data()
    {
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        // A password of spaces alone counts as missing. The name column is not used in the sign-in
        // rows, because that field is hidden in this mode.
        QTest::newRow("no password") << false << "" << "a@example.com" << "   " << "Email and password required";
        QTest::newRow("no email") << false << "" << "" << "pw" << "Email and password required";
        QTest::newRow("no dot in the domain") << false << "" << "a@b" << "pw"
                                              << "That does not look like an email address — check and try again.";
        QTest::newRow("no @") << false << "" << "ab.example.com" << "pw"
                              << "That address is missing an @ — check and try again.";
        // The email and the password are acceptable here, so the blank name is the only thing left
        // to refuse.
        QTest::newRow("no name") << true << "  " << "a@example.com" << "pw" << "Name required";
    }

    void formChecksBeforeAnyCall()
    {
        QFETCH(bool, signUp);
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, message);
        LoginScreen* screen = openScreen();
        // The opening mode depends on whether someone has signed in before, so the test switches
        // only when the mode is not the wanted one.
        if (screen->isSignUpMode() != signUp)
            click(screen, "modeSwitch");
        if (signUp)
            type(screen, "nameField", name);
        type(screen, "emailField", email);
        type(screen, "passwordField", password);
        click(screen, "primaryButton");
        // Checked straight after the click, with no wait, because these refusals are made by the
        // form itself.
        QCOMPARE(toastText(), message);
        QVERIFY(!screen->isBusy());
    }

    void signInRefusalsAsToasts_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("message");
        // A wrong password and an unknown address give the same text, so the toast does not tell
        // whether an account exists.
        QTest::newRow("invalid_credentials: wrong password") << Setup::Confirmed << "Wrong email or password.";
        QTest::newRow("invalid_credentials: no such account") << Setup::Unknown << "Wrong email or password.";
        QTest::newRow("wrong_app") << Setup::HostAccount << "This is a host account — use the host app on your PC.";
        QTest::newRow("google_only") << Setup::GoogleAccount << "This account uses Google Sign-In.";
        QTest::newRow("account_suspended") << Setup::Suspended << "This account is suspended.";
        QTest::newRow("too_many_attempts") << Setup::Throttled << "Too many attempts. Wait a minute and try again.";
    }

    void signInRefusalsAsToasts()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, message);
        // The defaults are a new address and a wrong password. The cases below change them where
        // the refusal has to come from something else.
        QString email = freshEmail();
        QString password = QStringLiteral("not the password");
        auto& session = AuthSession::instance();
        switch (setup) {
        case Setup::Confirmed:
            createAccount(email);
            break;
        case Setup::Unknown:
            break;
        case Setup::HostAccount: {
            const QString base = _server.url();
            // The account is created by direct requests with the host app type, and confirmed with
            // its emailed code like any other before the sign-in is tried.
            QVERIFY(test::postJson(base + "/api/auth/signup", {{"name", "Host"}, {"email", email}, {"password", kPassword},
                                                               {"appType", "host"}})
                        .value("requiresOtp")
                        .toBool());
            const QString code = test::devCode(base, email, "signup");
            QVERIFY(test::postJson(base + "/api/auth/verify-otp", {{"email", email}, {"otp", code}, {"purpose", "signup"}})
                        .value("ok")
                        .toBool());
            // The right password, so that the refusal is about the kind of account and not about
            // the credentials.
            password = kPassword;
            break;
        }
        case Setup::GoogleAccount: {
            // The address has to be the one Google sign-in reports, since the account is created
            // by signing in with Google first.
            email = kGoogleEmail;
            const GoogleAuthResult google = QCoro::waitFor(GoogleAuth::signIn());
            QVERIFY2(google.ok, qPrintable(google.error.value_or(QString())));
            const AuthResult signedIn = QCoro::waitFor(
                session.loginWithGoogle(*google.email, google.name.value_or(QString()), *google.idToken, google.picture));
            QVERIFY(signedIn.succeeded());
            // Signs out again, so that the attempt through the form starts signed out and the last
            // check of the test means something.
            QCoro::waitFor(session.logout());
            break;
        }
        case Setup::Suspended:
            createAccount(email);
            // Suspends the account through the dev server's own endpoint. The password typed later
            // is right, so only the suspension can cause the refusal.
            QVERIFY(test::postJson(_server.url() + "/dev/account", {{"email", email}, {"suspended", true}})
                        .value("ok")
                        .toBool());
            password = kPassword;
            break;
        case Setup::Throttled:
            createAccount(email);
            // Three failures reach the limit given in initTestCase(). The fourth attempt, made
            // through the screen, is refused even though its password is right.
            for (int i = 0; i < 3; ++i)
                QVERIFY(QCoro::waitFor(session.login(email, QStringLiteral("wrong"))).error);
            password = kPassword;
            break;
        }

        LoginScreen* screen = openScreen();
        // With Setup::Unknown nobody has signed in yet, so the screen still opens in sign-up mode
        // and has to be switched.
        if (screen->isSignUpMode())
            click(screen, "modeSwitch");
        type(screen, "emailField", email);
        type(screen, "passwordField", password);
        click(screen, "primaryButton");
        // The screen turns busy within the click, before any answer can come. Without this check
        // the wait below could pass without a request having started.
        QVERIFY(screen->isBusy());
        QTRY_VERIFY(!screen->isBusy());
        QCOMPARE(toastText(), message);
        QVERIFY(!session.isLoggedIn());
    }

    void spacesAroundThePasswordAreTrimmed()
    {
        const QString email = freshEmail();
        createAccount(email);
        LoginScreen* screen = openScreen();
        type(screen, "emailField", QStringLiteral("  ") + email + QStringLiteral(" "));
        // Becomes "correct horse 1" once the outer spaces are removed. The email typed above has
        // spaces around it too.
        type(screen, "passwordField", QStringLiteral("  ") + kPassword + QStringLiteral("  "));
        enter(screen, "passwordField");
        QTRY_VERIFY(AuthSession::instance().isLoggedIn());
        QTRY_COMPARE(ProfileState::instance().userId(), *AuthSession::instance().userId());
    }

    void passwordResetInThreeSteps()
    {
        const QString email = freshEmail();
        createAccount(email);
        LoginScreen* screen = openScreen();
        QVERIFY(!screen->isSignUpMode());
        // The address is typed in capitals to show that it reaches the dialog as typed and is
        // lower-cased only on sending.
        type(screen, "emailField", email.toUpper());
        // Gives the password field some text, so that the check after the reset can show it was
        // emptied.
        type(screen, "passwordField", QStringLiteral("old text"));
        click(screen, "forgotLink");
        auto* dialog = waitForDialog<ForgotPasswordDialog>();
        QVERIFY(dialog);

        // Each step is as tall as what it shows: its label stays by its field.
        const auto stepFits = [dialog] {
            QWidget* page = dialog->findChild<QStackedWidget*>()->currentWidget();
            return page->height() <= page->sizeHint().height() + 2;
        };
        // Step 0: the address, lower-cased when the code is sent.
        QCOMPARE(dialog->step(), 0);
        {
            QWidget* page = dialog->findChild<QStackedWidget*>()->currentWidget();
            // The layout may need a few rounds of the event loop, so the fit is waited for. The
            // long message gives the heights of the page and of the stack if it does not come.
            QTRY_VERIFY2(stepFits(), qPrintable(QStringLiteral("%1 high, asks %2; stack %3 asks %4").arg(page->height()).arg(page->sizeHint().height())
                                                   .arg(dialog->findChild<QStackedWidget*>()->height()).arg(dialog->findChild<QStackedWidget*>()->sizeHint().height())));
        }
        // Also in a window filling an 800x600 screen.
        const QSize usual = _window->size();
        _window->resize(800, 560);
        screen->resize(_window->size());
        QTRY_VERIFY(stepFits());
        _window->resize(usual);
        screen->resize(usual);
        QCOMPARE(textOf(dialog, "emailField"), email.toUpper());
        QVERIFY(!child<QLineEdit>(dialog, "emailField")->isReadOnly());
        QCOMPARE(textOf(dialog, "dialogText"),
                 QStringLiteral("Enter your registered email address. We will send a 6-digit code to it."));
        QCOMPARE(textOf(dialog, "primaryButton"), QStringLiteral("Send code"));
        QVERIFY(!child<QPushButton>(dialog, "resendButton")->isVisible());
        click(dialog, "primaryButton");
        QTRY_COMPARE(dialog->step(), 1);
        // The account's own lower-case spelling, although the field held capitals.
        QCOMPARE(dialog->confirmedEmail(), email);
        // The wording stays conditional, so the dialog does not reveal whether the address has an
        // account.
        QCOMPARE(dialog->notice(), "If an account exists for " + email
                                       + ", a 6-digit code has been sent to it. It is valid for 10 minutes.");
        QCOMPARE(textOf(dialog, "dialogText"),
                 "Enter the 6-digit code sent to " + email + ". Check the spam folder if it has not arrived.");
        QCOMPARE(textOf(dialog, "primaryButton"), QStringLiteral("Verify code"));
        QVERIFY(child<QPushButton>(dialog, "resendButton")->isVisible());
        QTRY_VERIFY(stepFits());

        // Step 1: the code.
        const QString first = test::devCode(_server.url(), email, QStringLiteral("reset"));
        type(dialog, "codeField", first);
        enter(dialog, "codeField");
        QTRY_COMPARE(dialog->step(), 2);
        QCOMPARE(textOf(dialog, "dialogText"), "Choose a new password for " + email + ".");
        QCOMPARE(textOf(dialog, "primaryButton"), QStringLiteral("Change password"));

        // Step 2: checks before the call.
        type(dialog, "newPasswordField", QStringLiteral("short12"));
        type(dialog, "confirmPasswordField", QStringLiteral("short12"));
        click(dialog, "primaryButton");
        QCOMPARE(toastText(), QStringLiteral("Password must be at least 8 characters."));
        type(dialog, "newPasswordField", QStringLiteral("brand new pass"));
        // Differs from the new password only in the case of its last letter, so the comparison has
        // to be case-sensitive.
        type(dialog, "confirmPasswordField", QStringLiteral("brand new pasS"));
        click(dialog, "primaryButton");
        QCOMPARE(toastText(), QStringLiteral("Passwords do not match."));
        QCOMPARE(dialog->step(), 2);

        // The code is replaced meanwhile (another request): the change is refused for the
        // code, and the dialog goes back to step 1 with the code field emptied.
        QString second;
        // A new code could by chance equal the first one, and then the dialog's old code would
        // still be accepted. The request is repeated until the two differ.
        do {
            QVERIFY(test::postJson(_server.url() + "/api/auth/forgot-password", {{"email", email}}).value("ok").toBool());
            second = test::devCode(_server.url(), email, QStringLiteral("reset"));
        } while (second == first);
        // Only the confirmation was wrong, so correcting it is enough for the form to pass its own
        // checks and reach the server with the outdated code.
        type(dialog, "confirmPasswordField", QStringLiteral("brand new pass"));
        enter(dialog, "confirmPasswordField");
        QTRY_COMPARE(dialog->step(), 1);
        QCOMPARE(textOf(dialog, "codeField"), QString());
        QCOMPARE(toastText(), QStringLiteral("That code is not correct. Check the code in the email, or request a new one."));
        QVERIFY(!dialog->isBusy());

        type(dialog, "codeField", second);
        click(dialog, "primaryButton");
        QTRY_COMPARE(dialog->step(), 2);
        // Clicked without typing: both password fields must have kept their text while the dialog
        // went back for the code.
        click(dialog, "primaryButton");
        QTRY_COMPARE(toastText(), QStringLiteral("Password changed. Sign in with your new password."));
        QCOMPARE(textOf(screen, "passwordField"), QString());

        // The new password signs in.
        type(screen, "passwordField", QStringLiteral("brand new pass"));
        click(screen, "primaryButton");
        QTRY_VERIFY(AuthSession::instance().isLoggedIn());
    }

    void lockedEmailResetGoesToTheAccountAddress()
    {
        const QString email = freshEmail();
        createAccount(email);
        LoginScreen* screen = openScreen();
        bool done = false;
        // Starts as true so that the final check proves the dialog reported false. Left at false,
        // the test would pass without a result.
        bool changed = true;
        // The callback writes to local variables by reference, so the test must wait for done
        // before it returns. The last argument makes the address read-only.
        QCoro::connect(showForgotPasswordDialog(screen, email.toUpper(), true), this, [&](bool result) {
            changed = result;
            done = true;
        });
        auto* dialog = waitForDialog<ForgotPasswordDialog>();
        QVERIFY(dialog);
        QVERIFY(child<QLineEdit>(dialog, "emailField")->isReadOnly());
        // The dialog has several labels with this object name, so all of them are collected and
        // one with the expected text is enough.
        const auto labels = dialog->findChildren<QLabel*>(QStringLiteral("fieldLabel"));
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Your account email"; }));
        const auto helpers = dialog->findChildren<QLabel*>(QStringLiteral("fieldHelper"));
        QVERIFY(std::any_of(helpers.begin(), helpers.end(),
                            [](QLabel* l) { return l->text() == "The code goes to this address only."; }));
        click(dialog, "primaryButton");
        QTRY_COMPARE(dialog->step(), 1);
        // The address was given in capitals, and the lower-case account address is what the code
        // is sent to.
        QCOMPARE(dialog->confirmedEmail(), email);
        QVERIFY(!test::devCode(_server.url(), email, QStringLiteral("reset")).isEmpty());
        // Cancelling at the code step ends the task with false, since no password was changed.
        click(dialog, "cancelButton");
        QTRY_VERIFY(done);
        QVERIFY(!changed);
    }

    void googleSignInFromTheScreen()
    {
        LoginScreen* screen = openScreen();
        _browser->mode = BrowserStandIn::Mode::Ignore; // the browser is slow to come back
        click(screen, "googleButton");
        // True right after the click, before the browser address has been opened.
        QVERIFY(screen->isWaitingForGoogle());
        QVERIFY(screen->isBusy());
        QVERIFY(child<QWidget>(screen, "googleWaiting")->isVisible());
        QVERIFY(!child<QPushButton>(screen, "googleButton")->isVisible());
        QTRY_VERIFY(!_browser->opened.isEmpty());
        // Plays the browser now: requesting the stored address carries on the sign-in that the
        // Ignore mode had left waiting.
        _browser->get(_browser->opened);
        QTRY_VERIFY(AuthSession::instance().isLoggedIn());
        QCOMPARE(AuthSession::instance().email(), kGoogleEmail);
        QCOMPARE(AuthSession::instance().name(), QStringLiteral("Google Test User"));
        QTRY_VERIFY(!screen->isBusy());
        QVERIFY(!screen->isWaitingForGoogle());
        // A successful sign-in shows no toast of its own.
        QCOMPARE(toastText(), QString());
        QTRY_COMPARE(ProfileState::instance().userId(), *AuthSession::instance().userId());
    }

    void cancellingGoogleShowsNothing()
    {
        LoginScreen* screen = openScreen();
        _browser->mode = BrowserStandIn::Mode::Ignore;
        click(screen, "googleButton");
        QTRY_VERIFY(!_browser->opened.isEmpty());
        click(screen, "cancelGoogleLink");
        // The form is free as soon as the link is clicked, with no waiting for the pending sign-in
        // to end.
        QVERIFY(!screen->isBusy());
        QVERIFY(!screen->isWaitingForGoogle());
        QVERIFY(child<QPushButton>(screen, "googleButton")->isVisible());
        // The pending sign-in ends with "cancelled", which shows nothing.
        QTest::qWait(100);
        QCOMPARE(toastText(), QString());
        // The redirect address must refuse connections by now, which shows that cancelling also
        // closed the local listener.
        QCOMPARE(_browser->getAndWait(test::redirectWith(_browser->opened, "/?code=x")),
                 int(QNetworkReply::ConnectionRefusedError));
    }

    void googleFailuresAsToasts_data()
    {
        // The number picks the branch in googleFailuresAsToasts() that prepares the failure.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("state mismatch") << 0 << "Security check failed. Please try signing in again.";
        QTest::newRow("no client id, back end down") << 1 << "Google sign-in is not available right now.";
        QTest::newRow("short code") << 2 << "Google sign-in failed. Please try again.";
    }

    void googleFailuresAsToasts()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        if (kind == 0)
            _browser->rewrite = [](const QUrl& auth) {
                // The code is 30 characters long, so it is not refused for being short, and only
                // the wrong state can stop the sign-in.
                return test::redirectWith(auth, "/?code=" + QString(30, 'c') + "&state=wrong");
            };
        if (kind == 1) {
            // A port that was free a moment ago: nothing answers there.
            QTcpServer probe;
            // Port 0 lets the system choose a free port. The probe closes at the end of this
            // block, so later connections to that port find no listener.
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            AppConfig::instance().serverUrl = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        }
        if (kind == 2)
            _browser->rewrite = [](const QUrl& auth) {
                // Sends back the right state taken from the request, so the check of the state
                // passes and the short code is what fails.
                return test::redirectWith(auth, "/?code=short&state=" + test::queryParam(auth, "state"));
            };
        LoginScreen* screen = openScreen();
        click(screen, "googleButton");
        QTRY_COMPARE(toastText(), message);
        QVERIFY(!screen->isBusy());
        QVERIFY(!screen->isWaitingForGoogle());
        QVERIFY(!AuthSession::instance().isLoggedIn());
    }

    void errorToastLeavesTheFormInSight_data()
    {
        // The last column says whether the toast must stay clear of the whole card or, in low
        // windows, only of the primary button.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("roomUnderTheForm");
        // Typed as the email, although it has no @ sign.
        const QString longMessage = QStringLiteral("no-at-sign.example.com");
        // The window's area under its title bar: the default window on a 1280x800 screen,
        // and a window filling an 800x600 screen.
        QTest::newRow("1280x800 screen, sign-up") << QSize(1040, 640) << true << longMessage << true;
        QTest::newRow("1280x800 screen, sign-in") << QSize(1040, 640) << false << "" << true;
        QTest::newRow("800x600 screen, sign-up") << QSize(800, 560) << true << "" << false;
        QTest::newRow("800x600 screen, sign-in") << QSize(800, 560) << false << longMessage << false;
        QTest::newRow("default window, sign-up") << QSize(1040, 648) << true << "" << true;
        QTest::newRow("default window, sign-in") << QSize(1040, 648) << false << longMessage << true;
        QTest::newRow("smallest window, sign-up") << QSize(880, 568) << true << longMessage << false;
        QTest::newRow("smallest window, sign-in") << QSize(880, 568) << false << "" << false;
        QTest::newRow("tall window") << QSize(1040, 1000) << true << "" << true;
    }

    void errorToastLeavesTheFormInSight()
    {
        QFETCH(QSize, size);
        QFETCH(bool, signUp);
        QFETCH(QString, email);
        // The sizes measured below depend on fonts and styles, so the theme is applied before the
        // screen is built.
        HalvexTheme::dark().apply(*qApp);
        LoginScreen* screen = openScreen();
        _window->resize(size);
        screen->resize(size);
        if (screen->isSignUpMode() != signUp)
            click(screen, "modeSwitch");
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        type(screen, "emailField", email);
        // The password is left empty, so the form refuses at once and the toast can be fetched
        // without waiting.
        click(screen, "primaryButton");
        AppToast* toast = currentToast();
        QVERIFY(toast);
        QVERIFY(toast->isError());
        QFETCH(bool, roomUnderTheForm);
        // Where the window has the room the form is the whole card, otherwise its fields
        // and its button.
        auto* card = child<QWidget>(screen, "loginCard");
        QWidget* kept = roomUnderTheForm ? card : child<QWidget>(screen, "primaryButton");
        // Moved into the coordinates of the toast's parent, since rectangles can be compared only
        // in the same system.
        const QRect form(kept->mapTo(toast->parentWidget(), QPoint(0, 0)), kept->size());
        // Read right after the click, with no wait for the toast to finish coming in.
        const QRect box = toast->placement();
        QVERIFY2(!box.intersects(form),
                 qPrintable(QStringLiteral("toast %1,%2 %3x%4 over the form %5,%6 %7x%8")
                                .arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())
                                .arg(form.x()).arg(form.y()).arg(form.width()).arg(form.height())));
        QVERIFY(toast->parentWidget()->rect().contains(box));
        // At the bottom centre, as wide as the message needs up to 460: one or two lines.
        const QWidget* overlay = toast->parentWidget();
        // One pixel of tolerance covers whole-number rounding. A box 460 wide centred in 1040
        // starts at 290 and ends at 749, so its centre is 519 while half the width is 520.
        QVERIFY2(qAbs(box.center().x() - overlay->width() / 2) <= 1, qPrintable(QString::number(box.center().x())));
        QVERIFY(box.width() <= 460);
        QVERIFY2(box.height() < 60, qPrintable(QStringLiteral("%1 high").arg(box.height())));
        // In an overlay 640 high the last row of the toast must be at 580 or lower, which keeps it
        // near the bottom edge.
        QVERIFY(box.bottom() >= overlay->height() - 60);
        // Size and mode go into the name, as in login-toast-1040x640-signup, so the rows do not
        // overwrite each other's pictures.
        snap(QStringLiteral("login-toast-%1x%2-%3").arg(size.width()).arg(size.height()).arg(signUp ? "signup" : "signin"));
    }

    void logoIsCentredOnTheCard()
    {
        LoginScreen* screen = openScreen();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        auto* logo = child<QLabel>(screen, "logo");
        auto* card = child<QWidget>(screen, "loginCard");
        const QPixmap pixmap = logo->pixmap();
        QVERIFY(!pixmap.isNull());
        // What is drawn of the image fills the pixmap: no transparent margin shifts it.
        QCOMPARE(trimTransparentMargins(pixmap.toImage()).size(), pixmap.toImage().size());
        // Converts from device pixels to the units of the widgets, as on a scaled screen the
        // pixmap has more pixels than the space it takes.
        const QSize shown = pixmap.deviceIndependentSize().toSize();
        // Adds the label's left edge in the card, the gap beside the pixmap and half the pixmap. A
        // label 300 wide at 50 with a pixmap 120 wide gives 50 + 90 + 60 = 200, the middle of a
        // card 400 wide.
        const int drawnCentre = logo->mapTo(card, QPoint(0, 0)).x() + (logo->width() - shown.width()) / 2 + shown.width() / 2;
        QVERIFY2(qAbs(drawnCentre - card->width() / 2) <= 1, qPrintable(QString::number(drawnCentre - card->width() / 2)));
    }

    void trimmingTransparentMargins()
    {
        QImage image(40, 20, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        image.setPixel(5, 3, qRgba(255, 0, 0, 255));
        // Alpha 10 is almost invisible but still counts as drawn, so this pixel sets the right and
        // bottom edges.
        image.setPixel(14, 9, qRgba(0, 0, 255, 10));
        // Columns 5 to 14 make 10 and rows 3 to 9 make 7, with both ends counted.
        QCOMPARE(trimTransparentMargins(image).size(), QSize(10, 7));
        QImage empty(8, 8, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        // An image with nothing drawn keeps its size instead of shrinking to an empty one.
        QCOMPARE(trimTransparentMargins(empty).size(), QSize(8, 8));
    }

    void googleErrorMessages_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message"); // "-" for none
        const QString again = QStringLiteral("Google sign-in failed. Please try again.");
        // This text and "Sign-in cancelled" are the two that give no message, because the user
        // ended the sign-in. The capitalised row below them is not recognised and gets the general
        // text.
        QTest::newRow("cancelled") << "cancelled" << "-";
        QTest::newRow("declined") << "Sign-in cancelled" << "-";
        QTest::newRow("Cancelled is case-sensitive") << "Cancelled" << again;
        QTest::newRow("not completed") << "not_completed"
                                       << "Sign-in was not completed in the browser. Try again, or use your email and password.";
        QTest::newRow("timeout exception") << "TimeoutException after 120s"
                                           << "Sign-in was not completed in the browser. Try again, or use your email and password.";
        QTest::newRow("not configured") << "Google sign-in is not configured" << "Google sign-in is not available right now.";
        QTest::newRow("no browser") << "Could not open the browser" << "Could not open your browser for Google sign-in.";
        // Both security errors lead to the same short message, and the technical detail is left
        // out of it.
        QTest::newRow("state mismatch")
            << "Security check failed: state mismatch (CSRF blocked). Please try signing in again."
            << "Security check failed. Please try signing in again.";
        QTest::newRow("missing state") << "Security check failed: missing state parameter. Sign-in blocked."
                                       << "Security check failed. Please try signing in again.";
        QTest::newRow("exchange") << "Token exchange failed" << "Google sign-in couldn't be completed. Please try again.";
        QTest::newRow("short code") << "Invalid authorization code format" << again;
        // An empty error is still a failure and gets the general message, as the short code above
        // does.
        QTest::newRow("empty") << "" << again;
    }

    void googleErrorMessages()
    {
        QFETCH(QString, error);
        QFETCH(QString, message);
        const auto mapped = LoginScreen::_googleError(error);
        // No message is turned into "-", the mark used in the table, so that both outcomes can be
        // compared as strings.
        QCOMPARE(mapped.value_or(QStringLiteral("-")), message);
        // A failure without any error text gets the general message. An empty input must not be
        // taken for a cancelled sign-in, whose result is the empty one.
        QCOMPARE(LoginScreen::_googleError(std::nullopt), std::optional<QString>(QStringLiteral("Google sign-in failed. Please try again.")));
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc file
// is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
