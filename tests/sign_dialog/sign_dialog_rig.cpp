#include "sign_dialog_rig.h"

#include "features/shell/shell_hooks.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/e2ee.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"
#include "theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QStandardPaths>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace std::chrono_literals;

namespace halvex::test {

SignDialogRig::SignDialogRig() = default;

SignDialogRig::~SignDialogRig()
{
    if (_shell) {
        _shell->dispose();
        _shell.reset();
    }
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

QString SignDialogRig::_startServer()
{
    _server.setProgram(QStringLiteral(HALVEX_DEVSERVER_BIN));
    _server.setArguments({QStringLiteral("--fast-password-hash"), QStringLiteral("--quiet-codes")});
    _server.setStandardErrorFile(QProcess::nullDevice());
    _server.start();
    if (!_server.waitForStarted(5000))
        return QStringLiteral("halvex-devserver did not start");
    QByteArray line;
    while (!line.endsWith('\n')) {
        if (!_server.waitForReadyRead(10000))
            return QStringLiteral("halvex-devserver did not say it was ready");
        line += _server.readLine();
    }
    const auto match = QRegularExpression(QStringLiteral("http_url=(\\S+) ws_url=(\\S+)")).match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return QStringLiteral("unexpected ready line: ") + QString::fromUtf8(line);
    _baseUrl = match.captured(1);
    AppConfig::instance().serverUrl = _baseUrl;
    AppConfig::instance().wsUrl = match.captured(2);
    _http = std::make_unique<testsupport::Http>(_baseUrl);
    return {};
}

QString SignDialogRig::_linkCode()
{
    const QJsonObject gen = _http->post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), _certId}},
                                        _account.token);
    return gen.value(QStringLiteral("linkCode")).toString();
}

QString SignDialogRig::setUp()
{
    _token = std::make_unique<TokenFixture>();
    if (!_token->ok())
        return _token->error();
    _env = std::make_unique<TestEnv>();
    platform::SecretStore::instance().useMemoryOnly();
    _credentials = _env->path(QStringLiteral("host-credentials.json"));
    if (QString failure = _startServer(); !failure.isEmpty())
        return failure;

    // An account, confirmed with the code the back end "mailed".
    const QString email = QStringLiteral("signer@example.test");
    const QString password = QStringLiteral("correct horse 1");
    _http->post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Test User")},
                                                     {QStringLiteral("email"), email},
                                                     {QStringLiteral("password"), password},
                                                     {QStringLiteral("appType"), QStringLiteral("user")}});
    const QString code = _http->get(QStringLiteral("/dev/codes?email=signer%40example.test&purpose=signup"))
                             .value(QStringLiteral("code"))
                             .toString();
    const QJsonObject verified = _http->post(QStringLiteral("/api/auth/verify-otp"),
                                             {{QStringLiteral("email"), email},
                                              {QStringLiteral("otp"), code},
                                              {QStringLiteral("purpose"), QStringLiteral("signup")}});
    const QJsonObject data = verified.value(QStringLiteral("data")).toObject();
    _account = {data.value(QStringLiteral("id")).toInteger(), data.value(QStringLiteral("token")).toString(), email};
    if (_account.id <= 0)
        return QStringLiteral("sign-up failed: ") + QString::fromUtf8(QJsonDocument(verified).toJson());

    // The application signs in, with its keys and the token.
    auto& session = AuthSession::instance();
    QCoro::waitFor(session.load());
    if (!QCoro::waitFor(session.login(email, password)).succeeded())
        return QStringLiteral("the application could not sign in");
    QCoro::waitFor(E2ee::instance().init());
    QCoro::waitFor(TokenService::instance().refresh());
    const QString thumb = _token->thumbprint(QStringLiteral("leaf-rsa"));
    const auto certs = TokenService::instance().certs();
    const auto cert = std::find_if(certs.begin(), certs.end(), [&](const SignerCert& c) { return c.thumbprint == thumb; });
    if (cert == certs.end())
        return QStringLiteral("the token's certificate was not read");

    // The certificate is registered with a test signature made on the token.
    const QString ts = testsupport::localTimestamp(QDateTime::currentDateTime());
    SignHashArgs proof{QString::fromLatin1(QCryptographicHash::hash(ts.toUtf8(), QCryptographicHash::Sha256).toHex()),
                       cert->module, QString::fromLatin1(TokenFixture::kPin), thumb};
    const auto signature = QCoro::waitFor(TokenService::instance().signHash(proof));
    if (!signature.ok())
        return QStringLiteral("the test signature failed");
    const QJsonObject registration{
        {QStringLiteral("subject"), cert->subjectDn}, {QStringLiteral("issuer"), cert->issuerDn},
        {QStringLiteral("serialNumber"), cert->serialHex}, {QStringLiteral("thumbprint"), thumb},
        {QStringLiteral("tokenSerial"), QStringLiteral("0001")}, {QStringLiteral("notBefore"), QString()},
        {QStringLiteral("notAfter"), QString()}, {QStringLiteral("certDerBase64"), QString::fromLatin1(cert->der.toBase64())},
        {QStringLiteral("tokenLabel"), QStringLiteral("Halvex Token 1")}, {QStringLiteral("tokenModel"), QStringLiteral("SoftHSM")},
        {QStringLiteral("tokenMfr"), QStringLiteral("SoftHSM")}, {QStringLiteral("testSignature"), signature->signatureHex()},
        {QStringLiteral("testTimestamp"), ts}, {QStringLiteral("userId"), QString::number(_account.id)},
        {QStringLiteral("platform"), QStringLiteral("windows")}};
    const QJsonObject registered = _http->post(QStringLiteral("/api/device/register-cert"), registration, _account.token);
    _certId = registered.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
    if (_certId <= 0)
        return QStringLiteral("registration failed: ") + QString::fromUtf8(QJsonDocument(registered).toJson());

    // halvex-host links with one code; a raw channel peer with another.
    QString linked;
    if (runHost({QStringLiteral("link"), _linkCode(), QStringLiteral("--server"), _baseUrl,
                 QStringLiteral("--host-name"), QStringLiteral("Front Desk")},
                &linked)
            != 0
        || !linked.startsWith(QLatin1String("LINKED")))
        return QStringLiteral("halvex-host link failed: ") + linked;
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
    if (!dunst.isEmpty() && qEnvironmentVariableIsSet("DISPLAY") && bus && !bus->isServiceRegistered(daemonName)) {
        const QString config = _daemonDir.filePath(QStringLiteral("dunstrc"));
        QFile(config).open(QIODevice::WriteOnly);
        _notificationDaemon.start(dunst, {QStringLiteral("-conf"), config});
        if (!QTest::qWaitFor([&] { return bus->isServiceRegistered(daemonName).value(); }, 5000))
            return QStringLiteral("the notification daemon did not come up");
    }
    AppNotifier::instance().setBackend(std::make_unique<RecordingNotificationBackend>(&notifications));
    SignRequestService::instance().setFileOpener([this](const QString& path) {
        openedFiles << path;
        return true;
    });
    installFeatureHooks();
    ShellHooks::instance().certRegistry.reset(); // the certificates tab is not under test here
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
    if (!QTest::qWaitFor([] { return SignRequestService::instance().connected(); }, 10000))
        return QStringLiteral("the realtime channel did not connect");
    return {};
}

HostRun SignDialogRig::startHost(const QStringList& args)
{
    HostRun run{std::make_unique<QProcess>()};
    run.process->setProgram(QStringLiteral(HALVEX_HOST_BIN));
    run.process->setArguments(QStringList{QStringLiteral("--credentials"), _credentials} + args);
    run.process->setProcessChannelMode(QProcess::SeparateChannels);
    run.process->start();
    run.process->waitForStarted(5000);
    return run;
}

int SignDialogRig::runHost(const QStringList& args, QString* output)
{
    HostRun run = startHost(args);
    // The host waits on the channel; the event loop keeps the application answering.
    if (!QTest::qWaitFor([&] { return run.process->state() == QProcess::NotRunning; }, 60000))
        return -1;
    if (output)
        *output = run.output();
    return run.process->exitStatus() == QProcess::NormalExit ? run.process->exitCode() : -1;
}

_SignRequestDialog* SignDialogRig::dialog() const
{
    if (!_shell)
        return nullptr;
    for (auto* d : _shell->window()->findChildren<_SignRequestDialog*>())
        if (!d->isClosed())
            return d;
    return nullptr;
}

} // namespace halvex::test
