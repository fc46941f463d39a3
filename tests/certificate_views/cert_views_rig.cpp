/*
 * Builds a complete certificate environment on this machine: a PKI whose CA files and CRLs are
 * served over loopback HTTP, an OCSP responder, a software token, a development back end with a
 * signed-in account, and a window. setUp() has to succeed before anything else is used, as the
 * other methods work on the folders, servers and account it leaves behind. Some methods then
 * change the surroundings, by hiding the token or the CA certificates, while others talk to the
 * back end directly, past the application's registry. The singletons are shared with the code
 * under test, so setUp() resets several of them.
 */
#include "cert_views_rig.h"

#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/cert_registration.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/revocation.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "theme.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <openssl/evp.h>

using namespace std::chrono_literals;

namespace halvex::test {

namespace {

ScriptedHttpServer::Reply bytesReply(const QByteArray& body, int status = 200)
{
    return ScriptedHttpServer::Reply{status, "application/pkix-cert", body, 0ms, false};
}

// Sends one request and blocks the caller, with the event loop running, until the answer is there
// or 20 s have passed. A timeout, a network error or a body that is not a JSON object all give an
// empty object, which callers read as 0 or an empty list. Anything but POST goes out as GET,
// without the body.
QJsonObject httpJson(const QString& method, const QUrl& url, const QByteArray& body, const QString& token)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = method == QLatin1String("POST") ? nam.post(request, body) : nam.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that has already finished will not signal again, and waiting for it would cost the
    // full 20 s.
    if (!reply->isFinished())
        finished.wait(20000);
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

} // namespace

CertViewsRig::CertViewsRig() = default;

// The window goes first, while the servers its views may be using still run. This also has to work
// after a setUp() that stopped half-way.
CertViewsRig::~CertViewsRig()
{
    _window.reset();
    _server.stop();
    _ocsp.stop();
}

// Returns an empty string on success, otherwise the text of the first error, and leaves what was
// started to the destructor. The steps build on each other: the token is made from the PKI, the
// back end trusts its root, and the account needs the back end.
QString CertViewsRig::setUp(const QStringList& tokenOptions)
{
    if (!_dir.isValid())
        return QStringLiteral("no temporary folder");
    _env = std::make_unique<TestEnv>();
    platform::SecretStore::instance().useMemoryOnly();

    // The PKI, its CA certificates and CRLs on loopback, and its OCSP responder.
    _ca = std::make_unique<ScriptedHttpServer>();
    // The port is chosen before the responder runs because its address is handed to makePki(); the
    // responder must later start on this same port.
    const quint16 ocspPort = freePort();
    _pki = _dir.filePath(QStringLiteral("pki"));
    QString error = makePki(QStringLiteral(HALVEX_FIXTURES_DIR), _pki, _ca->baseUrl(),
                            QStringLiteral("http://127.0.0.1:%1/ocsp").arg(ocspPort));
    if (!error.isEmpty())
        return error;
    // Each CRL is read once, here, and served under its CA's name, for example /crl/root-ca.crl.
    for (const char* crl : {"root-ca", "intermediate-ca"})
        _ca->setRoute(QByteArray("/crl/") + crl + ".crl",
                      bytesReply(readFile(pkiPath(QStringLiteral("www/crl/%1.crl").arg(QLatin1String(crl))))));
    serveChain(true);
    error = _ocsp.start(pkiPath(QStringLiteral("ca/intermediate/index.txt")), pkiPath(QStringLiteral("intermediate-ca.pem")),
                        pkiPath(QStringLiteral("ocsp-responder.pem")), pkiPath(QStringLiteral("ocsp-responder.key.pem")),
                        ocspPort);
    if (!error.isEmpty())
        return error;

    // The token, read through the real helper.
    error = makeToken(QStringLiteral(HALVEX_FIXTURES_DIR), _dir.filePath(QStringLiteral("token")), _pki,
                      QString::fromLatin1(kPin), tokenOptions);
    if (!error.isEmpty())
        return error;
    // Read after makeToken(), when the variable points to the new token; plugToken() restores this
    // value.
    _tokenConf = qEnvironmentVariable("SOFTHSM2_CONF");
    QFile empty(_dir.filePath(QStringLiteral("unplugged/softhsm2.conf")));
    // This also creates the "unplugged" folder itself, so it has to come before the configuration
    // file in it is opened.
    QDir().mkpath(_dir.filePath(QStringLiteral("unplugged/tokens")));
    if (!empty.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the unplugged token configuration");
    // Points SoftHSM at an empty token folder, which makes the token look removed without touching
    // its files.
    empty.write("directories.tokendir = " + _dir.filePath(QStringLiteral("unplugged/tokens")).toUtf8() + "\nobjectstore.backend = file\n");
    empty.close();
    qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
    // Reset after the environment is set, so that nothing learned from an earlier rig in the same
    // process is carried over.
    LocalSigner::instance().resetForTests();
    TokenService::instance().resetForTests();

    // The back end, trusting the PKI's root.
    error = _server.start(QStringLiteral(HALVEX_DEVSERVER_BIN),
                          {QStringLiteral("--trusted-root"), pkiPath(QStringLiteral("root-ca.pem"))});
    if (!error.isEmpty())
        return error;
    AppConfig::instance().serverUrl = _server.url();
    AuthSession::instance().setTimings({10s, 10s, 10s});
    CertRegistry& registry = CertRegistry::instance();
    // Reset before the repository address and timings are set, so that these stay in force.
    registry.resetForTests();
    registry.setCaRepositoryUrl(_ca->baseUrl() + QStringLiteral("/repo"));
    registry.setTimings({3s});
    if (QString e = signUpNew(QStringLiteral("Asha Rao")); !e.isEmpty())
        return e;

    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        HalvexTheme::dark().apply(*app);
    _window = std::make_unique<QWidget>();
    _window->setObjectName(QStringLiteral("rigWindow"));
    _window->resize(1000, 720);
    _window->show();
    if (!QTest::qWaitForWindowExposed(_window.get()))
        return QStringLiteral("the window was not shown");
    return {};
}

// Finds a certificate by the thumbprint of its PKI file, in lower case. It sees only what the
// token service has already loaded, and gives a default-made SignerCert when there is no match.
SignerCert CertViewsRig::tokenCert(const QString& name) const
{
    const QString wanted = thumbprint(name);
    for (const SignerCert& c : TokenService::instance().allCerts())
        if (c.thumbprint.toLower() == wanted)
            return c;
    return {};
}

// The counter goes up with each call, so every account gets an email of its own and several can be
// made on one back end.
QString CertViewsRig::signUpNew(const QString& name)
{
    const QString email = QStringLiteral("user%1@example.test").arg(++_accounts);
    return _server.signUp(name, email, QStringLiteral("correct horse %1").arg(_accounts));
}

qint64 CertViewsRig::registerAtBackEnd(const QString& certPem, const QString& keyPem)
{
    return registerAtBackEnd(loadIssued(certPem, keyPem));
}

// Registers a certificate without the dialog or the token, by making the proof of possession with
// the issued key itself. Returns the back end's certificate id, or 0 when the key or certificate
// is missing, the signing fails or the back end refuses.
qint64 CertViewsRig::registerAtBackEnd(const Issued& issued)
{
    if (issued.der.isEmpty() || !issued.key)
        return 0;
    // The very text that is hashed and signed is also sent as testTimestamp, so the back end can
    // compute the same digest to check the signature.
    const QString stamp = isoText(QDateTime::currentDateTime());
    const QByteArray digest = QCryptographicHash::hash(stamp.toUtf8(), QCryptographicHash::Sha256);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(issued.key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    size_t length = 0;
    // EVP_PKEY_sign takes a finished digest and not the message, so the hash is computed above and
    // only its type is named here. This first call, without a buffer, just asks for the largest
    // possible length.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_sign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(digest.constData()),
                         size_t(digest.size()))
               != 1)
        return 0;
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(digest.constData()), size_t(digest.size()))
        != 1)
        return 0;
    // The first length was an upper bound. An ECDSA signature is often a little shorter, for P-256
    // say 71 bytes out of 72, and the spare bytes must not be sent.
    signature.resize(qsizetype(length));
    const AuthSession& auth = AuthSession::instance();
    const QJsonObject body{{QStringLiteral("certDerBase64"), QString::fromLatin1(issued.der.toBase64())},
                           {QStringLiteral("thumbprint"), sha1Hex(issued.der)},
                           {QStringLiteral("testTimestamp"), stamp},
                           {QStringLiteral("testSignature"), QString::fromLatin1(signature.toHex())},
                           {QStringLiteral("userId"), QString::number(auth.userId().value_or(0))},
                           {QStringLiteral("platform"), QStringLiteral("linux")}};
    const QJsonObject answer = httpJson(QStringLiteral("POST"), QUrl(_server.url() + QStringLiteral("/api/device/register-cert")),
                                        QJsonDocument(body).toJson(QJsonDocument::Compact), auth.token().value_or(QString()));
    // Missing fields fall through to 0, so a refusal without data needs no check of its own.
    return answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
}

// Asks the back end itself and not CertRegistry, so a test can compare the two. A failed request
// looks the same as an account without certificates.
QJsonArray CertViewsRig::registeredAtBackEnd()
{
    const AuthSession& auth = AuthSession::instance();
    const QJsonObject answer = httpJson(
        QStringLiteral("GET"),
        QUrl(_server.url() + QStringLiteral("/api/host/link-cert?userId=%1").arg(auth.userId().value_or(0))), {},
        auth.token().value_or(QString()));
    return answer.value(QStringLiteral("certs")).toArray();
}

// Changes only the environment of this process: helpers started from now on see the empty token
// folder, while one already running keeps the environment it was started with.
void CertViewsRig::unplugToken()
{
    qputenv("SOFTHSM2_CONF", _dir.filePath(QStringLiteral("unplugged/softhsm2.conf")).toUtf8());
}

void CertViewsRig::plugToken()
{
    qputenv("SOFTHSM2_CONF", _tokenConf.toUtf8());
}

// With false, both CA certificates answer 404, as if the issuers could not be fetched; with true
// they are served again. The CRLs are not affected.
void CertViewsRig::serveChain(bool served)
{
    for (const char* ca : {"root-ca", "intermediate-ca"}) {
        const QByteArray path = QByteArray("/ca/") + ca + ".cer";
        _ca->setRoute(path, served ? bytesReply(readFile(pkiPath(QStringLiteral("www/ca/%1.cer").arg(QLatin1String(ca)))))
                                   : bytesReply("not here", 404));
    }
}

// Returns the host's exit code, or -1 if it did not start, crashed or was still running after 60
// s. The output is filled in only once the host has ended, standard output first and then standard
// error. Each run uses the same credentials file, so a later run finds what an earlier one stored.
int CertViewsRig::runHost(const QStringList& args, QString* output)
{
    QProcess host;
    host.setProgram(QStringLiteral(HALVEX_HOST_BIN));
    host.setArguments(QStringList{QStringLiteral("--credentials"), _dir.filePath(QStringLiteral("host-credentials.json"))}
                      + args);
    host.start();
    // Waits with the event loop running, because the loopback HTTP server lives in this process
    // and could not answer the host during a blocking wait.
    if (!host.waitForStarted(5000)
        || !QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, 60000))
        return -1;
    if (output)
        *output = QString::fromUtf8(host.readAllStandardOutput() + host.readAllStandardError());
    return host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
}

// A refresh already under way may have started before the latest change at the back end, so it is
// waited out and a new one is run after it.
void CertViewsRig::refreshRegistry()
{
    CertRegistry& registry = CertRegistry::instance();
    QTest::qWaitFor([&] { return !registry.loading(); }, 30000);
    QCoro::waitFor(registry.refresh());
}

} // namespace halvex::test
