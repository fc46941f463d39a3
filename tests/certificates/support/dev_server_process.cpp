/*
 * Runs the development server as a child process and creates a signed-in account on it. start
 * launches the binary, reads its standard output up to the first full line and takes the base URL
 * from it; signUp later uses that URL to fetch the confirmation code, so start must have succeeded
 * first. The sign-up itself goes through the process-wide AuthSession, whose state therefore
 * outlasts this object. stop is shared by the destructor and by start, which makes a restart
 * possible.
 */
#include "support/dev_server_process.h"

#include "services/auth_session.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUrlQuery>

#include <signal.h>
#include <sys/prctl.h>

namespace halvex::test {

DevServerProcess::~DevServerProcess()
{
    stop();
}

QString DevServerProcess::start(const QString& binary, const QStringList& options)
{
    stop();
    _process = std::make_unique<QProcess>();
    // Ends with this test process even when the test crashes.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    _process->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error is discarded, so that only standard output is searched for the ready line.
    _process->setStandardErrorFile(QProcess::nullDevice());
    _process->start(binary, QStringList{QStringLiteral("--fast-password-hash"), QStringLiteral("--quiet-codes")} + options);
    if (!_process->waitForStarted(10000))
        return QStringLiteral("halvex-devserver did not start");
    QByteArray output;
    const QDeadlineTimer deadline(30000);
    static const QRegularExpression urlKey(QStringLiteral(" http_url=(\\S+)"));
    while (!deadline.hasExpired()) {
        if (_process->state() == QProcess::NotRunning)
            return QStringLiteral("halvex-devserver ended: ") + QString::fromUtf8(output);
        // Short waits let the loop notice a server that has ended, or the deadline, within about
        // 200 ms.
        _process->waitForReadyRead(200);
        output += _process->readAllStandardOutput();
        // A read may end in the middle of a line, so nothing is matched until the newline is
        // there; otherwise a cut-off URL could be accepted.
        const qsizetype end = output.indexOf('\n');
        if (end < 0)
            continue;
        const QRegularExpressionMatch m = urlKey.match(QString::fromUtf8(output.left(end)));
        if (!m.hasMatch())
            return QStringLiteral("unexpected ready line: ") + QString::fromUtf8(output.left(end));
        _url = m.captured(1);
        return QString();
    }
    return QStringLiteral("halvex-devserver never said it was ready");
}

void DevServerProcess::stop()
{
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        // Asks the server to end and kills it only after 10 s; with the last wait, stop can block
        // for about 15 s.
        _process->terminate();
        if (!_process->waitForFinished(10000))
            _process->kill();
        _process->waitForFinished(5000);
    }
    _process.reset();
}

QString DevServerProcess::signUp(const QString& name, const QString& email, const QString& password) const
{
    // Nothing here passes _url to AuthSession, while the code is looked up under _url, so both
    // must already lead to the same server.
    AuthSession& auth = AuthSession::instance();
    const AuthResult signedUp = QCoro::waitFor(auth.signup(name, email, password));
    if (!signedUp.requiresOtp)
        return QStringLiteral("sign-up did not ask for a code: ") + signedUp.error.value_or(QString());

    QNetworkAccessManager nam;
    QUrl codes(_url + QStringLiteral("/dev/codes"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), email);
    codes.setQuery(query);
    QNetworkReply* reply = nam.get(QNetworkRequest(codes));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // wait runs the event loop, which the reply needs in order to progress.
    if (!reply->isFinished() && !finished.wait(10000))
        return QStringLiteral("no answer from /dev/codes");
    const QString code = QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("code")).toString();
    reply->deleteLater();
    if (code.isEmpty())
        return QStringLiteral("no code at /dev/codes");

    const QJsonObject verified = QCoro::waitFor(auth.verifySignupOtp(email, code));
    if (!auth.isLoggedIn())
        return QStringLiteral("confirming the code did not sign in: ")
            + QString::fromUtf8(QJsonDocument(verified).toJson(QJsonDocument::Compact));
    return QString();
}

} // namespace halvex::test
