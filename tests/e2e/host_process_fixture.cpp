/*
 * Runs the development server as a child process and prepares an account that can sign through it.
 * start() learns the port and both URLs from the server's first output line; a test passes them on
 * to setUpSigner(), whose steps build on each other: sign-up, confirmation, login, keys,
 * certificate list, proof, registration. That sign-in lives in process-wide singletons, so it
 * outlasts the returned Signer. ProgramRun::finish() collects the output and exit code of other
 * programs a test runs.
 */
#include "host_process_fixture.h"

#include "services/auth_session.h"
#include "services/config.h"
#include "services/e2ee.h"
#include "services/token/token_service.h"
#include "support/token_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace halvex;

namespace host_e2e {

DevServerProcess::DevServerProcess(QString program, QString dir, QStringList extraArgs)
    : _program(std::move(program)), _dir(std::move(dir)), _extraArgs(std::move(extraArgs))
{
}

// A stop that fails goes unreported here; the QProcess destructor then kills what is left.
DevServerProcess::~DevServerProcess()
{
    stop();
}

QString DevServerProcess::dbPath() const
{
    return QDir(_dir).filePath(QStringLiteral("dev.sqlite"));
}

// A restart replaces the QProcess object, and destroying one whose child still runs kills it, so
// call stop() first to have the relay state written. After a false result the child may still be
// running until stop() or the destructor ends it.
bool DevServerProcess::start()
{
    _process = std::make_unique<QProcess>();
    // Errors go to a file, which leaves standard output to the ready line; appending keeps the log
    // of earlier starts.
    _process->setStandardErrorFile(QDir(_dir).filePath(QStringLiteral("devserver.log")), QIODevice::Append);
    // _port is 0 at the first start and the ready line tells the real one; later starts pass that
    // number again, so URLs already handed out stay valid.
    _process->start(_program, QStringList{QStringLiteral("--fast-password-hash"), QStringLiteral("--quiet-codes"),
                                          QStringLiteral("--port"), QString::number(_port), QStringLiteral("--db"), dbPath(),
                                          QStringLiteral("--relay-state"), QDir(_dir).filePath(QStringLiteral("relay.json"))}
                                  + _extraArgs);
    if (!_process->waitForStarted(5000))
        return false;
    if (!QTest::qWaitFor([&] { return _process->canReadLine() || _process->state() == QProcess::NotRunning; }, 10000))
        return false;
    // A line with "http_port=40123" sets _port to 40123. What follows "db=" is left unread, since
    // dbPath() already gives it.
    static const QRegularExpression ready(QStringLiteral("^HALVEX_DEVSERVER http_port=(\\d+) http_url=(\\S+) ws_url=(\\S+) db="));
    const auto m = ready.match(QString::fromUtf8(_process->readLine()));
    if (!m.hasMatch())
        return false;
    _port = static_cast<quint16>(m.captured(1).toUInt());
    httpUrl = m.captured(2);
    wsUrl = m.captured(3);
    return true;
}

// A server that was never started or has already ended counts as stopped, whatever its exit code
// was. Otherwise the result is true only for a normal exit with code 0 within 10 seconds.
bool DevServerProcess::stop()
{
    if (!_process || _process->state() == QProcess::NotRunning)
        return true;
    _process->terminate();
    const bool done = QTest::qWaitFor([&] { return _process->state() == QProcess::NotRunning; }, 10000);
    return done && _process->exitStatus() == QProcess::NormalExit && _process->exitCode() == 0;
}

Signer setUpSigner(testsupport::Http& http, const QString& wsUrl, const halvex::test::TokenFixture& token)
{
    Signer out;
    // Returns a copy of what was gathered so far with certId forced to 0, so callers need to test
    // only certId.
    auto failed = [&out](const QString& why) {
        out.certId = 0;
        out.error = why;
        return out;
    };
    // An account, confirmed with the code from the development mailbox.
    const QString email = QStringLiteral("signer@example.test");
    out.password = QStringLiteral("correct horse 1");
    const QJsonObject signup = http.post(QStringLiteral("/api/auth/signup"),
                                         {{QStringLiteral("name"), QStringLiteral("Sam Signer")}, {QStringLiteral("email"), email},
                                          {QStringLiteral("password"), out.password}, {QStringLiteral("appType"), QStringLiteral("user")}});
    if (!signup.value(QStringLiteral("requiresOtp")).toBool())
        return failed(QStringLiteral("sign-up refused"));
    const QString code = http.get(QStringLiteral("/dev/codes?email=signer%40example.test")).value(QStringLiteral("code")).toString();
    const QJsonObject data = http.post(QStringLiteral("/api/auth/verify-otp"),
                                       {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code},
                                        {QStringLiteral("purpose"), QStringLiteral("signup")}})
                                 .value(QStringLiteral("data")).toObject();
    out.account = {data.value(QStringLiteral("id")).toInteger(), data.value(QStringLiteral("token")).toString(), email};
    if (out.account.id <= 0)
        return failed(QStringLiteral("the account was not confirmed"));

    // The application signs in, with its keys and the token.
    AppConfig::instance().serverUrl = http.baseUrl();
    AppConfig::instance().wsUrl = wsUrl;
    auto& session = AuthSession::instance();
    // waitFor() runs an event loop until the coroutine ends, so these calls happen strictly one
    // after another.
    QCoro::waitFor(session.load());
    if (!QCoro::waitFor(session.login(email, out.password)).succeeded())
        return failed(QStringLiteral("the application could not sign in"));
    QCoro::waitFor(E2ee::instance().init());
    QCoro::waitFor(TokenService::instance().refresh());
    const QString thumb = token.thumbprint(QStringLiteral("leaf-rsa"));
    // A copy, because `cert` points into it and is used after further waits.
    const auto certs = TokenService::instance().certs();
    const auto cert = std::find_if(certs.begin(), certs.end(), [&](const SignerCert& c) { return c.thumbprint == thumb; });
    if (cert == certs.end())
        return failed(QStringLiteral("the token's certificate is not listed"));

    // The token's certificate is registered with a proof signed on the token.
    const QString ts = testsupport::localTimestamp(QDateTime::currentDateTime());
    // The string signed here is sent below as "testTimestamp"; taking the time again could give
    // another text that the signature does not cover.
    SignHashArgs proof{QString::fromLatin1(QCryptographicHash::hash(ts.toUtf8(), QCryptographicHash::Sha256).toHex()),
                       cert->module, QString::fromLatin1(test::TokenFixture::kPin), thumb};
    const auto signature = QCoro::waitFor(TokenService::instance().signHash(proof));
    if (!signature.ok())
        return failed(QStringLiteral("the proof could not be signed"));
    const QJsonObject registration{
        {QStringLiteral("subject"), cert->subjectDn}, {QStringLiteral("issuer"), cert->issuerDn},
        {QStringLiteral("serialNumber"), cert->serialHex}, {QStringLiteral("thumbprint"), thumb},
        {QStringLiteral("tokenSerial"), QStringLiteral("0001")}, {QStringLiteral("notBefore"), QString()},
        {QStringLiteral("notAfter"), QString()}, {QStringLiteral("certDerBase64"), QString::fromLatin1(cert->der.toBase64())},
        {QStringLiteral("tokenLabel"), QStringLiteral("Halvex Token 1")}, {QStringLiteral("tokenModel"), QStringLiteral("SoftHSM")},
        {QStringLiteral("tokenMfr"), QStringLiteral("SoftHSM")}, {QStringLiteral("testSignature"), signature->signatureHex()},
        {QStringLiteral("testTimestamp"), ts}, {QStringLiteral("userId"), QString::number(out.account.id)},
        {QStringLiteral("platform"), QStringLiteral("windows")}};
    const QJsonObject registered = http.post(QStringLiteral("/api/device/register-cert"), registration, out.account.token);
    out.certId = registered.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
    // The server's whole reply becomes the error text, so the failing test prints whatever reason
    // it gives.
    if (out.certId <= 0)
        return failed(QString::fromUtf8(QJsonDocument(registered).toJson(QJsonDocument::Compact)));
    return out;
}

int ProgramRun::finish(int timeoutMs)
{
    const bool done = QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, timeoutMs);
    // Read before the kill, so a run that hangs still leaves what it printed up to then in
    // `output`.
    output += process->readAllStandardOutput();
    if (!done) {
        process->kill();
        process->waitForFinished(2000);
        return -1;
    }
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() != 0)
        qInfo().noquote() << process->program() << "exited" << process->exitCode() << ":" << output
                          << process->readAllStandardError();
    // exitCode() has no meaning after a crash, hence the -1.
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

} // namespace host_e2e
