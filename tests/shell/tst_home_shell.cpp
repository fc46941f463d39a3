// The root view and the home shell: sign-in and sign-out swapping the screens, the sign
// request dialog chain, the tab hand-off, the welcome guide and the profile menu.

#include "features/shell/halvex_user_app.h"
#include "features/shell/home_shell.h"
#include "features/shell/page_stack.h"
#include "features/shell/placeholders.h"
#include "features/shell/profile_menu.h"
#include "features/shell/shell_hooks.h"
#include "platform/secret_store.h"
#include "services/activity_filter.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "shell_fakes.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"
#include "widgets/title_bar.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::FakeCertRegistry;
using halvex::test::FakeSignRequests;
using halvex::test::ScriptedHttpServer;

namespace {

// A free coroutine, so that its parameters are copied into the coroutine's frame; captures of a
// coroutine lambda would live in the lambda object instead. The counter behind `asked` must still
// exist when the body runs.
QCoro::Task<bool> answerSeen(int* asked, bool seen)
{
    ++*asked;
    co_return seen;
}

// Notes one entry per guide: true for the automatic welcome, false when the guide is chosen from
// the menu.
QCoro::Task<void> recordGuide(QList<bool>* shown, bool firstRun)
{
    *shown << firstRun;
    // Without a co_return (or co_await) this would be an ordinary function that returns no Task.
    co_return;
}

} // namespace

// Each test runs against the real session, profile and shell, with a scripted server behind them
// and fakes in ShellHooks. init() rebuilds that state and cleanup() takes it down, so tests do not
// depend on each other. A test drives the shell by clicks, by `openTab()`, or by making a fake
// emit `changed()`, then reads what the fakes and the members below recorded. QCOMPARE is used
// where the effect must be there when the call returns, QTRY_ where it needs the event loop.
class TestHomeShell : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<ScriptedHttpServer> _server;
    // Not owned: both fakes belong to ShellHooks, so these pointers are good only from init()
    // until the reset in cleanup().
    FakeSignRequests* _requests = nullptr;
    FakeCertRegistry* _registry = nullptr;
    // Holds the history and session steps; the channel's steps go to the fake's own log.
    QStringList _order; // sign-out steps as they happen
    int _seenAsked = 0;
    bool _seen = false;
    QList<bool> _guides;

    // For tests that build a bare HomeShell without the root view: signs in, then adopts the
    // account so the profile is filled before the shell reads it. A failed login leaves at the
    // QVERIFY, so the user id is dereferenced only after a successful one.
    void signInThroughTheServer()
    {
        // The name has odd capitals and a double space on purpose: the profile menu test expects
        // it as "Anna Maria Lopez".
        _server->setJson(R"({"ok":true,"data":{"token":"session-1","id":41,"name":"aNNa  maria LOPEZ","email":"anna@example.com"}})");
        QVERIFY(QCoro::waitFor(AuthSession::instance().login(QStringLiteral("anna@example.com"), QStringLiteral("pw")))
                    .succeeded());
        const auto& s = AuthSession::instance();
        QCoro::waitFor(ProfileState::instance().adoptAccount(*s.userId(), s.name(), s.email(), s.avatar()));
    }

private Q_SLOTS:
    // Qt Test calls this before every test function. The session, profile, filter and hooks are
    // process-wide, so whatever one test leaves in them has to be reset here.
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        // Without a usable keyring the secrets stay in memory. This is settled before the session
        // is loaded below.
        if (!test::keyringAvailable())
            platform::SecretStore::instance().useMemoryOnly();
        _server = std::make_unique<ScriptedHttpServer>();
        // The base URL belongs to this test's server, so it is set again each time, before any
        // login can be sent.
        AppConfig::instance().serverUrl = _server->baseUrl();
        auto& session = AuthSession::instance();
        session.resetForTests();
        session.setTimings({2000ms, 2000ms, 2000ms});
        QCoro::waitFor(session.load());
        ProfileState::instance().resetForTests();
        ProfileState::instance().load();
        // The filter is global, and the hand-off test changes it.
        activityFilter().setValue(QString());

        ShellHooks::reset();
        auto& hooks = ShellHooks::instance();
        hooks.signRequests = std::make_unique<FakeSignRequests>();
        // The hooks hold the service interface; the cast gives access to the fake's own
        // `arrive()`, `closeDialog()` and records.
        _requests = static_cast<FakeSignRequests*>(hooks.signRequests.get());
        hooks.certRegistry = std::make_unique<FakeCertRegistry>();
        _registry = static_cast<FakeCertRegistry*>(hooks.certRegistry.get());
        // One test object serves all the test functions, so its records have to be emptied by
        // hand.
        _order.clear();
        _seenAsked = 0;
        _seen = false;
        _guides.clear();
        hooks.clearSignHistory = [this] { _order << QStringLiteral("history cleared"); };
        // `_seen` is read when the shell asks, not here, so a test can still set it after init().
        hooks.guideSeenBy = [this](qint64) { return answerSeen(&_seenAsked, _seen); };
        hooks.showGuide = [this](QWidget*, TabCallback, bool firstRun) { return recordGuide(&_guides, firstRun); };
        // Connected after the reset and load above, so those leave no entry. A sign-in also emits
        // `changed`, which the check filters out.
        connect(&AuthSession::instance(), &AuthSession::changed, this, [this] {
            if (!AuthSession::instance().isLoggedIn())
                _order << QStringLiteral("signed out");
        });
    }

    void cleanup()
    {
        // init() connects anew for every test on a session that outlives them. Without this, the
        // second test would note "signed out" twice for one sign-out.
        disconnect(&AuthSession::instance(), nullptr, this, nullptr);
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        // Destroys the fakes and drops the hook lambdas, including those that refer to a test's
        // local variables. Shells made by the test are gone by now.
        ShellHooks::reset();
        _server.reset();
    }

    // The full round trip through the root view: sign-in screen, home shell, sign-in screen again.
    void signInAndOutSwapTheRootViewWithoutNavigation()
    {
        QWidget window;
        window.resize(1040, 680);
        auto* root = new HalvexUserApp(&window);
        root->resize(window.size());
        window.show();
        HalvexTitleBar* titleBar = root->titleBar();
        QCOMPARE(root->screen(), HalvexUserApp::Screen::SignIn);
        // A QPointer turns null when its widget is destroyed, which is how the end of the test
        // sees that the old screens are gone.
        QPointer<QWidget> signInScreen = root->currentScreen();

        // Signing in is all it takes: the root view follows the session.
        _server->setJson(R"({"ok":true,"data":{"token":"session-1","id":41,"name":"aNNa  maria LOPEZ","email":"anna@example.com"}})");
        QVERIFY(QCoro::waitFor(AuthSession::instance().login(QStringLiteral("anna@example.com"), QStringLiteral("pw")))
                    .succeeded());
        QTRY_COMPARE(root->screen(), HalvexUserApp::Screen::Home);
        QPointer<HomeShell> shell = qobject_cast<HomeShell*>(root->currentScreen());
        QVERIFY(shell);
        // The same window, root and title bar: the content was swapped, nothing navigated.
        QCOMPARE(root->titleBar(), titleBar);
        QCOMPARE(root->window(), &window);
        QCOMPARE(window.findChildren<HalvexUserApp*>().size(), 1);
        // One "start" and one refresh: showing the home shell sets each service going exactly
        // once.
        QCOMPARE(_requests->log, QStringList{QStringLiteral("start")});
        QCOMPARE(_registry->refreshes, 1);

        // Sign out through the profile menu.
        QTest::mouseClick(shell->profileButton(), Qt::LeftButton);
        QVERIFY(shell->menuOpen());
        QTest::mouseClick(shell->menuLayer()->menu()->findChild<QPushButton*>(QStringLiteral("menuSignOut")), Qt::LeftButton);
        // The menu closes within the click, while the sign-out itself is still waiting for the
        // channel.
        QVERIFY(!shell->menuOpen());
        // The fake logs "stop ends" only after its 30 ms pause, so finding it in the log once the
        // sign-in screen is back shows that the stop was awaited and not merely begun.
        QTRY_COMPARE(root->screen(), HalvexUserApp::Screen::SignIn);
        // Channel closed and awaited, history cleared, then the session.
        QCOMPARE(_requests->log,
                 (QStringList{QStringLiteral("start"), QStringLiteral("stop begins"), QStringLiteral("stop ends")}));
        QCOMPARE(_order, (QStringList{QStringLiteral("history cleared"), QStringLiteral("signed out")}));
        QTRY_VERIFY(!shell); // the shell is disposed
        QTRY_VERIFY(!signInScreen); // and so was the first sign-in screen
        QCOMPARE(root->titleBar(), titleBar);
        QVERIFY(!openTabHook());
    }

    // The queue is [s1, s2] while only s1 has a dialog; the second `changed()` must not open
    // another one.
    void twoRequestsOpenOneDialogAndThenTheNext()
    {
        signInThroughTheServer();
        HomeShell shell;
        shell.show();
        _requests->arrive(QStringLiteral("s1"));
        _requests->arrive(QStringLiteral("s2"));
        QTRY_COMPARE(_requests->shown, QStringList{QStringLiteral("s1")});
        QVERIFY(shell.dialogOpen());
        // Gives a wrongly opened second dialog time to appear before the count is taken.
        QTest::qWait(20);
        QCOMPARE(_requests->openDialogs, 1);

        // Removes s1 and emits `changed()` while the first dialog still counts as open. A shell
        // that opened s2 on that signal would push `mostOpenAtOnce` to 2; it has to wait until
        // `showDialog()` has finished.
        _requests->closeDialog();
        QTRY_COMPARE(_requests->shown, (QStringList{QStringLiteral("s1"), QStringLiteral("s2")}));
        // Now the queue is empty and `current()` returns an empty value, which ends the chain.
        _requests->closeDialog();
        QTRY_VERIFY(!shell.dialogOpen());
        QCOMPARE(_requests->mostOpenAtOnce, 1);
        QCOMPARE(_requests->dialogContexts.constFirst().data(), &shell);
    }

    void requestWhileHiddenOpensItsDialogInTheHiddenWindow()
    {
        signInThroughTheServer();
        QWidget window;
        auto* shell = new HomeShell(&window);
        Q_UNUSED(shell);
        // Never shown: the window is in the tray.
        _requests->arrive(QStringLiteral("s1"));
        QTRY_COMPARE(_requests->shown, QStringList{QStringLiteral("s1")});
        QVERIFY(!window.isVisible());
        _requests->closeDialog();
    }

    // The shell object still exists when the request arrives, so it is `dispose()`, not
    // destruction, that has to cut the link. Deleting a disposed shell must work too.
    void requestsAfterDisposalOpenNothing()
    {
        signInThroughTheServer();
        auto* shell = new HomeShell();
        shell->dispose();
        _requests->arrive(QStringLiteral("late"));
        QTest::qWait(20);
        QVERIFY(_requests->shown.isEmpty());
        delete shell;
    }

    // Two ways into the Activity tab (index 3): the hook keeps the search text, a click on the
    // pill clears it.
    void activityHandOffAndThePill()
    {
        signInThroughTheServer();
        HomeShell shell;
        shell.resize(1000, 600);
        shell.show();
        QVERIFY(openTabHook());

        // The overview's "DENIED" shortcut: the filter, then the hook.
        activityFilter().setValue(QStringLiteral("denied"));
        openTab(QStringLiteral("activity"));
        QCOMPARE(shell.tab(), 3);
        QCOMPARE(activityFilter().value(), QStringLiteral("denied"));
        QVERIFY(shell.pill(3)->isSelected());

        // The hook never touches the filter; unknown keys do nothing.
        openTab(QStringLiteral("certificates"));
        QCOMPARE(shell.tab(), 1);
        QCOMPARE(activityFilter().value(), QStringLiteral("denied"));
        openTab(QStringLiteral("no-such-tab"));
        QCOMPARE(shell.tab(), 1);

        // Choosing the Activity pill clears the handed-over search.
        QTest::mouseClick(shell.pill(3), Qt::LeftButton);
        QCOMPARE(shell.tab(), 3);
        QCOMPARE(activityFilter().value(), QString());

        // The tabs are kept alive: the same view comes back.
        QWidget* activity = shell.tabView(3);
        QTest::mouseClick(shell.pill(0), Qt::LeftButton);
        QTest::mouseClick(shell.pill(3), Qt::LeftButton);
        QCOMPARE(shell.tabView(3), activity);
    }

    void tabsAreBuiltWhenFirstShown()
    {
        signInThroughTheServer();
        // Declared before the shell because the builders count into it by reference; each builder
        // copies its own index.
        std::array<int, 4> built{};
        auto& hooks = ShellHooks::instance();
        // The builders have to be in place before the shell is made, since it builds two of the
        // tabs straight away.
        for (size_t i = 0; i < hooks.tabs.size(); ++i) {
            hooks.tabs[i] = [&built, i](QWidget* parent) -> QWidget* {
                ++built[i];
                auto* view = new QLabel(parent);
                view->setObjectName(QStringLiteral("tab%1").arg(i));
                return view;
            };
        }
        HomeShell shell;
        shell.resize(1000, 600);
        shell.show();
        // The overview is shown and the hosts tab feeds the new-host notices; the others
        // wait for their pill.
        QCOMPARE(built, (std::array<int, 4>{1, 0, 1, 0}));
        QCOMPARE(shell.currentView()->objectName(), QStringLiteral("tab0"));

        QTest::mouseClick(shell.pill(3), Qt::LeftButton);
        QCOMPARE(built, (std::array<int, 4>{1, 0, 1, 1}));
        QCOMPARE(shell.currentView()->objectName(), QStringLiteral("tab3"));
        QVERIFY(shell.currentView()->isVisible());

        // Asked for by a caller, a tab is built without being selected.
        QCOMPARE(shell.tabView(1)->objectName(), QStringLiteral("tab1"));
        QCOMPARE(shell.tab(), 3);

        // Built once: back and forth gives the same views.
        QWidget* activity = shell.tabView(3);
        for (int i : {0, 1, 2, 3, 0, 3})
            QTest::mouseClick(shell.pill(i), Qt::LeftButton);
        QCOMPARE(built, (std::array<int, 4>{1, 1, 1, 1}));
        QCOMPARE(shell.tabView(3), activity);
        QCOMPARE(shell.currentView(), activity);
    }

    void pillSelectionIsAnimated()
    {
        signInThroughTheServer();
        // Long enough to catch the pill part-way right after the click, short enough to wait for.
        // The value is shared by all pills, so it is put back at the end.
        TabPill::animation = 80ms;
        HomeShell shell;
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        // The first tab starts fully selected, without animating up from 0.
        QCOMPARE(shell.pill(0)->selection(), 1.0);
        QTest::mouseClick(shell.pill(2), Qt::LeftButton);
        QVERIFY(shell.pill(2)->selection() < 1.0); // on its way, not snapped
        QTRY_COMPARE(shell.pill(2)->selection(), 1.0);
        QTRY_COMPARE(shell.pill(0)->selection(), 0.0);
        TabPill::animation = 180ms;
    }

    // The second shell replaces the first one's hook, so deleting the first must leave it alone;
    // only deleting the second, the hook's current owner, empties it.
    void openTabHookIsEmptyAfterTheShellGoes()
    {
        signInThroughTheServer();
        auto* first = new HomeShell();
        auto* second = new HomeShell(); // a replacement made before the old one goes
        delete first;
        QVERIFY2(openTabHook(), "disposing an old shell must not empty the new shell's hook");
        delete second;
        QVERIFY(!openTabHook());
        openTab(QStringLiteral("activity")); // harmless
    }

    void welcomeIsConsideredOnceAfterTheFirstCompleteRefresh()
    {
        signInThroughTheServer();
        HomeShell shell;
        shell.show();
        _registry->notify(false); // loading
        _registry->notify(false);
        QCOMPARE(_seenAsked, 0);
        QVERIFY(!shell.welcomeChecked());
        _registry->notify(true); // the first complete refresh
        _registry->notify(true); // token changes afterwards
        _registry->notify(true);
        // `_seen` is false here, so the one question leads to one guide, marked as a first run.
        // The two later notifications ask nothing more.
        QTRY_COMPARE(_guides, QList<bool>{true});
        QCOMPARE(_seenAsked, 1);
        QVERIFY(shell.welcomeChecked());
    }

    void guideSeenBeforeComesOnlyFromTheMenu()
    {
        signInThroughTheServer();
        _seen = true;
        HomeShell shell;
        shell.resize(1000, 600);
        shell.show();
        _registry->notify(true);
        QTRY_COMPARE(_seenAsked, 1);
        // Time for a wrongly started guide to show up after the answer "seen".
        QTest::qWait(20);
        QVERIFY(_guides.isEmpty());

        QTest::mouseClick(shell.profileButton(), Qt::LeftButton);
        QTest::mouseClick(shell.menuLayer()->menu()->findChild<QPushButton*>(QStringLiteral("menuGuide")), Qt::LeftButton);
        // Checked without waiting: the click calls the hook directly, and a QCoro task runs at
        // once up to its first suspension, which `recordGuide` does not have.
        QCOMPARE(_guides, QList<bool>{false});
        QVERIFY(!shell.menuOpen());
    }

    void profileButtonFollowsTheAdoptedName()
    {
        HomeShell shell; // made before the account is adopted, as after a sign-in
        shell.resize(1040, 640);
        shell.show();
        QCoro::waitFor(ProfileState::instance().adoptAccount(9, QStringLiteral("Demo User"), QString(), QString()));
        // Same account id, longer name: the button has already been given the short name and must
        // grow.
        QCoro::waitFor(ProfileState::instance().adoptAccount(9, QStringLiteral("Maximiliana Oyelaran"),
                                                             QString(), QString()));
        // The new width arrives with a later layout pass, hence the wait.
        QTRY_COMPARE(shell.profileButton()->width(), shell.profileButton()->sizeHint().width());
        const int text = shell.profileButton()->fontMetrics().horizontalAdvance(QStringLiteral("Maximiliana Oyelaran"));
        QVERIFY2(shell.profileButton()->width() >= text + 60, "the whole name fits beside the avatar and the arrow");
    }

    void profileMenuShowsTheAccountAndOpensPages()
    {
        signInThroughTheServer();
        HomeShell shell;
        shell.resize(1040, 640);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));

        QTest::mouseClick(shell.profileButton(), Qt::LeftButton);
        ProfileMenu* menu = shell.menuLayer()->menu();
        QCOMPARE(menu->width(), 240);
        QCOMPARE(menu->findChild<QLabel*>(QStringLiteral("profileMenuName"))->text(), QStringLiteral("Anna Maria Lopez"));
        QCOMPARE(menu->findChild<QLabel*>(QStringLiteral("profileMenuEmail"))->text(), QStringLiteral("anna@example.com"));
        QStringList items;
        for (auto* b : menu->findChildren<QPushButton*>())
            items << b->text();
        // Buttons are found in child order, so this fixes the order of the items as well as their
        // texts. The About text carries the version and has to be changed along with it.
        QCOMPARE(items, (QStringList{QStringLiteral("My Profile"), QStringLiteral("Getting started"),
                                     QStringLiteral("Settings"), QStringLiteral("About  ·  v1.0.2"),
                                     QStringLiteral("Sign Out")}));

        // A click outside the menu closes it.
        QTest::mouseClick(shell.menuLayer(), Qt::LeftButton, {}, QPoint(20, 500));
        QVERIFY(!shell.menuOpen());
        // The layer closes at once but is destroyed a little later. The next click on the profile
        // button is made only after it has gone.
        QTRY_VERIFY(!shell.menuLayer());

        QTest::mouseClick(shell.profileButton(), Qt::LeftButton);
        QTest::mouseClick(shell.menuLayer()->menu()->findChild<QPushButton*>(QStringLiteral("menuAbout")), Qt::LeftButton);
        // Depth 1 is the shell's own content; a page opened from the menu is stacked on top and
        // its back button returns to 1.
        QCOMPARE(shell.pages()->depth(), 2);
        // init() installs no pages of its own, so the placeholders are what opens here.
        QCOMPARE(shell.pages()->currentWidget()->objectName(), QStringLiteral("aboutPagePlaceholder"));
        QTest::mouseClick(shell.pages()->currentWidget()->findChild<QWidget*>(QStringLiteral("pageBack")), Qt::LeftButton);
        QCOMPARE(shell.pages()->depth(), 1);

        // Settings opens as a page from the menu, and from the tray's hand-off.
        QTest::mouseClick(shell.profileButton(), Qt::LeftButton);
        QTest::mouseClick(shell.menuLayer()->menu()->findChild<QPushButton*>(QStringLiteral("menuSettings")), Qt::LeftButton);
        QCOMPARE(shell.pages()->currentWidget()->objectName(), QStringLiteral("settingsPagePlaceholder"));
        QTest::mouseClick(shell.pages()->currentWidget()->findChild<QWidget*>(QStringLiteral("pageBack")), Qt::LeftButton);
        QCOMPARE(shell.pages()->depth(), 1);
        // "settings" is no tab: the hook opens it as a page, with the same result as the menu
        // item.
        openTab(QStringLiteral("settings"));
        QCOMPARE(shell.pages()->depth(), 2);
        QCOMPARE(shell.pages()->currentWidget()->objectName(), QStringLiteral("settingsPagePlaceholder"));
    }
};

// Provides `main()` with a QApplication, which the widgets need. The moc file is included because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestHomeShell)
#include "tst_home_shell.moc"
