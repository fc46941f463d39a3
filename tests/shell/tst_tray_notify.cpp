// Window, tray and desktop notifications, with the real start-up, window and tray icon:
// closing hides to the tray while the event loop goes on, "Exit" ends it, "--hidden"
// shows nothing until the tray asks. Notifications go over the real session bus to a
// stand-in notification daemon (no desktop's daemon runs on a test machine).

#include "features/shell/halvex_user_app.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QFile>
#include "features/shell/shell_hooks.h"
#include "features/shell/halvex_window.h"
#include "features/shell/start_up.h"
#include "features/shell/system_tray.h"
#include "platform/secret_store.h"
#include "services/app_notifier.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "platform/preferences.h"
#include "services/tray_service.h"
#include "shell_fakes.h"
#include "support/test_env.h"
#include "widgets/title_bar.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// Stands in for the desktop's notification daemon on the session bus, on a connection
// of its own, and records what it was asked to show.
class FakeNotificationDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Shown> shown;

    FakeNotificationDaemon()
        : _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notification-daemon")))
    {
    }
    ~FakeNotificationDaemon() override
    {
        _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-daemon"));
    }
    bool registerOnBus()
    {
        return _bus.isConnected()
            && _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots)
            && _bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void click(uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        _bus.send(signal);
    }

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        shown << Shown{app, summary, body, actions, hints};
        return uint(100 + shown.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")}; }
private:
    QDBusConnection _bus;
};

bool sessionBusAvailable()
{
    return QDBusConnection::sessionBus().isConnected();
}

QAction* trayAction(Application& app, const QString& key)
{
    return app.tray()->menu()->findChild<QAction*>(QStringLiteral("tray_") + key);
}

// Counts the times a widget is shown.
class ShowCounter : public QObject {
public:
    int shows = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

} // namespace

class TestTrayNotify : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> _env;

    std::unique_ptr<Application> startApplication(bool hidden)
    {
        auto app = std::make_unique<Application>(hidden);
        QSignalSpy started(app.get(), &Application::started);
        QCoro::connect(app->start(), app.get(), [] {});
        if (started.isEmpty())
            started.wait(10000);
        QTest::qWait(0); // the window-ready callback
        return app;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("HALVEX_ASSETS", QByteArray(HALVEX_SOURCE_ASSETS));
    }

    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        if (!test::keyringAvailable())
            platform::SecretStore::instance().useMemoryOnly();
        AuthSession::instance().resetForTests();
        ProfileState::instance().resetForTests();
        AppNotifier::instance().resetForTests();
        TrayService::instance().resetForTests();
    }

    void cleanup()
    {
        ShellHooks::reset();
        QCoro::waitFor(platform::SecretStore::instance().removeAll());
        AppNotifier::instance().resetForTests();
        TrayService::instance().resetForTests();
    }

    void notificationTexts_data()
    {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("totp");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::newRow("signature for a site") << "Office PC" << "portal.example.gov" << false << "Signature request"
                                              << "\u2068Office PC\u2069 is requesting a signature for \u2068portal.example.gov\u2069. Open Halvex to review.";
        QTest::newRow("signature without target") << "Office PC" << "" << false << "Signature request"
                                                  << "\u2068Office PC\u2069 is requesting a signature. Open Halvex to review.";
        QTest::newRow("code") << "Front desk" << "Tally" << true << "TOTP code requested"
                              << "\u2068Front desk\u2069 needs a one-time code for \u2068Tally\u2069";
    }
    void notificationTexts()
    {
        QFETCH(QString, who);
        QFETCH(QString, target);
        QFETCH(bool, totp);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QCOMPARE(AppNotifier::title(totp), title);
        QCOMPARE(AppNotifier::body(who, target, totp), body);
    }

    void closeHidesWhileTheLoopGoesOnAndExitEndsIt()
    {
        // Signed in from the last run, so the home shell holds the channel open.
        ShellHooks::instance().signRequests = std::make_unique<test::FakeSignRequests>();
        auto* channel = static_cast<test::FakeSignRequests*>(ShellHooks::instance().signRequests.get());
        platform::Preferences::instance().setInteger(QStringLiteral("auth_userId"), 5);
        QVERIFY(QCoro::waitFor(platform::SecretStore::instance().write(QStringLiteral("auth_token"), QStringLiteral("t"))));

        auto app = startApplication(false);
        QCOMPARE(app->root()->screen(), HalvexUserApp::Screen::Home);
        QPointer<HalvexWindow> window = app->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(app->root());
        QVERIFY(TrayService::instance().closePrevented());
        QSystemTrayIcon* icon = app->tray()->icon();
        QVERIFY(icon);
        QCOMPARE(icon->toolTip(), QStringLiteral("Halvex User is running"));
        QStringList labels;
        for (QAction* a : app->tray()->menu()->actions())
            labels << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(labels, (QStringList{QStringLiteral("Open Halvex User"), QStringLiteral("Settings"), QStringLiteral("-"),
                                      QStringLiteral("Exit")}));

        // Everything below runs inside the application's own event loop, as in the process.
        // Closing hides the window into the tray; where the desktop has no tray (as on the
        // offscreen platform) it minimises it instead, so the window stays within reach.
        const QString away = TrayService::instance().trayUp() ? QStringLiteral("hidden") : QStringLiteral("minimised");
        auto state = [&window] {
            if (!window)
                return QStringLiteral("gone");
            if (!window->isVisible())
                return QStringLiteral("hidden");
            return window->isMinimized() ? QStringLiteral("minimised") : QStringLiteral("shown");
        };
        QStringList steps;
        auto later = [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); };
        later(0, [&] {
            QTest::mouseClick(app->root()->titleBar()->closeButton(), Qt::LeftButton);
            steps << state();
        });
        later(150, [&] {
            // The loop is still running with no window shown, and the channel stays open.
            steps << "loop alive";
            steps << channel->log.join(QLatin1Char(','));
            Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
            steps << state() + " by click";
            window->close(); // the system's close command does the same
            steps << state();
            trayAction(*app, QStringLiteral("open"))->trigger();
            steps << state() + " by Open";
        });
        later(300, [&] { trayAction(*app, QStringLiteral("exit"))->trigger(); });
        // A watchdog, so a broken "Exit" fails instead of hanging.
        later(10000, [] { QCoreApplication::exit(99); });

        const int rc = QApplication::exec();
        QCOMPARE(rc, 0);
        QCOMPARE(steps, (QStringList{away, "loop alive", "start", "shown by click", away, "shown by Open"}));
        // Exit closed the channel before the window went.
        QVERIFY2(channel->log.endsWith(QStringLiteral("stop ends")), qPrintable(channel->log.join(QLatin1Char(','))));
        QVERIFY(!TrayService::instance().closePrevented());
        QVERIFY(!icon->isVisible());
        QTRY_VERIFY(!window); // destroyed
    }

    void hiddenStartShowsNoWindowUntilTheTrayAsks()
    {
        ShowCounter counter;
        auto app = std::make_unique<Application>(true);
        app->window()->installEventFilter(&counter);
        QSignalSpy started(app.get(), &Application::started);
        QCoro::connect(app->start(), app.get(), [] {});
        if (started.isEmpty())
            QVERIFY(started.wait(10000));
        QTest::qWait(100); // the window-ready callback has long run
        QVERIFY(!app->window()->isVisible());
        QCOMPARE(counter.shows, 0);
        QVERIFY(app->root()); // the root view is built, just not shown

        Q_EMIT app->tray()->icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(app->window()->isVisible());
        QCOMPARE(counter.shows, 1);
    }

    void storedTokenWithoutUserIdShowsTheSignInScreen()
    {
        QVERIFY(QCoro::waitFor(platform::SecretStore::instance().write(QStringLiteral("auth_token"), QStringLiteral("t"))));
        auto app = startApplication(true);
        QVERIFY(app->root());
        QCOMPARE(app->root()->screen(), HalvexUserApp::Screen::SignIn);
        QCOMPARE(ProfileState::instance().userId(), qint64(0));
        QCOMPARE(ProfileState::instance().name(), QStringLiteral("Halvex User"));
    }

    void trayThatCannotBeSetUpIsIgnored()
    {
        qputenv("HALVEX_ASSETS", "/nonexistent/halvex-assets");
        auto app = startApplication(false);
        qputenv("HALVEX_ASSETS", QByteArray(HALVEX_SOURCE_ASSETS));
        QVERIFY(app->root());
        QVERIFY(!TrayService::instance().trayUp());
        QVERIFY(QTest::qWaitForWindowExposed(app->window()));
        QTest::mouseClick(app->root()->titleBar()->closeButton(), Qt::LeftButton);
        // No tray to bring a hidden window back: the window is minimised, not hidden.
        QVERIFY(app->window()->isVisible());
        QVERIFY(app->window()->isMinimized());
        QVERIFY(TrayService::instance().closePrevented());
    }

    void requestNotificationReachesTheDesktopAndItsClickShowsTheWindow()
    {
        if (!sessionBusAvailable())
            QSKIP("needs a D-Bus session bus (scripts/test provides one)");
        FakeNotificationDaemon daemon;
        QVERIFY(daemon.registerOnBus());

        HalvexWindow window; // hidden in the tray
        TrayService::instance().attachWindow(&window);
        QTest::ignoreMessage(QtDebugMsg, "[Notify] toasts ready");
        QCoro::waitFor(AppNotifier::instance().init());
        QVERIFY(AppNotifier::instance().ready());

        QTest::ignoreMessage(QtDebugMsg, "[Notify] sign request toast shown");
        QCoro::waitFor(AppNotifier::instance().signRequest(QStringLiteral("Office PC"), QStringLiteral("portal.example.gov"), false));
        QCOMPARE(daemon.shown.size(), 1);
        const auto& n = daemon.shown.constFirst();
        QCOMPARE(n.app, QStringLiteral("Halvex User"));
        QCOMPARE(n.summary, QStringLiteral("Signature request"));
        QCOMPARE(n.body, QStringLiteral("\u2068Office PC\u2069 is requesting a signature for \u2068portal.example.gov\u2069. Open Halvex to review."));
        QVERIFY(n.actions.contains(QStringLiteral("default")));
        QCOMPARE(n.hints.value(QStringLiteral("suppress-sound")).toBool(), false);

        QVERIFY(!window.isVisible());
        daemon.click(101);
        QTRY_VERIFY(window.isVisible());

        // Names from the host are text, not markup, where the daemon reads markup.
        QTest::ignoreMessage(QtDebugMsg, "[Notify] sign request toast shown");
        QCoro::waitFor(AppNotifier::instance().signRequest(QStringLiteral("<a href=\"http://evil\">PC</a>"),
                                                           QStringLiteral("a&b"), false));
        QCOMPARE(daemon.shown.size(), 2);
        QCOMPARE(daemon.shown.at(1).body, QStringLiteral("\u2068&lt;a href=&quot;http://evil&quot;&gt;PC&lt;/a&gt;\u2069 is requesting a "
                                                         "signature for \u2068a&amp;b\u2069. Open Halvex to review."));

        // Another application's notification with an id we never got changes nothing.
        window.hide();
        daemon.click(555);
        QTest::qWait(100);
        QVERIFY(!window.isVisible());
        TrayService::instance().attachWindow(nullptr);
    }

    // The same path through a real notification daemon (dunst, on the test session's
    // X display and bus): it gets our notification, and invoking its default action
    // brings the hidden window up.
    void realDaemonShowsTheRequestAndItsActionShowsTheWindow()
    {
        if (!sessionBusAvailable())
            QSKIP("needs a D-Bus session bus (scripts/test provides one)");
        const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
        const QString dunstctl = QStandardPaths::findExecutable(QStringLiteral("dunstctl"));
        if (dunst.isEmpty() || dunstctl.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs dunst and an X display (scripts/test provides both)");
        auto* bus = QDBusConnection::sessionBus().interface();
        if (bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")))
            QSKIP("another notification daemon runs on this bus");

        // Its built-in settings, not the machine's.
        QTemporaryDir configDir;
        const QString config = configDir.filePath(QStringLiteral("dunstrc"));
        QFile(config).open(QIODevice::WriteOnly);
        QProcess daemon;
        daemon.start(dunst, {QStringLiteral("-conf"), config});
        QVERIFY(daemon.waitForStarted());
        auto stopDaemon = qScopeGuard([&] {
            daemon.terminate();
            if (!daemon.waitForFinished(3000))
                daemon.kill();
        });
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")), 5000);

        auto dunstctlOutput = [&](const QStringList& args) {
            QProcess ctl;
            ctl.start(dunstctl, args);
            ctl.waitForFinished(5000);
            return ctl.readAllStandardOutput();
        };

        HalvexWindow window; // hidden in the tray
        TrayService::instance().attachWindow(&window);
        QTest::ignoreMessage(QtDebugMsg, "[Notify] toasts ready");
        QCoro::waitFor(AppNotifier::instance().init());
        QVERIFY(AppNotifier::instance().ready());
        QTest::ignoreMessage(QtDebugMsg, "[Notify] sign request toast shown");
        QCoro::waitFor(AppNotifier::instance().signRequest(QStringLiteral("Office PC"),
                                                           QStringLiteral("portal.example.gov"), false));
        QTRY_COMPARE_WITH_TIMEOUT(dunstctlOutput({QStringLiteral("count"), QStringLiteral("displayed")}).trimmed(),
                                  QByteArray("1"), 5000);

        QVERIFY(!window.isVisible());
        dunstctlOutput({QStringLiteral("action"), QStringLiteral("0")});
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 5000);

        // The daemon keeps what it showed in its history once the notification is gone.
        dunstctlOutput({QStringLiteral("close-all")});
        QByteArray history;
        QTRY_VERIFY_WITH_TIMEOUT((history = dunstctlOutput({QStringLiteral("history")})).contains("Signature request"), 5000);
        QVERIFY(history.contains("\u2068Office PC\u2069 is requesting a signature for \u2068portal.example.gov\u2069. Open Halvex to review."));
        QVERIFY(history.contains("Halvex User"));
        TrayService::instance().attachWindow(nullptr);
    }

    void setupFailureIsLoggedAndRetriedOnTheNextRequest()
    {
        if (!sessionBusAvailable())
            QSKIP("needs a D-Bus session bus (scripts/test provides one)");
        if (QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")))
            QSKIP("a real notification daemon runs on this bus");

        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^\\[Notify\\] toast setup failed — notifications will not appear: .+")));
        QCoro::waitFor(AppNotifier::instance().init());
        QVERIFY(!AppNotifier::instance().ready());

        FakeNotificationDaemon daemon;
        QVERIFY(daemon.registerOnBus());
        QTest::ignoreMessage(QtDebugMsg, "[Notify] toasts ready");
        QTest::ignoreMessage(QtDebugMsg, "[Notify] code request toast shown");
        QCoro::waitFor(AppNotifier::instance().signRequest(QStringLiteral("Front desk"), QStringLiteral("Tally"), true));
        QVERIFY(AppNotifier::instance().ready());
        QCOMPARE(daemon.shown.size(), 1);
        QCOMPARE(daemon.shown.constFirst().summary, QStringLiteral("TOTP code requested"));
    }
};

QTEST_MAIN(TestTrayNotify)
#include "tst_tray_notify.moc"
