// The keyboard and the screen reader, with the real pieces behind the views
// (halvex-devserver as a process, the SoftHSM2 token, a linked host asking on the
// channel): every control a user can Tab to has a name an assistive technology
// announces; Tab goes down the sign request dialog as it reads; the eye toggles of the
// PIN and the password take the focus and say what they do; Escape closes the profile
// menu and gives the focus back.
#include "sign_dialog_rig.h"

#include "features/about/about_page.h"
#include "features/auth/login_screen.h"
#include "features/onboarding/getting_started.h"
#include "features/profile/profile_screen.h"
#include "features/settings/settings_page.h"
#include "features/shell/profile_menu.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

using namespace halvex;

namespace {

using halvex::test::hashHexOf;

QString describe(const QWidget* w)
{
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// What an assistive technology is told the widget is called.
QString accessibleName(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name).trimmed() : QString();
}

// The controls under `root` that have no name to announce: every one the keyboard
// reaches, and every shown button (an icon a field draws is one, unless it is hidden from
// the bus as a decoration).
QStringList unnamedControls(QWidget* root)
{
    QStringList unnamed;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root))
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        if (!a || a->state().invisible)
            continue;
        if (!(w->focusPolicy() & Qt::TabFocus) && !qobject_cast<QAbstractButton*>(w))
            continue;
        if (accessibleName(w).isEmpty())
            unnamed << describe(w);
    }
    return unnamed;
}

// The labels under `root` that the bus reads otherwise than they show: a fixed name over a
// changing text. A label cut short with an ellipsis reads its whole text; one that the
// keyboard reaches is a control, named for what it does.
QStringList hiddenTexts(QWidget* root)
{
    QStringList hidden;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // A label the keyboard reaches acts as a control and is named for what it does.
        if (!label->isVisibleTo(root) || label->text().isEmpty() || (label->focusPolicy() & Qt::TabFocus))
            continue;
        QString shown = label->text();
        if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(shown))) {
            QTextDocument document;
            document.setHtml(shown);
            shown = document.toPlainText();
        }
        // Direction marks around outside text and the break points of long numbers are not read.
        const auto unread = [](QString text) {
            for (const QChar c : {QChar(0x2066), QChar(0x2067), QChar(0x2068), QChar(0x2069), QChar(0x200B)})
                text.remove(c);
            return text.trimmed();
        };
        shown = unread(shown);
        const QString name = unread(accessibleName(label));
        const bool elided = shown.endsWith(QChar(0x2026)) && name.startsWith(shown.chopped(1));
        if (name != shown && !elided)
            hidden << QStringLiteral("%1 shows \"%2\", read as \"%3\"").arg(describe(label), shown, name);
    }
    return hidden;
}

QWidget* focused() { return QApplication::focusWidget(); }

} // namespace

class TestKeyboardNames : public QObject {
    Q_OBJECT
    halvex::test::SignDialogRig _rig;

    QPointer<_SignRequestDialog> openDialog(const QString& session)
    {
        _rig.rawHost().send({{QStringLiteral("type"), QStringLiteral("sign_request")},
                             {QStringLiteral("sessionId"), session},
                             {QStringLiteral("certId"), _rig.certId()},
                             {QStringLiteral("hash"), hashHexOf(session.toUtf8())},
                             {QStringLiteral("appName"), QStringLiteral("Scan Station")},
                             {QStringLiteral("docAvailable"), true}});
        QPointer<_SignRequestDialog> found;
        QTest::qWaitFor([&] {
            _SignRequestDialog* d = _rig.dialog();
            if (d && d->request().sessionId == session && d->isVisible())
                found = d;
            return !found.isNull();
        }, 15000);
        return found;
    }

    void closeDialog(_SignRequestDialog* d, const QString& session)
    {
        auto* reject = d->findChild<QPushButton*>(QStringLiteral("rejectButton"));
        QVERIFY(reject);
        QTest::mouseClick(reject, Qt::LeftButton);
        QVERIFY(_rig.rawHost().waitFor(QStringLiteral("sign_result"), session, 15000).has_value());
        QTRY_VERIFY_WITH_TIMEOUT(!_rig.dialog(), 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        _rig.shell()->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_rig.shell()->window()));
    }

    // Each view a user meets, walked widget by widget.
    void everyControlNamed()
    {
        QWidget* window = _rig.shell()->window();
        QStringList unnamed = unnamedControls(window) + hiddenTexts(window);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("home shell: ") + unnamed.join(QStringLiteral(", "))));

        _rig.shell()->setMenuOpen(true);
        unnamed = unnamedControls(window);
        _rig.shell()->setMenuOpen(false);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("profile menu: ") + unnamed.join(QStringLiteral(", "))));

        const QString session = QStringLiteral("names-dialog");
        QPointer<_SignRequestDialog> d = openDialog(session);
        QVERIFY(d);
        unnamed = unnamedControls(d) + hiddenTexts(d);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("sign dialog: ") + unnamed.join(QStringLiteral(", "))));
        // While the document is fetched (this host never sends it), "View" shows a
        // spinner and a word in place of its text: the button is read by that word.
        auto* view = d->findChild<QPushButton*>(QStringLiteral("viewButton"));
        QVERIFY(view);
        QTest::mouseClick(view, Qt::LeftButton);
        const auto fetching = [&d]() -> QPushButton* {
            for (QPushButton* b : d->findChildren<QPushButton*>(QStringLiteral("viewButton")))
                if (b->isVisibleTo(d) && b->findChild<QLabel*>(QStringLiteral("workingText")))
                    return b;
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(fetching(), 5000);
        unnamed = unnamedControls(d) + hiddenTexts(d);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("sign dialog, fetching: ") + unnamed.join(QStringLiteral(", "))));
        QCOMPARE(accessibleName(fetching()), QStringLiteral("Fetching…"));
        closeDialog(d, session);

        // The pages, each in a window of its own.
        const auto page = [](QWidget* w, const char* what) {
            std::unique_ptr<QWidget> owner(w);
            w->resize(960, 680);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w));
            QTest::qWait(100);
            const QStringList missing = unnamedControls(w) + hiddenTexts(w);
            QVERIFY2(missing.isEmpty(), qPrintable(QString::fromLatin1(what) + QStringLiteral(": ") + missing.join(QStringLiteral(", "))));
        };
        page(new LoginScreen, "sign-in screen");
        page(new ProfileScreen, "profile page");
        page(new AboutPage, "about page");
        page(new SettingsPage, "settings page");

        auto* guide = new GettingStarted(window, [](int) {}, false);
        guide->open();
        QTest::qWait(100);
        unnamed = unnamedControls(guide) + hiddenTexts(guide);
        guide->closeLayer(0);
        guide->deleteLater();
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("guide: ") + unnamed.join(QStringLiteral(", "))));
    }

    // Tab from the top of the sign dialog: View (the document notice), the PIN, its eye,
    // Reject, Approve; the eye says what it does and Space or Enter press it.
    void signDialogTabOrder()
    {
        const QString session = QStringLiteral("tab-order");
        QWidget* window = _rig.shell()->window();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QPointer<_SignRequestDialog> d = openDialog(session);
        QVERIFY(d);
        QLineEdit* pin = d->pinField();
        QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(pin), 5000);
        QCOMPARE(accessibleName(pin), QStringLiteral("PIN"));

        QTest::keyClick(focused(), Qt::Key_Backtab);
        QCOMPARE(focused()->objectName(), QStringLiteral("viewButton"));
        const QStringList order{QStringLiteral("pinField"), QStringLiteral("showPinActionButton"),
                                QStringLiteral("rejectButton"), QStringLiteral("approveButton")};
        for (const QString& next : order) {
            QTest::keyClick(focused(), Qt::Key_Tab);
            QCOMPARE(focused()->objectName(), next);
        }

        // Back to the eye.
        QTest::keyClick(focused(), Qt::Key_Backtab);
        QTest::keyClick(focused(), Qt::Key_Backtab);
        QWidget* eye = focused();
        QCOMPARE(eye->objectName(), QStringLiteral("showPinActionButton"));
        QCOMPARE(accessibleName(eye), QStringLiteral("Show PIN"));
        QTest::keyClick(eye, Qt::Key_Space);
        QCOMPARE(pin->echoMode(), QLineEdit::Normal);
        QCOMPARE(accessibleName(eye), QStringLiteral("Hide PIN"));
        QTest::keyClick(eye, Qt::Key_Return);
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        QCOMPARE(accessibleName(eye), QStringLiteral("Show PIN"));
        // Enter on the eye did not approve.
        QVERIFY(d && d->isOpen());
        closeDialog(d, session);
    }

    // The sign-in screen: e-mail, password, then the eye, named for what it does.
    void signInPasswordToggle()
    {
        auto screen = std::make_unique<LoginScreen>();
        screen->resize(960, 680);
        screen->show();
        screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(screen.get()));
        auto* email = screen->findChild<QLineEdit*>(QStringLiteral("emailField"));
        auto* password = screen->findChild<QLineEdit*>(QStringLiteral("passwordField"));
        QVERIFY(email && password);
        QCOMPARE(accessibleName(email), QStringLiteral("Email"));
        QCOMPARE(accessibleName(password), QStringLiteral("Password"));
        email->setFocus(Qt::TabFocusReason);
        QTest::keyClick(email, Qt::Key_Tab);
        QCOMPARE(focused(), static_cast<QWidget*>(password));
        QTest::keyClick(password, Qt::Key_Tab);
        QWidget* eye = focused();
        QVERIFY(eye && eye->parentWidget() == password);
        QCOMPARE(accessibleName(eye), QStringLiteral("Show password"));
        QTest::keyClick(eye, Qt::Key_Space);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QCOMPARE(accessibleName(eye), QStringLiteral("Hide password"));
    }

    // The result of "Check again" is read as it shows, each new one with it (a fixed name
    // over it would have the screen reader say "Check result").
    void checkResultReadAsShown()
    {
        auto page = std::make_unique<SettingsPage>();
        page->resize(960, 680);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* result = page->findChild<QLabel*>(QStringLiteral("checkResult"));
        auto* check = page->findChild<QPushButton*>(QStringLiteral("checkAgain"));
        QVERIFY(result && check);
        QTRY_VERIFY_WITH_TIMEOUT(check->isEnabled() && !result->text().isEmpty(), 20000);
        QCOMPARE(accessibleName(result), result->text());
        QTest::mouseClick(check, Qt::LeftButton);
        QCOMPARE(accessibleName(result), QStringLiteral("Checking…"));
        QTRY_VERIFY_WITH_TIMEOUT(check->isEnabled(), 20000);
        QVERIFY2(result->text().startsWith(QStringLiteral("Found")), qPrintable(result->text()));
        QCOMPARE(accessibleName(result), result->text());
    }

    // Escape closes the profile menu and the focus goes back to the profile button.
    void profileMenuEscape()
    {
        QWidget* window = _rig.shell()->window();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto* button = _rig.shell()->findChild<ProfileButton*>(QStringLiteral("profileButton"));
        QVERIFY(button);
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        QTRY_VERIFY(_rig.shell()->menuOpen());
        auto* layer = _rig.shell()->findChild<ProfileMenuLayer*>();
        QVERIFY(layer);
        QTRY_VERIFY(focused() && layer->isAncestorOf(focused()));
        QTest::keyClick(focused(), Qt::Key_Escape);
        QTRY_VERIFY(!_rig.shell()->menuOpen());
        QTRY_COMPARE(focused(), static_cast<QWidget*>(button));
    }
};

QTEST_MAIN(TestKeyboardNames)
#include "tst_keyboard_names.moc"
