/*
 * Brings up a complete signing environment around the home shell and gives tests the means to
 * drive it. Set-up builds in layers: the token and back end come first, then the signed-in
 * account, the linked hosts, the notification path and finally the shell window. Requests come
 * either from halvex-host processes or from a raw channel peer, and the helpers read or click the
 * dialog that the shell opens in answer. Configuration, notifier, sign request service and dialog
 * timings are process-wide, so they carry over from one case to the next, and endCase settles the
 * dialog, the pending request and the clock between cases.
 */
#include "sign_dialog_rig.h"

#include "host_process_fixture.h"

#include "features/shell/shell_hooks.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "theme.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDateTime>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>

#include <QRegularExpression>
#include <QTest>

using namespace std::chrono_literals;

namespace halvex::test {

SignDialogRig::SignDialogRig() = default;

// Takes the layers down from the top, so the shell and the sign request service finish while the
// back end process still runs. Each step checks that its piece exists or runs, which lets this
// also clean up after a setUp that returned early.
SignDialogRig::~SignDialogRig()
{
    if (_shell) {
        _shell->dispose();
        _shell.reset();
    }
    // stop() is a coroutine; waitFor runs the event loop until it has finished, so nothing below
    // starts before that.
    QCoro::waitFor(SignRequestService::instance().stop());
    _rawHost.reset();
    if (_notificationDaemon.state() != QProcess::NotRunning) {
        _notificationDaemon.terminate();
        if (!_notificationDaemon.waitForFinished(3000))
            _notificationDaemon.kill();
    }
    if (_server.state() != QProcess::NotRunning) {
        _server.terminate();
        if (!_server.waitForFinished(5000))
            _server.kill();
    }
}

// Starts the back end and learns its addresses from the first line it prints. Returns an empty
// string on success, like setUp.
QString SignDialogRig::_startServer()
{
    _server.setProgram(QStringLiteral(HALVEX_DEVSERVER_BIN));
    _server.setArguments({QStringLiteral("--fast-password-hash"), QStringLiteral("--quiet-codes")});
    _server.setStandardErrorFile(QProcess::nullDevice());
    _server.start();
    if (!_server.waitForStarted(5000))
        return QStringLiteral("halvex-devserver did not start");
    QByteArray line;
    // A read may deliver only part of the line, so pieces are joined until the newline arrives.
    // The 10 s limit applies to each wait, not to the whole line.
    while (!line.endsWith('\n')) {
        if (!_server.waitForReadyRead(10000))
            return QStringLiteral("halvex-devserver did not say it was ready");
        line += _server.readLine();
    }
    // The two values must follow each other in this order with one space between: \S+ stops at
    // that space, so the first capture is the HTTP address and the second the channel's.
    const auto match = QRegularExpression(QStringLiteral("http_url=(\\S+) ws_url=(\\S+)")).match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return QStringLiteral("unexpected ready line: ") + QString::fromUtf8(line);
    _baseUrl = match.captured(1);
    // Must be set before the signer and the raw host are made, since setUp reads the channel
    // address back from here for both.
    AppConfig::instance().serverUrl = _baseUrl;
    AppConfig::instance().wsUrl = match.captured(2);
    _http = std::make_unique<testsupport::Http>(_baseUrl);
    return {};
}

// Needs _http, _account and _certId, so it works only after the signer has been set up. An answer
// without a code gives an empty string.
QString SignDialogRig::_linkCode()
{
    const QJsonObject gen = _http->post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), _certId}},
                                        _account.token);
    return gen.value(QStringLiteral("linkCode")).toString();
}

// Every step uses results of the ones before it, and the first failure ends the set-up with its
// reason. Pieces already started are left to the destructor.
QString SignDialogRig::setUp()
{
    _token = std::make_unique<TokenFixture>();
    if (!_token->ok())
        return _token->error();
    _env = std::make_unique<TestEnv>();
    platform::SecretStore::instance().useMemoryOnly();
    _credentials = _env->path(QStringLiteral("host-credentials.json"));
    _credentials2 = _env->path(QStringLiteral("host-credentials-2.json"));
    if (QString failure = _startServer(); !failure.isEmpty())
        return failure;

    // An account, the application signed in with its keys and the token, and the
    // token's certificate registered with a proof signed on the token.
    const host_e2e::Signer signer = host_e2e::setUpSigner(*_http, AppConfig::instance().wsUrl, *_token);
    if (signer.certId <= 0)
        return signer.error;
    _account = signer.account;
    _certId = signer.certId;

    // Two halvex-host hosts link with a code each; a raw channel peer with a third.
    const QString names[2] = {QStringLiteral("Front Desk"), QStringLiteral("Back Office")};
    // Each host gets a link code and a credentials file of its own; sharing a file would mix up
    // the two identities.
    for (int host = 0; host < 2; ++host) {
        QString linked;
        if (runHost({QStringLiteral("link"), _linkCode(), QStringLiteral("--server"), _baseUrl,
                     QStringLiteral("--host-name"), names[host]},
                    &linked, host)
                != 0
            || !linked.startsWith(QLatin1String("LINKED host=")))
            return QStringLiteral("halvex-host link failed: ") + linked;
        // "LINKED host=" is 12 characters long, so "LINKED host=42 more" leaves "42 more", and the
        // section up to the first space gives 42.
        _hostIds[host] = linked.mid(12).section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    // This peer links over HTTP itself instead of through halvex-host. The id and token in the
    // answer are what it then presents on the channel.
    const QJsonObject raw = _http->post(QStringLiteral("/host/link"),
                                        {{QStringLiteral("linkCode"), _linkCode()},
                                         {QStringLiteral("machine"), QStringLiteral("SCAN-PC")},
                                         {QStringLiteral("hostName"), QStringLiteral("Scanner")},
                                         {QStringLiteral("hostUser"), QStringLiteral("clerk")},
                                         {QStringLiteral("hostEmail"), QStringLiteral("clerk@example.test")}});
    _rawHost = std::make_unique<testsupport::Peer>();
    if (!_rawHost->open(AppConfig::instance().wsUrl))
        return QStringLiteral("the raw host could not connect");
    _rawHost->send({{QStringLiteral("type"), QStringLiteral("host_connect")},
                    {QStringLiteral("hostId"), raw.value(QStringLiteral("hostId"))},
                    {QStringLiteral("hostToken"), raw.value(QStringLiteral("hostToken"))}});
    if (!_rawHost->waitFor(QStringLiteral("host_connected")))
        return QStringLiteral("the raw host was not accepted");

    // The application's own wiring: notifications and the shell's dialog chain.
    // A real notification daemon on the test session's bus and display, as a desktop has
    // (with its built-in settings, not the machine's).
    const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
    auto* bus = QDBusConnection::sessionBus().interface();
    const QString daemonName = QStringLiteral("org.freedesktop.Notifications");
    // Only one process can own the notification name on a bus, so none is started where a daemon
    // already answers. Without dunst, a display or a bus, set-up goes on and
    // hasNotificationDaemon() stays false.
    if (!dunst.isEmpty() && qEnvironmentVariableIsSet("DISPLAY") && bus && !bus->isServiceRegistered(daemonName)) {
        const QString config = _daemonDir.filePath(QStringLiteral("dunstrc"));
        // Opening for writing creates the empty file, and the temporary QFile closes it at the end
        // of the statement.
        QFile(config).open(QIODevice::WriteOnly);
        _notificationDaemon.start(dunst, {QStringLiteral("-conf"), config});
        if (!QTest::qWaitFor([&] { return bus->isServiceRegistered(daemonName).value(); }, 5000))
            return QStringLiteral("the notification daemon did not come up");
    }
    AppNotifier::instance().setBackend(
        std::make_unique<RecordingNotificationBackend>(&notifications, &closedNotifications));
    // Records the path and reports success, so that no viewer is launched during a test.
    SignRequestService::instance().setFileOpener([this](const QString& path) {
        openedFiles << path;
        return true;
    });
    installFeatureHooks();
    ShellHooks::instance().certRegistry.reset(); // the certificates tab is not under test here
    // Shortened so that cases do not sit through the real delays; fields not set here keep their
    // defaults.
    SignRequestDialogTimings timings;
    timings.successClose = 150ms;
    timings.copiedFor = 300ms;
    timings.countdownTick = 50ms;
    setSignRequestDialogTimings(timings);

    // The application's theme, as the root view applies it.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        HalvexTheme::dark().apply(*app);
    _shell = std::make_unique<HomeShell>();
    _shell->resize(1100, 720);
    _shell->show();
    _shell->activateWindow();
    if (!QTest::qWaitForWindowExposed(_shell.get()))
        return QStringLiteral("the window was not shown");
    // Returning only once the application's channel is up keeps a case's first request from racing
    // the connection.
    if (!QTest::qWaitFor([] { return SignRequestService::instance().connected(); }, 10000))
        return QStringLiteral("the realtime channel did not connect");
    return {};
}

// Any index other than 0 selects the second credentials file. The returned run owns the process,
// and QProcess kills a child still running when it is destroyed, so the caller must keep the run
// for as long as the host is needed.
HostRun SignDialogRig::startHost(const QStringList& args, int host)
{
    HostRun run{std::make_unique<QProcess>()};
    run.process->setProgram(QStringLiteral(HALVEX_HOST_BIN));
    run.process->setArguments(QStringList{QStringLiteral("--credentials"), host == 0 ? _credentials : _credentials2} + args);
    run.process->setProcessChannelMode(QProcess::SeparateChannels);
    run.process->start();
    run.process->waitForStarted(5000);
    return run;
}

// Returns -1 for a crash or when 60 s pass. On that timeout `output` is left untouched, and the
// host is killed as `run` goes out of scope.
int SignDialogRig::runHost(const QStringList& args, QString* output, int host)
{
    HostRun run = startHost(args, host);
    // The host waits on the channel; the event loop keeps the application answering.
    if (!QTest::qWaitFor([&] { return run.process->state() == QProcess::NotRunning; }, 60000))
        return -1;
    if (output)
        *output = run.output();
    return run.process->exitStatus() == QProcess::NormalExit ? run.process->exitCode() : -1;
}

// `host` indexes _hostIds, so it must be 0 or 1. An answer without "ok" counts as false.
bool SignDialogRig::setHostSuspended(int host, bool suspended)
{
    const QJsonObject answer = _http->post(QStringLiteral("/ws/host/suspend"),
                                           {{QStringLiteral("userId"), _account.id},
                                            {QStringLiteral("hostId"), QString::number(_hostIds[host])},
                                            {QStringLiteral("suspended"), suspended}},
                                           _account.token);
    return answer.value(QStringLiteral("ok")).toBool();
}

// Expired or dismissed notifications do not count. The list is not emptied between cases, so ids
// from earlier ones still match.
bool SignDialogRig::closedOnRequest(const QString& notificationId) const
{
    for (const ClosedNotification& c : closedNotifications)
        if (c.id == notificationId && c.reason == 3)
            return true;
    return false;
}

// A closed dialog can remain a child of the window until it is deleted, so those are passed over.
// Null before the shell exists.
_SignRequestDialog* SignDialogRig::dialog() const
{
    if (!_shell)
        return nullptr;
    for (auto* d : _shell->window()->findChildren<_SignRequestDialog*>())
        if (!d->isClosed())
            return d;
    return nullptr;
}

QString hashHexOf(const QByteArray& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

// For a missing label "title" this gives "<no title>", so a failed comparison names the label that
// was not there.
QString labelText(QWidget* root, const QString& name)
{
    auto* label = shown<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<no %1>").arg(name);
}

// The button must already be shown when this is called; only its layout is waited for. That wait
// runs events which may delete the button, hence the QPointer: the condition then stays false and
// the click is reported as failed.
bool click(QWidget* root, const QString& name)
{
    QPointer<QPushButton> b = shown<QPushButton>(root, name);
    if (!b || !QTest::qWaitFor([&] { return b && b->isVisible() && b->width() > 0; }, 5000))
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

void SignDialogRig::sendRaw(const QString& sessionId, const QJsonObject& extra)
{
    QJsonObject request{{QStringLiteral("type"), QStringLiteral("sign_request")},
                        {QStringLiteral("sessionId"), sessionId},
                        {QStringLiteral("certId"), _certId},
                        {QStringLiteral("hash"), hashHexOf(sessionId.toUtf8())},
                        {QStringLiteral("appName"), QStringLiteral("Scan Station")}};
    // Inserted last so that `extra` wins: a "hash" in it replaces the one computed above. An
    // undefined value removes the member, which allows incomplete requests.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        request.insert(it.key(), it.value());
    _rawHost->send(request);
}

void SignDialogRig::endCase()
{
    auto& service = SignRequestService::instance();
    // Only a failed case is cleaned up by force. In a passing one, a leftover dialog or request
    // has to show up in the checks below.
    if (QTest::currentTestFailed()) {
        if (dialog())
            dialog()->_reject();
        // Several requests may be waiting, so rejecting goes on until none is current.
        while (service.current())
            service.reject();
    }
    QTRY_VERIFY(!dialog());
    QTRY_VERIFY(!service.current());
    // Changes only the clock in a copy of the current timings, so the short delays from setUp stay
    // in force.
    setSignRequestDialogTimings([] {
        SignRequestDialogTimings t = signRequestDialogTimings();
        t.now = [] { return QDateTime::currentDateTime(); };
        return t;
    }());
}

} // namespace halvex::test
