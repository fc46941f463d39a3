/*
 * Carries out the link, sign, totp and cancel commands of the host tool. Each is a coroutine that
 * prints result lines to stdout and explanations to stderr, and returns a status such as kOk or
 * kFailure. runLink() talks HTTP and writes the credentials file; the others load that file, so a
 * link has to come first. They then open a HostChannel, send a request and read messages until one
 * for their session id, or the deadline, ends the wait. Options are taken by value so that they
 * live in the coroutine's frame across each suspension.
 */
#include "host_commands.h"

#include "credentials.h"
#include "document.h"
#include "host_channel.h"
#include "x509_util.h"

#include <halvex_crypto/kex.h>

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextStream>
#include <QUuid>

#include <cstdio>

namespace hostsim {
namespace {

// One stream serves all result lines, which keeps them in order. Callers end their lines with
// Qt::endl, which also flushes, so a program reading the pipe sees each line at once.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

void fail(const QString &message)
{
    // Goes to stderr so that stdout carries nothing but result lines.
    std::fprintf(stderr, "halvex-host: %s\n", qPrintable(message));
}

QString type(const QJsonObject &m)
{
    return m.value(QStringLiteral("type")).toString();
}

struct Digest {
    QString algorithm;
    QByteArray bytes;
};

std::optional<Digest> digestFrom(const Options &o, QString *error)
{
    // A file takes precedence over a given hash, and its digest is SHA-256 whatever algorithm the
    // options name.
    if (!o.file.isEmpty()) {
        QFile f(o.file);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(o.file, f.errorString());
            return std::nullopt;
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        return Digest{QStringLiteral("SHA-256"), hash.result()};
    }
    static const QList<QPair<QString, int>> sizes{{QStringLiteral("SHA-1"), 20}, {QStringLiteral("SHA-256"), 32},
                                                  {QStringLiteral("SHA-384"), 48}, {QStringLiteral("SHA-512"), 64}};
    const QString algorithm = o.algorithm.isEmpty() ? QStringLiteral("SHA-256") : o.algorithm.toUpper();
    int size = 0;
    // A name that is not in the table leaves size at 0, which the next test reports. Upper-casing
    // makes "sha-384" acceptable, but "sha384" without the hyphen is not.
    for (const auto &s : sizes)
        if (s.first == algorithm)
            size = s.second;
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    if (size == 0) {
        *error = QStringLiteral("--algorithm must be SHA-1, SHA-256, SHA-384 or SHA-512");
        return std::nullopt;
    }
    // fromHex() skips characters it cannot read instead of failing, so the text is tested first.
    // Two digits make a byte: SHA-384 has 48 bytes and needs 96 digits.
    if (!hex.match(o.hashHex).hasMatch() || o.hashHex.size() != size * 2) {
        *error = QStringLiteral("--hash must be %1 hexadecimal digits for %2").arg(size * 2).arg(algorithm);
        return std::nullopt;
    }
    return Digest{algorithm, QByteArray::fromHex(o.hashHex.toLatin1())};
}

QString newSessionId()
{
    // Id128 prints 32 hex digits without braces or hyphens; 24 of them are kept, so an id has 27
    // characters with its prefix.
    return QStringLiteral("hs-") + QUuid::createUuid().toString(QUuid::Id128).left(24);
}

bool isRuleRefusal(const QString &reason)
{
    // The callers print "RESULT blocked" and return kBlocked for these reasons. Any other reason,
    // including one the server adds later, counts as a plain refusal with kFailure until it is
    // listed here.
    return reason == QLatin1String("host_suspended") || reason == QLatin1String("site_blocked")
        || reason == QLatin1String("local_apps_blocked") || reason == QLatin1String("account_suspended");
}

QDeadlineTimer deadlineFor(double seconds)
{
    // Seconds become whole milliseconds, so 2.5 gives 2500. A negative value is raised to 0, which
    // makes a deadline that has already expired.
    return QDeadlineTimer(static_cast<qint64>(qMax(0.0, seconds) * 1000.0));
}

void addTarget(QJsonObject &request, const Options &o)
{
    // Website and app are independent: both, one or neither may be sent, and an empty one is left
    // out instead of being sent as an empty string.
    if (!o.website.isEmpty())
        request.insert(QStringLiteral("website"), o.website);
    if (!o.app.isEmpty())
        request.insert(QStringLiteral("appName"), o.app);
    request.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
}

} // namespace

QCoro::Task<int> runLink(Options o)
{
    if (o.linkCode.isEmpty()) {
        fail(QStringLiteral("link needs a link code"));
        co_return kUsage;
    }
    QString error;
    QString server = o.server;
    std::optional<Credentials> existing;
    // A file that loads lends its server when none was given, and its host id and token go into
    // the request further down. A file that does not load is treated as absent, so a damaged one
    // does not stop a new link.
    if (QFile::exists(o.credentialsPath)) {
        existing = Credentials::load(o.credentialsPath, &error);
        if (existing && server.isEmpty())
            server = existing->server;
        if (existing && existing->server != server)
            existing.reset(); // another server: start afresh
    }
    // Last in the order of precedence: the option comes first, then the server in the credentials
    // file, then the environment variable, then the local default.
    if (server.isEmpty())
        server = qEnvironmentVariable("HALVEX_SERVER_URL", QStringLiteral("http://127.0.0.1:8780"));
    while (server.endsWith(u'/'))
        server.chop(1);
    const QString machine = o.machine.isEmpty() ? QHostInfo::localHostName() : o.machine;
    QJsonObject body{{QStringLiteral("linkCode"), o.linkCode},
                     {QStringLiteral("machine"), machine},
                     {QStringLiteral("hostName"), o.hostName},
                     {QStringLiteral("hostUser"), o.hostUser.isEmpty() ? qEnvironmentVariable("USER") : o.hostUser},
                     {QStringLiteral("hostEmail"), o.hostEmail},
                     {QStringLiteral("platform"), QSysInfo::productType()}};
    if (existing) {
        body.insert(QStringLiteral("hostId"), existing->hostId);
        body.insert(QStringLiteral("hostToken"), existing->hostToken);
    }

    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(server + QStringLiteral("/host/link")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(15000);
    QNetworkReply *reply = co_await nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    // An HTTP error status also sets reply->error(), but a server that refuses with a JSON body
    // has been reached. Only an error without such a body is reported as a connection failure;
    // otherwise the "ok" test below shows the server's own text.
    const bool socketError = reply->error() != QNetworkReply::NoError && answer.isEmpty();
    const QString replyError = reply->errorString();
    reply->deleteLater();
    if (socketError) {
        fail(QStringLiteral("cannot reach %1: %2").arg(server, replyError));
        co_return kFailure;
    }
    if (!answer.value(QStringLiteral("ok")).toBool()) {
        fail(QStringLiteral("link refused: %1").arg(answer.value(QStringLiteral("error")).toString()));
        co_return kFailure;
    }

    Credentials c;
    c.server = server;
    c.wsUrl = answer.value(QStringLiteral("wsUrl")).toString();
    c.hostId = answer.value(QStringLiteral("hostId")).toInteger();
    c.hostToken = answer.contains(QStringLiteral("hostToken")) ? answer.value(QStringLiteral("hostToken")).toString()
                                                               : existing->hostToken;
    c.machine = machine;
    // The list is built from the answer alone and not merged with the stored one, so a certificate
    // the server no longer names disappears from the file.
    for (const QJsonValue &v : answer.value(QStringLiteral("certs")).toArray()) {
        const QJsonObject cert = v.toObject();
        c.certs << LinkedCert{cert.value(QStringLiteral("id")).toInteger(),
                              cert.value(QStringLiteral("thumbprint")).toString(),
                              cert.value(QStringLiteral("subject")).toString(),
                              cert.value(QStringLiteral("commonName")).toString(),
                              QByteArray::fromBase64(cert.value(QStringLiteral("certDerBase64")).toString().toLatin1())};
    }
    if (!c.save(o.credentialsPath, &error)) {
        fail(error);
        co_return kFailure;
    }
    // "cert" is a single object used just for this output, apart from the "certs" list that was
    // stored. The line is printed after the save has succeeded, so a script can take LINKED as
    // proof that the file was written.
    const QJsonObject linked = answer.value(QStringLiteral("cert")).toObject();
    out() << "LINKED host=" << c.hostId << " cert=" << linked.value(QStringLiteral("id")).toInteger() << ' '
          << linked.value(QStringLiteral("commonName")).toString() << Qt::endl;
    co_return kOk;
}

QCoro::Task<int> runSign(Options o)
{
    QString error;
    const auto creds = Credentials::load(o.credentialsPath, &error);
    if (!creds) {
        fail(error);
        co_return kFailure;
    }
    const auto cert = creds->pick(o.cert, &error);
    // No digest is attempted without a certificate, so the error text still describes the first
    // thing that went wrong.
    const auto digest = cert ? digestFrom(o, &error) : std::nullopt;
    QByteArray document;
    // The document is read before the channel is opened, so an unreadable file ends the command
    // before any request goes out.
    if (digest && !o.documentPath.isEmpty()) {
        QFile f(o.documentPath);
        if (!f.open(QIODevice::ReadOnly))
            error = QStringLiteral("cannot read %1: %2").arg(o.documentPath, f.errorString());
        else
            document = f.readAll();
    }
    // A failed read of the document leaves cert and digest valid, and only the error text shows
    // it. Testing for empty content instead would turn away a document that really has no bytes.
    if (!cert || !digest || !error.isEmpty()) {
        fail(error);
        co_return kUsage;
    }

    // A key pair for this request only, when the signature is to come back sealed.
    std::optional<halvex::crypto::KexKeyPair> sealing;
    if (o.seal)
        sealing = halvex::crypto::generateKeyPair();

    HostChannel channel;
    if (!co_await channel.open(QUrl(creds->wsUrl), creds->hostId, creds->hostToken, &error)) {
        fail(error);
        co_return kFailure;
    }
    // Another run can cancel this request only if it knows the id, which the caller can choose
    // through the options or read from the SESSION line.
    const QString sid = o.session.isEmpty() ? newSessionId() : o.session;
    QJsonObject request{{QStringLiteral("type"), QStringLiteral("sign_request")},
                        {QStringLiteral("sessionId"), sid},
                        {QStringLiteral("certId"), cert->id},
                        {QStringLiteral("hash"), QString::fromLatin1(digest->bytes.toHex())},
                        {QStringLiteral("hashAlgorithm"), digest->algorithm},
                        {QStringLiteral("docAvailable"), !o.documentPath.isEmpty()},
                        {QStringLiteral("timeoutSeconds"), o.timeoutSeconds}};
    addTarget(request, o);
    // Left out when the option was not given, so the receiver can tell "not stated" from false.
    if (o.isDocumentHash)
        request.insert(QStringLiteral("isDocumentHash"), *o.isDocumentHash);
    // Only the public half is sent. The private half stays in this frame, where it is needed to
    // open the sealed result.
    if (sealing)
        request.insert(QStringLiteral("hostKexPub"),
                       QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(sealing->publicKey.data()),
                                                      static_cast<qsizetype>(sealing->publicKey.size()))
                                               .toBase64()));
    channel.send(request);

    // The back end ends the request when its time is up and says so ("sign_expired");
    // the host waits a moment longer than it announced, so that word arrives first and
    // the user's side learns the request expired rather than that it was withdrawn.
    const QDeadlineTimer deadline = deadlineFor(o.timeoutSeconds + 2.0);
    // One deadline covers the whole loop, so messages on the way to a result, such as
    // sign_accepted or a document request, do not extend the wait. Unknown types are passed over.
    for (;;) {
        const auto message = co_await channel.next(deadline);
        if (!message) {
            // next() returns none both for a closed channel and for a passed deadline. The two
            // need different endings, since a cancel can only be sent while the channel is open.
            if (channel.isClosed()) {
                fail(QStringLiteral("the channel closed"));
                co_return kFailure;
            }
            channel.send({{QStringLiteral("type"), QStringLiteral("cancel")}, {QStringLiteral("sessionId"), sid}});
            out() << "RESULT timeout" << Qt::endl;
            co_return kTimedOut;
        }
        const QJsonObject &m = *message;
        // Without this test the outcome of another session could end this one. A message with no
        // session id reads as empty and is skipped as well.
        if (m.value(QStringLiteral("sessionId")).toString() != sid)
            continue;
        const QString t = type(m);
        if (t == QLatin1String("sign_accepted")) {
            out() << "SESSION " << sid << " delivered=" << m.value(QStringLiteral("delivered")).toInt() << Qt::endl;
        } else if (t == QLatin1String("sign_refused")) {
            const QString reason = m.value(QStringLiteral("reason")).toString();
            out() << (isRuleRefusal(reason) ? "RESULT blocked " : "RESULT refused ") << reason << Qt::endl;
            fail(m.value(QStringLiteral("error")).toString());
            co_return isRuleRefusal(reason) ? kBlocked : kFailure;
        } else if (t == QLatin1String("request_document")) {
            // Having no document does not end the signing: the user's side gets an answer to its
            // question and the loop goes on waiting for the result.
            if (o.documentPath.isEmpty()) {
                channel.send({{QStringLiteral("type"), QStringLiteral("document_response")},
                              {QStringLiteral("sessionId"), sid},
                              {QStringLiteral("error"), QStringLiteral("No document for this request.")}});
                continue;
            }
            // Sealing waits for this message because it brings the recipient's key. A repeated
            // request is sealed again from the bytes read at the start, so a change to the file on
            // disk in the meantime has no effect.
            const SealedDocument sealed = sealDocument(sid, o.documentPath, document, o.gzip,
                                                       m.value(QStringLiteral("mobileKexPub")).toString(), o.chunkSize);
            if (!sealed.error.isEmpty()) {
                fail(QStringLiteral("cannot share the document: %1").arg(sealed.error));
                channel.send({{QStringLiteral("type"), QStringLiteral("document_response")},
                              {QStringLiteral("sessionId"), sid},
                              {QStringLiteral("error"), sealed.error}});
                continue;
            }
            for (const QJsonObject &chunk : sealed.chunks)
                channel.send(chunk);
            out() << "DOCUMENT sent chunks=" << sealed.chunks.size() << Qt::endl;
        } else if (t == QLatin1String("sign_expired")) {
            out() << "RESULT timeout" << Qt::endl;
            co_return kTimedOut;
        } else if (t == QLatin1String("cancel_ack")) {
            // This run sends a cancel only as it returns, so an acknowledgement seen here belongs
            // to a cancel sent from elsewhere, for example by runCancel().
            out() << "RESULT cancelled" << Qt::endl;
            co_return kCancelled;
        } else if (t == QLatin1String("error")) {
            fail(m.value(QStringLiteral("error")).toString());
            co_return kFailure;
        } else if (t == QLatin1String("sign_result")) {
            // Sent before the result is examined, so it confirms receipt only and says nothing
            // about approval or a valid signature.
            channel.send({{QStringLiteral("type"), QStringLiteral("sign_result_ack")}, {QStringLiteral("sessionId"), sid}});
            if (!m.value(QStringLiteral("approved")).toBool()) {
                out() << "RESULT denied " << m.value(QStringLiteral("error")).toString() << Qt::endl;
                co_return kDenied;
            }
            // The plain field is taken first; a sealed signature, when there is one, replaces it
            // below.
            QByteArray signatureHex = m.value(QStringLiteral("signature")).toString().toLatin1();
            const QString sealedText = m.value(QStringLiteral("sealedSignature")).toString();
            if (!sealedText.isEmpty()) {
                // No key was offered, so there is nothing to open the envelope with. The result
                // ends as unverified even if a plain signature came along with it.
                if (!sealing) {
                    out() << "RESULT unverified sealed-without-key" << Qt::endl;
                    co_return kUnverified;
                }
                const QByteArray own(reinterpret_cast<const char *>(sealing->privateKey.data()),
                                     static_cast<qsizetype>(sealing->privateKey.size()));
                const auto opened = openSealedSignature(sealedText, own, m.value(QStringLiteral("mobileSignPub")).toString(), &error);
                if (!opened) {
                    fail(error);
                    out() << "RESULT unverified seal" << Qt::endl;
                    co_return kUnverified;
                }
                // The signature check below expects bare hex digits, so white space around the
                // opened text is removed first.
                signatureHex = opened->trimmed();
            } else if (sealing) {
                // An unsealed answer is accepted with a note, and its signature still has to pass
                // the same verification.
                fail(QStringLiteral("note: the signature came back unsealed"));
            }
            static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
            QString sigText = QString::fromLatin1(signatureHex);
            // An odd number of digits means half a byte is missing at the front: "abc" becomes
            // "0abc", the bytes 0a bc. Empty text stays empty and fails the pattern.
            if (sigText.size() % 2)
                sigText.prepend(u'0');
            // The check uses the certificate from the credentials file and the digest this run
            // sent, not values from the answer, so "approved" alone is never enough for kOk. The
            // pattern comes first because fromHex() would skip stray characters.
            const bool verified = hex.match(sigText).hasMatch()
                && devserver::x509::verifyDigestSignature(cert->der, digest->bytes, QByteArray::fromHex(sigText.toLatin1()));
            if (!verified) {
                out() << "RESULT unverified signature" << Qt::endl;
                co_return kUnverified;
            }
            out() << "RESULT approved" << Qt::endl << "SIGNATURE " << sigText.toLower() << Qt::endl;
            co_return kOk;
        }
    }
}

QCoro::Task<int> runTotp(Options o)
{
    QString error;
    const auto creds = Credentials::load(o.credentialsPath, &error);
    const auto cert = creds ? creds->pick(o.cert, &error) : std::nullopt;
    if (!cert) {
        fail(error);
        // The status tells the two failures apart: credentials that do not load give kFailure, a
        // certificate that cannot be chosen gives kUsage.
        co_return creds ? kUsage : kFailure;
    }
    HostChannel channel;
    if (!co_await channel.open(QUrl(creds->wsUrl), creds->hostId, creds->hostToken, &error)) {
        fail(error);
        co_return kFailure;
    }
    const QString sid = o.session.isEmpty() ? newSessionId() : o.session;
    QJsonObject request{{QStringLiteral("type"), QStringLiteral("totp_request")},
                        {QStringLiteral("sessionId"), sid},
                        {QStringLiteral("certId"), cert->id}};
    addTarget(request, o);
    channel.send(request);
    // The wait for a code is capped at 30 seconds: an option of 120 gives 30, an option of 10
    // stays 10.
    const QDeadlineTimer deadline = deadlineFor(qMin(o.timeoutSeconds, 30.0));
    std::optional<QJsonObject> issued;
    while (!issued) {
        const auto m = co_await channel.next(deadline);
        // A closed channel also makes next() return none, so it is reported as a timeout here,
        // unlike in runSign().
        if (!m) {
            out() << "RESULT timeout" << Qt::endl;
            co_return kTimedOut;
        }
        if (m->value(QStringLiteral("sessionId")).toString() != sid)
            continue;
        if (type(*m) == QLatin1String("sign_refused")) {
            const QString reason = m->value(QStringLiteral("reason")).toString();
            out() << (isRuleRefusal(reason) ? "RESULT blocked " : "RESULT refused ") << reason << Qt::endl;
            fail(m->value(QStringLiteral("error")).toString());
            co_return isRuleRefusal(reason) ? kBlocked : kFailure;
        }
        // Messages of other types for this session leave issued empty, and the loop goes on under
        // the same deadline.
        if (type(*m) == QLatin1String("totp_issued"))
            issued = m;
    }
    out() << "SESSION " << sid << Qt::endl
          << "CODE " << issued->value(QStringLiteral("code")).toString() << Qt::endl
          << "EXPIRES " << issued->value(QStringLiteral("expiresAt")).toString() << Qt::endl;
    // Without the check option the command is done once the code is printed, and stdin is not
    // read.
    if (!o.check)
        co_return kOk;

    // The operator types the code the user reads out; the server checks it.
    QTextStream in(stdin);
    const QString typed = in.readLine().trimmed();
    channel.send({{QStringLiteral("type"), QStringLiteral("totp_verify")},
                  {QStringLiteral("sessionId"), sid},
                  {QStringLiteral("code"), typed}});
    // Started after the line has been read, so the time the operator takes to type does not count
    // against the server's 10 seconds.
    const QDeadlineTimer verifyDeadline(10000);
    for (;;) {
        const auto m = co_await channel.next(verifyDeadline);
        if (!m) {
            out() << "RESULT timeout" << Qt::endl;
            co_return kTimedOut;
        }
        if (type(*m) == QLatin1String("totp_verify_result") && m->value(QStringLiteral("sessionId")).toString() == sid) {
            // A wrong code ends as kDenied, which keeps it apart from kTimedOut, where no verdict
            // came at all.
            const bool good = m->value(QStringLiteral("ok")).toBool();
            out() << (good ? "RESULT verified" : "RESULT wrong-code") << Qt::endl;
            co_return good ? kOk : kDenied;
        }
    }
}

QCoro::Task<int> runCancel(Options o)
{
    QString error;
    const auto creds = Credentials::load(o.credentialsPath, &error);
    if (!creds || o.session.isEmpty()) {
        // Credentials are judged first, so when both are missing the message and the status are
        // those of the load failure.
        fail(creds ? QStringLiteral("cancel needs a session id") : error);
        co_return creds ? kUsage : kFailure;
    }
    HostChannel channel;
    if (!co_await channel.open(QUrl(creds->wsUrl), creds->hostId, creds->hostToken, &error)) {
        fail(error);
        co_return kFailure;
    }
    channel.send({{QStringLiteral("type"), QStringLiteral("cancel")}, {QStringLiteral("sessionId"), o.session}});
    const QDeadlineTimer deadline(10000);
    // As in the other commands, a single deadline spans the loop, so messages for other sessions
    // do not prolong the 10 seconds.
    for (;;) {
        const auto m = co_await channel.next(deadline);
        if (!m) {
            fail(QStringLiteral("no answer from the server"));
            co_return kFailure;
        }
        if (m->value(QStringLiteral("sessionId")).toString() != o.session)
            continue;
        if (type(*m) == QLatin1String("cancel_ack")) {
            // An acknowledgement can also say that nothing was cancelled. That prints
            // NOT-CANCELLED and returns kFailure, so a script can rely on the status alone.
            const bool cancelled = m->value(QStringLiteral("cancelled")).toBool();
            out() << (cancelled ? "CANCELLED " : "NOT-CANCELLED ") << o.session << Qt::endl;
            co_return cancelled ? kOk : kFailure;
        }
        if (type(*m) == QLatin1String("error")) {
            fail(m->value(QStringLiteral("error")).toString());
            co_return kFailure;
        }
    }
}

} // namespace hostsim
