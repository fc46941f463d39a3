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
#include "features/shell/profile_menu.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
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

// The controls under `root` that the keyboard reaches but that have no name to announce.
QStringList unnamedControls(QWidget* root)
{
    QStringList unnamed;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (accessibleName(w).isEmpty())
            unnamed << describe(w);
    }
    return unnamed;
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
        QStringList unnamed = unnamedControls(window);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("home shell: ") + unnamed.join(QStringLiteral(", "))));

        _rig.shell()->setMenuOpen(true);
        unnamed = unnamedControls(window);
        _rig.shell()->setMenuOpen(false);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("profile menu: ") + unnamed.join(QStringLiteral(", "))));

        const QString session = QStringLiteral("names-dialog");
        QPointer<_SignRequestDialog> d = openDialog(session);
        QVERIFY(d);
        unnamed = unnamedControls(d);
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("sign dialog: ") + unnamed.join(QStringLiteral(", "))));
        closeDialog(d, session);

        // The pages, each in a window of its own.
        const auto page = [](QWidget* w, const char* what) {
            std::unique_ptr<QWidget> owner(w);
            w->resize(960, 680);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w));
            QTest::qWait(100);
            const QStringList missing = unnamedControls(w);
            QVERIFY2(missing.isEmpty(), qPrintable(QString::fromLatin1(what) + QStringLiteral(": ") + missing.join(QStringLiteral(", "))));
        };
        page(new LoginScreen, "sign-in screen");
        page(new ProfileScreen, "profile page");
        page(new AboutPage, "about page");

        auto* guide = new GettingStarted(window, [](int) {}, false);
        guide->open();
        QTest::qWait(100);
        unnamed = unnamedControls(guide);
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
