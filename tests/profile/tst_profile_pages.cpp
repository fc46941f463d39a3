// The profile screen and the about page through the real widgets, against
// halvex-devserver run as a process: opening them from the profile menu, editing and
// saving the phone number, the password reset in the window's modal layer, the avatar
// picker and its choice kept across a restart, and the about page's rows.

#include "auth_test_support.h"
#include "features/about/about_page.h"
#include "features/auth/auth_dialogs.h"
#include "features/profile/profile_hooks.h"
#include "features/profile/profile_screen.h"
#include "features/shell/home_shell.h"
#include "features/shell/page_stack.h"
#include "features/shell/shell_hooks.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "support/form_input.h"
#include "support/test_env.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/modal_layer.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

using namespace halvex;

namespace {

using halvex::test::child;
using halvex::test::click;
using halvex::test::type;

// signIn() registers accounts with this password, and the reset test later expects a login with it
// to be refused.
const QString kPassword = QStringLiteral("correct horse 1");

// Gives an empty string when no toast is up, so a test can compare with QString() to check that
// nothing was said.
QString toastText()
{
    AppToast* toast = currentToast();
    return toast ? toast->message() : QString();
}

// False both for a toast that is not an error and for no toast at all, so the callers also compare
// toastText() to know that a toast was there.
bool toastIsError()
{
    return currentToast() && currentToast()->isError();
}

// A label that is not found gives "<missing name>" in place of a null dereference, so the failed
// comparison names the widget that was looked for.
QString labelText(QWidget* parent, const char* name)
{
    auto* l = child<QLabel>(parent, name);
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// The about page's rows as "label=value".
QStringList rowsOf(QWidget* page)
{
    QStringList rows;
    // The rows come in the order of the child tree, and the callers compare the lists in order.
    // Both labels are dereferenced unchecked, so a row must hold an aboutRowLabel and an
    // aboutRowValue.
    for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("aboutRow")))
        rows << row->findChild<QLabel*>(QStringLiteral("aboutRowLabel"))->text() + QLatin1Char('=')
                    + row->findChild<QLabel*>(QStringLiteral("aboutRowValue"))->text();
    return rows;
}

} // namespace

// Drives the profile and about pages through a real HomeShell window. One server process serves
// the whole run, while init() and cleanup() renew the environment, the window, the stored secrets
// and the shell hooks around each test and each data row. A typical test signs in, opens a page
// from the menu, acts on its widgets and then looks at the page, the toast and the ProfileState
// and AuthSession singletons. Signing in has to come before opening the profile, whose labels are
// compared with the adopted account.
class TestProfilePages : public QObject {
    Q_OBJECT

    test::DevServerProcess _server;
    std::unique_ptr<test::TestEnv> _env;
    // Owns the shell and, through the widget tree, the pages, sheets and dialogs that the helpers
    // look up in it.
    std::unique_ptr<QWidget> _window;
    // Counts up with each sign-up. The server outlives the single tests, so a fixed address would
    // be registered twice.
    int _serial = 0;
    QString _email;

    // With HALVEX_SCREENS_DIR set, a picture of the window for a look by eye.
    void snap(const QString& name)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        // Without the variable this returns before the wait below, so normal runs do not pay for
        // it.
        if (dir.isEmpty() || !_window)
            return;
        QTest::qWait(250); // toasts and spinners settle
        // save() does not create the directory and its result is not looked at, so a missing
        // directory yields no picture and no failed test.
        _window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // A signed-in account that the profile has adopted, as after a sign-in.
    void signIn(const QString& name = QStringLiteral("aNNa   maria LOPEZ"))
    {
        _email = QStringLiteral("profile%1@example.com").arg(++_serial);
        const QString error = _server.signUp(name, _email, kPassword);
        // On failure QVERIFY2 returns from this helper only: adopt() is skipped, the failure is
        // recorded and the calling test runs on.
        QVERIFY2(error.isEmpty(), qPrintable(error));
        adopt();
    }

    // Hands the session's account to ProfileState and blocks until that is finished, so a page
    // opened afterwards finds the account in place. A session without a user id is adopted as id
    // 0.
    static void adopt()
    {
        auto& session = AuthSession::instance();
        QCoro::waitFor(ProfileState::instance().adoptAccount(session.userId().value_or(0), session.name(), session.email(),
                                                             session.avatar()));
    }

    // The application starting again: the stored session and profile read back.
    static void restart()
    {
        // The process stays the same; the two singletons are reset and then loaded. The session
        // goes first because adopt() at the end reads the account from it. An open window is left
        // alone, so a test opens a new one afterwards.
        auto& session = AuthSession::instance();
        session.resetForTests();
        QCoro::waitFor(session.load());
        ProfileState::instance().resetForTests();
        ProfileState::instance().load();
        // No login is made here, so this holds only if load() brought the stored session back.
        QVERIFY(session.isLoggedIn());
        adopt();
    }

    // A window with the home shell; the profile menu item `key` opened.
    QWidget* openFromMenu(const char* item, QSize size = {1040, 680})
    {
        // Assigning the new window deletes the previous one with all its children. Pointers to
        // screens, inputs or sheets from an earlier call dangle from here on and must be looked up
        // again.
        _window = std::make_unique<QWidget>();
        _window->resize(size);
        auto* shell = new HomeShell(_window.get());
        // No layout is set on the window, so the shell is given its size by hand.
        shell->resize(_window->size());
        _window->show();
        QApplication::setActiveWindow(_window.get());
        // Focus and key events need an active window; the tests that read
        // QApplication::focusWidget() depend on it. If activation times out the caller gets null.
        if (!QTest::qWaitForWindowActive(_window.get()))
            return nullptr;
        // The menu is opened before its button is clicked, so that the click lands on a visible
        // item.
        shell->setMenuOpen(true);
        auto* button = shell->menuLayer()->findChild<QPushButton*>(QLatin1String(item));
        if (!button)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        // Read directly after the click with no wait, so the menu item has to put its page on the
        // stack while the click is being handled.
        return shell->pages()->currentWidget();
    }

    ProfileScreen* openProfile(QSize size = {1040, 680})
    {
        // The cast gives null when the menu item was not found or when another kind of page is on
        // top.
        return qobject_cast<ProfileScreen*>(openFromMenu("menuProfile", size));
    }

    AvatarSheet* openSheet(ProfileScreen* screen)
    {
        QTest::mouseClick(child<QAbstractButton>(screen, "profileAvatar"), Qt::LeftButton);
        AvatarSheet* sheet = nullptr;
        // The lambda stores what it finds in the outer variable at each poll, so the sheet is
        // known when the wait ends. It is searched from the window, not from the screen. After
        // five seconds without success the result is null or a sheet that is not open.
        QTest::qWaitFor([&] { return (sheet = _window->findChild<AvatarSheet*>()) && sheet->isOpen(); }, 5000);
        return sheet;
    }

private Q_SLOTS:
    // Runs once before all tests. The theme and the server process are shared by them, and start()
    // reports a problem as a non-empty text.
    void initTestCase()
    {
        HalvexTheme::dark().apply(*qApp);
        const QString error = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN), {QStringLiteral("--login-slowdown-ms"),
                                                                                    QStringLiteral("0")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        test::startSignedOut(_server.url());
        // The hooks are cleared before the profile's own are installed, so nothing registered for
        // an earlier test is left beside them.
        ShellHooks::reset();
        installProfileHooks(ShellHooks::instance());
    }

    // Qt Test calls this after failed tests and after each data row too. The window goes before
    // the secrets and hooks are cleared, so its widgets are gone by the time those change.
    void cleanup()
    {
        dismissToast();
        _window.reset();
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        ShellHooks::reset();
    }

    void profileShowsTheAccountAndBacksOut()
    {
        signIn();
        ProfileScreen* screen = openProfile();
        QVERIFY(screen);
        QCOMPARE(labelText(screen, "pageTitle"), QStringLiteral("Profile Information"));
        // The account was registered as "aNNa   maria LOPEZ": runs of spaces shrink to one and
        // each word gets one leading capital.
        QCOMPARE(labelText(screen, "profileName"), QStringLiteral("Anna Maria Lopez"));
        QCOMPARE(labelText(screen, "profileEmail"), _email);
        QCOMPARE(labelText(screen, "nameValue"), QStringLiteral("Anna Maria Lopez"));
        QCOMPARE(labelText(screen, "emailValue"), _email);
        QCOMPARE(labelText(screen, "phoneValue"), QStringLiteral("—"));
        QCOMPARE(child<QPushButton>(screen, "editSaveButton")->text(), QStringLiteral("Edit Profile"));
        // The input already exists outside editing, but hidden; the value label stands in its
        // place.
        QVERIFY(!child<QLineEdit>(screen, "nameInput")->isVisible());

        // An account without an email says so.
        QCoro::waitFor(ProfileState::instance().adoptAccount(ProfileState::instance().userId(), QStringLiteral("Anna"),
                                                             QString(), QString()));
        // The page is not opened again, so its labels have to follow the change in ProfileState.
        // The header spells the missing address out, while the field row shows a dash.
        QCOMPARE(labelText(screen, "profileEmail"), QStringLiteral("No email set"));
        QCOMPARE(labelText(screen, "emailValue"), QStringLiteral("—"));

        auto* pages = PageStack::of(screen);
        // Two pages deep: the profile and the one it was opened over, which "Back" returns to.
        QCOMPARE(pages->depth(), 2);
        click(screen, "pageBack");
        QCOMPARE(pages->depth(), 1);
    }

    void fieldsSideBySideOnlyWhenTheCardIsWide_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("default window") << QSize(1040, 680) << true;
        QTest::newRow("narrow window") << QSize(460, 680) << false;
    }

    void fieldsSideBySideOnlyWhenTheCardIsWide()
    {
        QFETCH(QSize, window);
        QFETCH(bool, sideBySide);
        signIn();
        ProfileScreen* screen = openProfile(window);
        QVERIFY(screen);
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        auto* name = child<QLabel>(screen, "nameValue");
        auto* email = child<QLabel>(screen, "emailValue");
        QTRY_VERIFY(name->isVisible());
        // Both positions are mapped to the screen's coordinates, since a plain y() would be
        // relative to each label's own parent.
        auto sameRow = [&] { return name->mapTo(screen, QPoint(0, 0)).y() == email->mapTo(screen, QPoint(0, 0)).y(); };
        QTRY_COMPARE(sameRow(), sideBySide);
        snap(QStringLiteral("profile-%1x%2").arg(window.width()).arg(window.height()));
        click(screen, "editSaveButton");
        snap(QStringLiteral("profile-editing-%1x%2").arg(window.width()).arg(window.height()));
        if (sideBySide) {
            // (card − 24) / 2 each.
            const int card = child<QWidget>(screen, "personalInfoCard")->contentsRect().width() - 40;
            // The name label's grandparent is the column being measured, here already in edit
            // mode. With 680 inside the card, card is 640 and a column should be (640 − 24) / 2 =
            // 308 wide; two pixels either way are accepted for rounding.
            QVERIFY2(qAbs(name->parentWidget()->parentWidget()->width() - (card - 24) / 2) <= 2,
                     qPrintable(QString::number(name->parentWidget()->parentWidget()->width())));
        }
    }

    void savingChecksThePhoneNumber_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("inField");  // what the filters leave of it
        QTest::addColumn<QString>("message");  // "" when it is saved
        QTest::newRow("seven digits") << "+9198765" << "+9198765" << "";
        // The plus does not count as a digit: "+919876" has six and is refused, "+9198765" has
        // seven and passes.
        QTest::newRow("six digits") << "+919876" << "+919876" << "That number looks too short.";
        QTest::newRow("letters and spaces are not taken") << "+91 98a76-54321" << "+91987654321" << "";
        QTest::newRow("a plus inside is dropped") << "+91+9876+54321" << "+91987654321" << "";
        // The filters let a number without a plus through; it is saving that refuses it.
        QTest::newRow("no country code") << "919876543" << "919876543"
                                         << "Start with + and the country code, e.g. +91 for India.";
        QTest::newRow("only the plus") << "+" << "+" << "Enter the number after the country code.";
        // The field stops after the plus and fifteen digits, so the sixteenth, the final 6, never
        // gets in and the rest is saved.
        QTest::newRow("sixteen digits") << "+1234567890123456" << "+123456789012345" << "";
        QTest::newRow("empty is fine") << "" << "" << "";
    }

    void savingChecksThePhoneNumber()
    {
        QFETCH(QString, typed);
        QFETCH(QString, inField);
        QFETCH(QString, message);
        signIn();
        ProfileScreen* screen = openProfile();
        QVERIFY(screen);
        click(screen, "editSaveButton");
        QVERIFY(screen->isEditing());
        QCOMPARE(child<QPushButton>(screen, "editSaveButton")->text(), QStringLiteral("Save"));
        auto* phone = child<QLineEdit>(screen, "phoneInput");
        QVERIFY(phone->isVisible());
        QCOMPARE(phone->placeholderText(), QStringLiteral("+919876543210"));
        // Typed with stray spaces and odd case on purpose; after a save the header must read "Anna
        // Lopez".
        type(screen, "nameInput", QStringLiteral("  anna  LOPEZ "));
        type(screen, "phoneInput", typed);
        // Compared before saving, so this covers what the input filters do while typing, apart
        // from the check made on save.
        QCOMPARE(phone->text(), inField);
        click(screen, "editSaveButton");

        // The key carries the user id, which keeps the numbers of different accounts apart in the
        // same preferences.
        const QString key = QStringLiteral("profile_phone_%1").arg(ProfileState::instance().userId());
        if (!message.isEmpty()) {
            // Compared without waiting: a refusal has to show its toast while the click is
            // handled. The page then stays in edit mode, and neither the preferences nor
            // ProfileState may hold the number.
            QCOMPARE(toastText(), message);
            if (message.contains(QLatin1String("too short")))
                snap(QStringLiteral("profile-phone-refused"));
            QVERIFY(toastIsError());
            QVERIFY(screen->isEditing());
            QVERIFY(!platform::Preferences::instance().contains(key));
            QCOMPARE(ProfileState::instance().phone(), QString());
            return;
        }
        // A successful save may finish later than the click, so the end of editing is waited for
        // before the toast and the stored values are read.
        QTRY_VERIFY(!screen->isEditing());
        QCOMPARE(toastText(), QStringLiteral("Profile updated"));
        if (typed == QLatin1String("+9198765"))
            snap(QStringLiteral("profile-saved"));
        QVERIFY(!toastIsError());
        QCOMPARE(ProfileState::instance().phone(), inField);
        QCOMPARE(platform::Preferences::instance().string(key).value_or(QStringLiteral("<none>")), inField);
        QCOMPARE(labelText(screen, "phoneValue"), inField.isEmpty() ? QStringLiteral("—") : inField);
        QCOMPARE(labelText(screen, "profileName"), QStringLiteral("Anna Lopez"));
        QVERIFY(!phone->isVisible());

        // The page opened again shows the stored number in its input.
        screen = openProfile();
        // Looked up anew because openProfile() replaced the window; the phone pointer from above
        // belongs to the deleted one.
        QCOMPARE(child<QLineEdit>(screen, "phoneInput")->text(), inField);
    }

    void enterInTheInputsSaves()
    {
        signIn();
        ProfileScreen* screen = openProfile();
        click(screen, "editSaveButton");
        type(screen, "phoneInput", QStringLiteral("+4930123456"));
        // No button is clicked here: Return in the phone input alone must save and leave edit
        // mode.
        QTest::keyClick(child<QLineEdit>(screen, "phoneInput"), Qt::Key_Return);
        QTRY_VERIFY(!screen->isEditing());
        QCOMPARE(ProfileState::instance().phone(), QStringLiteral("+4930123456"));
    }

    void passwordResetFromTheProfile()
    {
        signIn();
        ProfileScreen* screen = openProfile();
        click(screen, "resetPasswordButton");
        ForgotPasswordDialog* dialog = nullptr;
        // The dialog may appear some time after the click, so the lambda looks for it again at
        // each poll until it is open.
        QVERIFY(QTest::qWaitFor([&] { return (dialog = _window->findChild<ForgotPasswordDialog*>()) && dialog->isOpen(); },
                                5000));
        // In the window's modal layer, with the account's address locked.
        QVERIFY(!dialog->isWindow());
        QCOMPARE(ModalLayer::topIn(_window.get()), dialog);
        auto* email = child<QLineEdit>(dialog, "emailField");
        QVERIFY(email->isReadOnly());
        QCOMPARE(email->text(), _email);
        snap(QStringLiteral("profile-reset-dialog"));

        // Enter on the focused "Send code" sends it.
        QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>(dialog, "primaryButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // Step 1 asks for the code and step 2 for the new password. Each change follows a server
        // reply, hence the waiting comparisons.
        QTRY_COMPARE(dialog->step(), 1);
        QCOMPARE(dialog->confirmedEmail(), _email);
        // The reset code is fetched from the development server for this test's address.
        type(dialog, "codeField", test::devCode(_server.url(), _email, QStringLiteral("reset")));
        click(dialog, "primaryButton");
        // While the call runs, Escape waits like "Cancel" does.
        QVERIFY(dialog->isBusy());
        QVERIFY(!dialog->dismissible());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->isOpen());
        QTRY_COMPARE(dialog->step(), 2);
        QVERIFY(dialog->dismissible());
        type(dialog, "newPasswordField", QStringLiteral("a new passphrase"));
        type(dialog, "confirmPasswordField", QStringLiteral("a new passphrase"));
        // QPointer turns null when the dialog is destroyed, so the wait below is for its deletion
        // and not merely for its closing.
        QPointer<ForgotPasswordDialog> gone(dialog);
        click(dialog, "primaryButton");
        QTRY_VERIFY(!gone);
        QCOMPARE(toastText(), QStringLiteral("Password changed. Use it the next time you sign in."));
        QVERIFY(!toastIsError());

        // The new password is the one that signs in now.
        auto& session = AuthSession::instance();
        // The old password is tried first and must give an error; only then is the new one used,
        // which leaves the session signed in.
        QVERIFY(QCoro::waitFor(session.login(_email, kPassword)).error.has_value());
        QVERIFY(QCoro::waitFor(session.login(_email, QStringLiteral("a new passphrase"))).succeeded());
    }

    void cancelledResetSaysNothing()
    {
        signIn();
        ProfileScreen* screen = openProfile();
        click(screen, "resetPasswordButton");
        ForgotPasswordDialog* dialog = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (dialog = _window->findChild<ForgotPasswordDialog*>()) && dialog->isOpen(); },
                                5000));
        QPointer<ForgotPasswordDialog> gone(dialog);
        // With no call running, Escape closes the dialog, unlike in the busy state of the full
        // reset.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!gone);
        QCOMPARE(toastText(), QString());
        // The focus is back on the button that opened the dialog.
        QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>(screen, "resetPasswordButton"));
    }

    void avatarChoiceKeptAfterARestart()
    {
        signIn(QStringLiteral("Sam Signer"));
        ProfileScreen* screen = openProfile();
        AvatarSheet* sheet = openSheet(screen);
        QVERIFY(sheet);
        QCOMPARE(labelText(sheet, "sheetTitle"), QStringLiteral("Choose Avatar"));
        // Cell 0 holds the initials and cells 1 to 35 the pictures, which makes 36.
        QCOMPARE(sheet->findChildren<AvatarCell*>().size(), 36);
        snap(QStringLiteral("avatar-sheet-none"));
        // Nothing chosen yet: the initials are ringed, and nothing else.
        QVERIFY(sheet->cell(0)->isChosen());
        for (int n = 1; n <= 35; ++n)
            QVERIFY(!sheet->cell(n)->isChosen());
        // From the bottom edge, at most 70 % of the window's height.
        const QRect card = sheet->card()->geometry();
        // QRect::bottom() is top + height − 1, so in a window 680 high a card touching the lower
        // edge has its bottom at 679.
        QVERIFY(card.bottom() >= _window->height() - 1);
        // For a height of 680 the limit is 476, and the card may exceed it by one corner radius.
        QVERIFY(card.height() <= qRound(_window->height() * 0.70) + sheet->options().radius);

        QPointer<AvatarSheet> gone(sheet);
        QTest::mouseClick(sheet->cell(7), Qt::LeftButton);
        QTRY_VERIFY(!gone);
        // A picture is stored as "memo:" and its cell number, and the click on the cell both saves
        // it and closes the sheet.
        QCOMPARE(ProfileState::instance().avatar(), QStringLiteral("memo:7"));

        restart();
        QCOMPARE(ProfileState::instance().avatar(), QStringLiteral("memo:7"));
        screen = openProfile();
        sheet = openSheet(screen);
        // The ring must come from the reloaded choice, as the window and the sheet are both new.
        QVERIFY(sheet->cell(7)->isChosen());
        QVERIFY(!sheet->cell(0)->isChosen());
        snap(QStringLiteral("avatar-sheet-chosen"));

        // Back to the initials: the session's own avatar comes back at the next start.
        gone = sheet;
        QTest::mouseClick(sheet->cell(0), Qt::LeftButton);
        QTRY_VERIFY(!gone);
        // Checked before and after another restart, so that a stored "memo:7" cannot come back.
        QCOMPARE(ProfileState::instance().avatar(), AuthSession::instance().avatar());
        restart();
        QCOMPARE(ProfileState::instance().avatar(), AuthSession::instance().avatar());
    }

    void avatarSheetClosesWithoutAChoice()
    {
        signIn();
        ProfileScreen* screen = openProfile();
        AvatarSheet* sheet = openSheet(screen);
        QPointer<AvatarSheet> gone(sheet);
        // A click on the dimmed window above the sheet.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(sheet->width() / 2, 10));
        QTRY_VERIFY(!gone);
        QCOMPARE(ProfileState::instance().avatar(), QString());
    }

    void aboutRows_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QStringList>("rows"); // "%e" for the account's email
        // Taken from the page's own function so that the rows fit whichever system runs the test;
        // platformIsTheRunningSystem() checks the value itself.
        const QString platform = AboutPage::platformForDisplay();
        QTest::newRow("https") << "https://api.halvex.example" << true
                               << QStringList{"Platform=" + platform, "Server=api.halvex.example", "Account=%e"};
        // The scheme is cut off while port and path stay.
        QTest::newRow("plain http, with a port and path") << "http://127.0.0.1:8780/base" << true
                                                          << QStringList{"Platform=" + platform, "Server=127.0.0.1:8780/base",
                                                                         "Account=%e"};
        QTest::newRow("no email: no account row") << "https://api.halvex.example" << false
                                                  << QStringList{"Platform=" + platform, "Server=api.halvex.example"};
        QTest::newRow("scheme only at the start") << "hTTps://x.example/https://y" << false
                                                  << QStringList{"Platform=" + platform, "Server=hTTps://x.example/https://y"};
    }

    void aboutRows()
    {
        QFETCH(QString, server);
        QFETCH(bool, signedIn);
        QFETCH(QStringList, rows);
        // Signing in comes before the URL is replaced, as the example servers of the rows could
        // not answer it.
        if (signedIn)
            signIn();
        AppConfig::instance().serverUrl = server;
        QWidget* page = openFromMenu("menuAbout", signedIn ? QSize(1040, 680) : QSize(880, 600));
        QVERIFY(qobject_cast<AboutPage*>(page));
        // Rows without an account hold no "%e", so an address left in _email by an earlier row
        // does not matter.
        rows.replaceInStrings(QStringLiteral("%e"), _email);
        // The whole lists are compared, so an unexpected Account row fails as surely as a missing
        // one.
        QCOMPARE(rowsOf(page), rows);
        QCOMPARE(labelText(page, "pageTitle"), QStringLiteral("About"));
        QCOMPARE(labelText(page, "aboutName"), QStringLiteral("Halvex User"));
        QCOMPARE(labelText(page, "aboutDescription"), QStringLiteral("Desktop User App (testing build) — certificate holder"));
        QCOMPARE(labelText(page, "aboutVersion"), QStringLiteral("Version 1.0.2"));
        QCOMPARE(labelText(page, "aboutClosing"),
                 QStringLiteral("PIN-proof remote signing — your USB token stays with you; host PCs sign through an "
                                "end-to-end encrypted relay."));
        QVERIFY(!child<QLabel>(page, "aboutLogo")->pixmap().isNull());
        // The logo gets its whole height (with less it is drawn squeezed).
        auto* logo = child<QLabel>(page, "aboutLogo");
        // The label's height is in logical pixels, so the picture's is converted too: 256 pixels
        // at a device ratio of 2 need a height of 128.
        QVERIFY2(logo->height() >= logo->pixmap().deviceIndependentSize().toSize().height(),
                 qPrintable(QStringLiteral("%1 high for a picture %2 high").arg(logo->height())
                                .arg(logo->pixmap().deviceIndependentSize().toSize().height())));
        QCOMPARE(child<QToolButton>(page, "pageBack")->toolTip(), QStringLiteral("Back"));
        // The row's name goes into the file name with dashes for spaces, as in
        // "about-scheme-only-at-the-start".
        snap(QStringLiteral("about-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        auto* pages = PageStack::of(page);
        click(page, "pageBack");
        QCOMPARE(pages->depth(), 1);
    }

    // The expected name is chosen at compile time; any system other than Windows and macOS is
    // expected to read "Linux".
    void platformIsTheRunningSystem()
    {
#if defined(Q_OS_WIN)
        QCOMPARE(AboutPage::platformForDisplay(), QStringLiteral("Windows"));
#elif defined(Q_OS_MACOS)
        QCOMPARE(AboutPage::platformForDisplay(), QStringLiteral("macOS"));
#else
        QCOMPARE(AboutPage::platformForDisplay(), QStringLiteral("Linux"));
#endif
    }
};

// Supplies main() with the application object the widgets need. The .moc file is included below
// because a class with Q_OBJECT is defined in this .cpp.
QTEST_MAIN(TestProfilePages)
#include "tst_profile_pages.moc"
