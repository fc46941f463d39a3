/*
 * Sets up what the hosts tests share: a token, a development server, a signer with a certificate,
 * and desktop notifications that are both recorded and passed to the system. Hosts run as child
 * processes of the real host program while the application under test stays in this process, so
 * waits for them keep the event loop turning. setUp() must succeed before hosts are linked or
 * sign, because the HTTP client and signer come from it. showHostsTab() and closeShell() form a
 * pair around the window, the second also resetting the shell hooks.
 */
#include "hosts_rig.h"

#include "features/shell/shell_hooks.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/host_list.h"
#include "theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

namespace halvex::test {

// Keeps just the pointer to the list, so the list must outlive this object.
RecordingNotifications::RecordingNotifications(QList<DesktopNotification>* shown)
    : _shown(shown)
    , _system(makeSystemNotificationBackend())
{
}

// The click handler is handed to the system backend here, so it has to be set before init() is
// called.
QCoro::Task<std::optional<QString>> RecordingNotifications::init(QString appName)
{
    _system->onClick = onClick;
    auto ready = _system->init(appName);
    co_return co_await ready;
}

// Recorded before it is passed on, so the list holds the notification even if the system backend
// reports an error.
QCoro::Task<std::optional<QString>> RecordingNotifications::show(DesktopNotification notification)
{
    *_shown << notification;
    auto shown = _system->show(notification);
    co_return co_await shown;
}

// Closing leaves the recorded list alone: it tells what was shown, not what is still on screen.
QCoro::Task<void> RecordingNotifications::close(QString id)
{
    auto closing = _system->close(id);
    co_await closing;
}

HostsRig::HostsRig() = default;

// Copes with a setUp() that ended early: the daemon may not have been started and the server may
// be null. The daemon gets three seconds to end by itself before it is killed.
HostsRig::~HostsRig()
{
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        if (!_daemon.waitForFinished(3000))
            _daemon.kill();
    }
    if (_server)
        _server->stop();
}

// Returns an empty string on success, or a message from the first step that failed; members set up
// by later steps then stay null or unset. The signer comes after the server and token because it
// is built from both.
QString HostsRig::setUp()
{
    _token = std::make_unique<TokenFixture>();
    if (!_token->ok())
        return _token->error();
    _env = std::make_unique<TestEnv>();
    platform::SecretStore::instance().useMemoryOnly();
    _server = std::make_unique<host_e2e::DevServerProcess>(QStringLiteral(HALVEX_DEVSERVER_BIN), _dir.path());
    if (!_server->start())
        return QStringLiteral("halvex-devserver did not start");
    _http = std::make_unique<testsupport::Http>(_server->httpUrl);
    _signer = host_e2e::setUpSigner(*_http, _server->wsUrl, *_token);
    if (_signer.certId <= 0)
        return QStringLiteral("signer set-up failed: ") + _signer.error;

    // A real notification daemon on the test session's bus and display, with its
    // built-in settings.
    const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
    auto* bus = QDBusConnection::sessionBus().interface();
    const QString daemonName = QStringLiteral("org.freedesktop.Notifications");
    // Without dunst, a display or a session bus, or when another daemon already owns the name,
    // this step is skipped without an error.
    if (!dunst.isEmpty() && qEnvironmentVariableIsSet("DISPLAY") && bus && !bus->isServiceRegistered(daemonName)) {
        const QString config = _dir.filePath(QStringLiteral("dunstrc"));
        // Opening the file for writing creates it empty; passing it with -conf keeps dunst from
        // reading the user's own settings.
        QFile(config).open(QIODevice::WriteOnly);
        _daemon.start(dunst, {QStringLiteral("-conf"), config});
        // A started process is not enough: the daemon can be reached once its name is registered
        // on the bus.
        if (!QTest::qWaitFor([&] { return bus->isServiceRegistered(daemonName).value(); }, 5000))
            return QStringLiteral("the notification daemon did not come up");
    }
    AppNotifier::instance().setBackend(std::make_unique<RecordingNotifications>(&notifications));
    return {};
}

// Asks for a new code on every call. An answer without one gives an empty string.
QString HostsRig::newLinkCode()
{
    const QJsonObject gen = _http->post(QStringLiteral("/ws/cert-link/generate"),
                                        {{QStringLiteral("certId"), _signer.certId}}, _signer.account.token);
    return gen.value(QStringLiteral("linkCode")).toString();
}

// The credentials file is named after `who`, so calls with the same name share one host identity:
// linkHost("a", …) and a later sign("a", …) both use a.json.
HostExit HostsRig::runHost(const QString& who, const QStringList& args)
{
    QProcess host;
    host.setProgram(QStringLiteral(HALVEX_HOST_BIN));
    host.setArguments(QStringList{QStringLiteral("--credentials"), _dir.filePath(who + QStringLiteral(".json"))} + args);
    host.start();
    host.waitForStarted(5000);
    // The event loop keeps running: the application under test answers meanwhile.
    QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, 60000);
    HostExit out;
    // Holds standard output alone; error output is not part of the result.
    out.output = QString::fromUtf8(host.readAllStandardOutput());
    // A crashed host has no meaningful exit code and is reported as -1.
    out.code = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    return out;
}

// Returns the new host's id, or 0 on failure. An empty host name leaves the option out of the
// command line.
qint64 HostsRig::linkHost(const QString& who, const QString& machine, const QString& hostName)
{
    QStringList args{QStringLiteral("link"), newLinkCode(), QStringLiteral("--server"), baseUrl(),
                     QStringLiteral("--machine"), machine};
    if (!hostName.isEmpty())
        args << QStringLiteral("--host-name") << hostName;
    const HostExit linked = runHost(who, args);
    // Matches at the very start of the output: "LINKED host=42" gives 42. The exit code must be 0
    // as well for the id to count.
    static const QRegularExpression id(QStringLiteral("^LINKED host=(\\d+)"));
    const auto m = id.match(linked.output);
    return linked.code == 0 && m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// The hash is 64 times the letter a, which has the form of a SHA-256 digest in hex. `who` should
// be a name already linked, as its credentials file is used.
HostExit HostsRig::sign(const QString& who, const QStringList& targetArgs)
{
    return runHost(who, QStringList{QStringLiteral("sign"), QStringLiteral("--hash"), QString(64, QLatin1Char('a')),
                                    QStringLiteral("--timeout"), QStringLiteral("1")}
                            + targetArgs);
}

// Empties the screen as a side effect, and returns nothing when the daemon is not running.
QByteArray HostsRig::daemonHistory()
{
    if (!daemonRunning())
        return {};
    // What is still on screen moves to the history when closed.
    QProcess close;
    close.start(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    // The close must have finished before the history is asked for, or the latest notifications
    // could be absent from it.
    close.waitForFinished(5000);
    QProcess ctl;
    ctl.start(QStringLiteral("dunstctl"), {QStringLiteral("history")});
    ctl.waitForFinished(5000);
    return ctl.readAllStandardOutput();
}

// Captures the whole top-level window that holds the widget, and leaves it at the new size.
void saveScreenshot(QWidget* widget, const QSize& size, const QString& name)
{
    QString dir = qEnvironmentVariable("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("halvex-hosts-screens"));
    QDir().mkpath(dir);
    widget->window()->resize(size);
    // Gives the resized window time to lay itself out and repaint before it is grabbed.
    QTest::qWait(50);
    QCoreApplication::processEvents();
    widget->window()->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// The caller owns the shell; `tab` points to a child of it and is valid only as long as the shell
// lives. The reload interval is set before the shell is made.
QString HostsRig::showHostsTab(std::unique_ptr<HomeShell>& shell, HostsTab*& tab, std::chrono::milliseconds reload)
{
    HostList::instance().setTimings({reload});
    installFeatureHooks();
    // Cleared after installFeatureHooks(), so both hooks are empty when the shell is created,
    // whatever was installed.
    ShellHooks::instance().signRequests.reset();
    ShellHooks::instance().certRegistry.reset();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        HalvexTheme::dark().apply(*app);
    shell = std::make_unique<HomeShell>();
    shell->resize(1100, 720);
    shell->show();
    if (!QTest::qWaitForWindowExposed(shell.get()))
        return QStringLiteral("the window was not shown");
    openTab(QStringLiteral("hosts"));
    tab = shell->findChild<HostsTab*>();
    if (!tab)
        return QStringLiteral("the shell's hosts tab is not the hosts view");
    // Finding the tab does not mean it is on screen, so its visibility is awaited separately.
    if (!QTest::qWaitFor([&] { return tab->isVisible(); }, 5000))
        return QStringLiteral("the hosts tab was not shown");
    return {};
}

// Accepts a null shell. The shell is disposed and destroyed before the hooks are reset, so they
// remain in place while it shuts down. A tab pointer from showHostsTab() must not be used
// afterwards.
void HostsRig::closeShell(std::unique_ptr<HomeShell>& shell)
{
    if (shell)
        shell->dispose();
    shell.reset();
    ShellHooks::reset();
}

} // namespace halvex::test
