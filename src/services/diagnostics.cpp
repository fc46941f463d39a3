/*
 * Builds the support report as text and runs the token check that is part of it. checkToken() has
 * the local signing helper list certificates through one module after another, checkModule() turns
 * each answer into counts, and the best module decides the overall result, which summary() puts
 * into words. diagnosticsReport() collects lines from the libraries, the back-end probe, the
 * session, the channel, that check, the registry and the log. Redaction runs last, over the joined
 * text, so a line added after it would go out unredacted.
 */
#include "services/diagnostics.h"

#include "platform/token_modules.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/log_file.h"
#include "services/sign_request_service.h"
#include "services/token/local_signer.h"
#include "services/token/signer_cert.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>

#include <qcoro/qcoronetworkreply.h>

#include <openssl/crypto.h>
#include <sodium.h>

namespace halvex {

namespace {

// Compiled in, so the report shows this value even when config.json sets a different app_version.
const QString kVersion = QStringLiteral("1.0.2");

// Recognises load failures by the wording of the helper's warnings, so a change of that wording
// has to be repeated here. A warning that matches none of the texts does not affect the module's
// result.
bool isLoadProblem(const QString& warning)
{
    return warning.contains(QLatin1String("cannot load PKCS#11 module"))
           || warning.contains(QLatin1String("not a PKCS#11 module"))
           || warning.contains(QLatin1String("failed to initialise"));
}

// The module name is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle once the call is suspended.
QCoro::Task<ModuleCheck> checkModule(QString module)
{
    ModuleCheck check;
    check.module = module;
    QJsonObject request;
    request.insert(QStringLiteral("cmd"), QStringLiteral("list_certs"));
    request.insert(QStringLiteral("module"), module);
    const LocalSignOutcome<QJsonObject> answer = co_await LocalSigner::instance()._run(std::move(request));
    // When the request itself fails, the error becomes the module's problem, and loaded keeps its
    // default of false.
    if (!answer) {
        check.problem = answer.error().toString();
        co_return check;
    }
    const QJsonArray warnings = answer->value(QLatin1String("warnings")).toArray();
    // With several load warnings the last one is kept.
    for (const QJsonValue& w : warnings) {
        if (isLoadProblem(w.toString()))
            check.problem = w.toString();
    }
    const QJsonArray certs = answer->value(QLatin1String("certs")).toArray();
    // Listed certificates outweigh a load warning: a module with one warning and two certificates
    // counts as loaded and its problem is cleared. A module with neither also counts as loaded,
    // which checkToken() later reads as "no token".
    check.loaded = check.problem.isEmpty() || !certs.isEmpty();
    if (check.loaded)
        check.problem.clear();
    for (const QJsonValue& element : certs) {
        const QJsonObject o = element.toObject();
        // Decoding is strict, so an entry with damaged base64 is skipped and appears in neither
        // count.
        auto der = QByteArray::fromBase64Encoding(o.value(QLatin1String("der_b64")).toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
        if (!der)
            continue;
        TokenCert cert = LocalSigner::_tokenCertFrom(o);
        cert.der = std::move(*der);
        ++check.certificates;
        // The first certificate with a non-empty token label names the token for the whole module.
        if (check.label.isEmpty())
            check.label = cert.tokenLabel;
        if (SignerCert::fromToken(cert).isSignCapable())
            ++check.signing;
    }
    co_return check;
}

QString helperLine()
{
    const QString path = LocalSigner::_helperPath();
    if (!path.isEmpty())
        return path;
    // An empty path can mean that the helper is missing or that it was refused; a recorded refusal
    // selects the fuller text.
    return LocalSigner::helperRefusal().isEmpty() ? QStringLiteral("not found") : LocalSigner::unavailableText();
}

QString yesNo(bool b)
{
    return b ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

QString TokenCheck::summary() const
{
    // The overall sentence is worked out first because a failed chosen module is only put in front
    // of it. The report can thus say that the user's module did not load and still name a token
    // found through another one.
    QString overall = _overall();
    // A chosen module that does not load is named first: the user picked it for a reason.
    if (!chosen.isEmpty() && !modules.isEmpty() && modules.first().module == chosen && !modules.first().loaded)
        return QStringLiteral("Your module: %1 (%2). %3").arg(kNoModule, modules.first().problem, overall);
    return overall;
}

QString TokenCheck::_overall() const
{
    switch (result) {
    case Result::NoHelper:
        return helperProblem.isEmpty() ? LocalSigner::kNotFound : helperProblem;
    case Result::NoModule:
        return kNoModule;
    case Result::NoToken:
        return kNoToken;
    case Result::NoSigningCert:
        return kNoSigningCert;
    case Result::Found:
        break;
    }
    // Reached only for Found. The first module in search order with a signing certificate is
    // named, so with counts 0, 2 and 1 the second one is reported with "2 signing certificates".
    for (const ModuleCheck& m : modules) {
        if (m.signing > 0) {
            const QString name = m.label.isEmpty() ? QStringLiteral("a token") : QStringLiteral("\u201C%1\u201D").arg(m.label);
            return QStringLiteral("Found %1 with %2 signing certificate%3 through %4")
                .arg(name)
                .arg(m.signing)
                .arg(m.signing == 1 ? QString() : QStringLiteral("s"), m.module);
        }
    }
    return QString();
}

QStringList TokenCheck::foundModules() const
{
    QStringList found;
    for (const ModuleCheck& m : modules) {
        if (m.loaded)
            found.append(m.module);
    }
    return found;
}

QCoro::Task<TokenCheck> checkToken()
{
    const QStringList modules = platform::moduleSearchOrder();
    co_return co_await checkToken(modules, platform::chosenModule());
}

QCoro::Task<TokenCheck> checkToken(QStringList modules, QString chosen)
{
    TokenCheck check;
    check.chosen = chosen;
    // Without a helper no module can be asked, so the check ends here with an empty module list
    // and the helper's reason.
    const bool available = co_await LocalSigner::instance().isAvailable();
    if (!available) {
        check.result = TokenCheck::Result::NoHelper;
        check.helperProblem = LocalSigner::unavailableText();
        co_return check;
    }
    // Modules are asked one at a time, and results keep the order of the input. summary() depends
    // on that order, as it looks for the chosen module only in first place.
    for (const QString& module : modules) {
        ModuleCheck one = co_await checkModule(module);
        check.modules.append(std::move(one));
    }
    // Starts at the lowest outcome possible once a helper exists; modules that did not load never
    // raise it.
    check.result = TokenCheck::Result::NoModule;
    for (const ModuleCheck& m : std::as_const(check.modules)) {
        if (!m.loaded)
            continue;
        TokenCheck::Result r = TokenCheck::Result::NoToken;
        if (m.signing > 0)
            r = TokenCheck::Result::Found;
        else if (m.certificates > 0)
            r = TokenCheck::Result::NoSigningCert;
        // Compares by the declaration order of Result, which runs from worst to best. If one
        // module loads without certificates (NoToken, 2) and another lists two that cannot sign
        // (NoSigningCert, 3), the result is NoSigningCert. Reordering the enum would change which
        // outcome wins.
        if (int(r) > int(check.result))
            check.result = r;
    }
    co_return check;
}

QCoro::Task<QString> probeBackEnd(QString baseUrl)
{
    // Lives in the coroutine's frame, so it outlasts the wait for its reply.
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(baseUrl + QStringLiteral("/"))};
    request.setTransferTimeout(4000);
    QNetworkReply* reply = nam.get(request);
    co_await qCoro(reply).waitForFinished();
    QString answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The status attribute exists only when an HTTP answer arrived. A 404 or 500 therefore still
    // counts as answering, while a refused connection or a timeout gives the error text.
    if (status.isValid())
        answer = QStringLiteral("answers (HTTP %1)").arg(status.toInt());
    else
        answer = QStringLiteral("does not answer (%1)").arg(reply->errorString());
    reply->deleteLater();
    co_return answer;
}

QCoro::Task<QString> diagnosticsReport()
{
    QStringList r;
    // Each entry becomes one line of the report, and an empty string becomes a blank line between
    // sections.
    r << QStringLiteral("Halvex User diagnostics")
      << QStringLiteral("Created: %1").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
      << QString()
      << QStringLiteral("Version: %1").arg(kVersion)
      << QStringLiteral("Build: %1, %2, Qt %3").arg(QSysInfo::buildAbi(), QStringLiteral(__DATE__), QStringLiteral(QT_VERSION_STR))
      << QStringLiteral("System: %1 (%2, kernel %3)")
             .arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture(), QSysInfo::kernelVersion())
      << QStringLiteral("Qt: %1").arg(QString::fromLatin1(qVersion()))
      << QStringLiteral("OpenSSL: %1").arg(QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)))
      << QStringLiteral("libsodium: %1").arg(QString::fromLatin1(sodium_version_string()))
      << QStringLiteral("Program: %1").arg(QCoreApplication::applicationFilePath())
      << QStringLiteral("Local-sign helper: %1").arg(helperLine());

    // Copied before the wait, so the line names the address that was really probed even if the
    // configuration changes meanwhile.
    const QString server = AppConfig::instance().serverUrl;
    const QString answers = co_await probeBackEnd(server);
    r << QString() << QStringLiteral("Back end: %1, %2").arg(server, answers);
    const auto& auth = AuthSession::instance();
    r << QStringLiteral("Signed in: %1").arg(yesNo(auth.token().has_value()));
    UserWsClient* channel = SignRequestService::instance().client();
    // Stays "closed" when there is no channel object at all, as well as when the channel is
    // neither connected nor connecting.
    QString state = QStringLiteral("closed");
    if (channel && channel->isConnected())
        state = QStringLiteral("connected");
    else if (channel && channel->isConnecting())
        state = QStringLiteral("connecting");
    r << QStringLiteral("Channel: %1").arg(state);
    const HttpTraffic& http = auth.traffic();
    const UserWsClient::Traffic ws = channel ? channel->traffic() : UserWsClient::Traffic{};
    r << QStringLiteral("Received since start: %1 HTTP answers, %2 bytes; %3 channel messages, %4 bytes")
             .arg(http.answers)
             .arg(http.bytesReceived)
             .arg(ws.messages)
             .arg(ws.bytesReceived);

    // The summary is added to this line through r.last() after the check, so nothing may be
    // appended to the list in between.
    r << QString() << QStringLiteral("Token check: ");
    const TokenCheck check = co_await checkToken();
    r.last() += check.summary();
    auto& tokens = TokenService::instance();
    r << QStringLiteral("  In use: %1").arg(tokens.module().isEmpty() ? QStringLiteral("none") : tokens.module());
    for (const ModuleCheck& m : check.modules) {
        if (!m.loaded)
            r << QStringLiteral("  %1: not loaded (%2)").arg(m.module, m.problem);
        else
            r << QStringLiteral("  %1: loaded, %2 certificate(s), %3 can sign%4")
                     .arg(m.module)
                     .arg(m.certificates)
                     .arg(m.signing)
                     .arg(m.label.isEmpty() ? QString() : QStringLiteral(", label \u201C%1\u201D").arg(m.label));
    }

    r << QString() << QStringLiteral("Certificates on the token:");
    const auto& registry = CertRegistry::instance();
    if (tokens.allCerts().isEmpty())
        r << QStringLiteral("  none");
    for (const SignerCert& c : tokens.allCerts()) {
        // The first matching state wins, so the order is a ranking: a certificate that is both
        // registered and revoked shows as "revoked". "cannot sign" appears only when no registry
        // state applies, and "not registered" is left for a certificate that can sign but is in
        // none of them.
        QString state = QStringLiteral("not registered");
        if (registry.isRevoked(c))
            state = QStringLiteral("revoked");
        else if (registry.isRegistered(c))
            state = QStringLiteral("registered");
        else if (registry.isUntrusted(c))
            state = QStringLiteral("untrusted issuer");
        else if (registry.isIssuerUnfetched(c))
            state = QStringLiteral("issuer certificate could not be fetched");
        else if (!c.isSignCapable())
            state = QStringLiteral("cannot sign");
        r << QStringLiteral("  %1, issued by %2, serial %3, thumbprint %4: %5")
                 .arg(c.subjectCn, c.issuerCn, c.serialHex, c.thumbprint, state);
    }

    r << QString() << QStringLiteral("Log (last 200 lines):");
    r << LogFile::lastLines(200);

    // The lines are joined first so that the redaction sees the whole text, log included. The
    // session token is then replaced literally, but only from four characters up, since a shorter
    // text would also match unrelated parts of the report.
    QString report = redactSecrets(r.join(u'\n') + u'\n');
    // The session's own token, wherever it would stand, whatever its shape.
    if (auth.token() && auth.token()->size() >= 4)
        report.replace(*auth.token(), QStringLiteral("<hidden>"));
    co_return report;
}

} // namespace halvex
