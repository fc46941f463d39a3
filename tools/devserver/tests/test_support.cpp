/*
 * Gives the tests a development server in their own process, and clients that talk to it over HTTP
 * and WebSocket. Because server and clients share a thread, the waits for answers keep the event
 * loop running; a plain blocking wait would stop the server from replying. Server::start() comes
 * first, then an account, then a registered certificate, then a linked host, each step using the
 * ids and tokens of the one before. Certificates and signatures come from the openssl command line
 * tool. Helpers report failure by empty, zero or null results, so a test has to check what it
 * gets.
 */
#include "test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

namespace testsupport {

QByteArray run(const QString &program, const QStringList &args, bool *ok, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    // Closing the input tells a program that reads standard input that the data is complete;
    // without it, openssl would wait for more until the time limit.
    p.closeWriteChannel();
    // This blocks without running the event loop, so the server in this thread answers nothing
    // meanwhile. It also returns false when the program could not be started.
    const bool finished = p.waitForFinished(60000);
    // The exit code means something just after a normal exit, so a crash is ruled out first.
    const bool good = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = good;
    if (!good)
        qWarning().noquote() << program << args.join(u' ') << "failed:" << p.readAllStandardError();
    // Output of a failed run is dropped, so that a partial result is not taken for a certificate
    // or signature.
    return good ? p.readAllStandardOutput() : QByteArray();
}

QJsonObject requestFrom(const QHostAddress &from, const QHostAddress &to, quint16 port, const QByteArray &method,
                        const QString &path, const QJsonObject &body, int *status)
{
    // Set up front, so that a status of 0 after any early return means that no HTTP answer was
    // received.
    if (status)
        *status = 0;
    QTcpSocket socket;
    // Binding the local end picks the address the server sees as the client's. Tests of per-client
    // limits can so act as several clients from one machine.
    if (!socket.bind(from)) {
        qWarning().noquote() << "cannot bind to" << from.toString();
        return {};
    }
    socket.connectToHost(to, port);
    // The server runs in this thread: wait with the event loop going.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    // Methods other than GET always carry a JSON body: an empty object is sent as "{}" with a
    // Content-Length of 2.
    const QByteArray payload = method == "GET" ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket.write(method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                 + (payload.isEmpty() ? QByteArray() : "Content-Type: application/json\r\n")
                 + "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    QByteArray response;
    static const QRegularExpression length(QStringLiteral("(?i)content-length: *([0-9]+)"));
    // Collects data until the body is complete or the server has closed the connection. With the
    // head ending at byte 100 and a Content-Length of 46, the answer is complete at 100 + 4 + 46 =
    // 150 bytes. After 10 seconds the function goes on with what has arrived.
    QTest::qWaitFor([&] {
        response += socket.readAll();
        const qsizetype end = response.indexOf("\r\n\r\n");
        if (end >= 0) {
            const auto m = length.match(QString::fromLatin1(response.left(end)));
            if (m.hasMatch() && response.size() - end - 4 >= m.captured(1).toLongLong())
                return true;
        }
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 10000);
    // Picks up bytes that may still be unread when the wait ends.
    response += socket.readAll();
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters long, so the three digits after it are the status code.
    if (status && response.startsWith("HTTP/1.1 "))
        *status = response.mid(9, 3).toInt();
    // An answer without a complete head, or whose body is not a JSON object, gives an empty
    // object; the status tells these cases apart from a real empty answer.
    return headEnd < 0 ? QJsonObject() : QJsonDocument::fromJson(response.mid(headEnd + 4)).object();
}

// --- Http ------------------------------------------------------------------------

Http::Http(QString baseUrl) : m_base(std::move(baseUrl)) {}

QJsonObject Http::finish(QNetworkReply *reply)
{
    // The spy exists before the check, so a reply that finishes in between is not missed. Waiting
    // on it runs the event loop, which the server needs in order to answer.
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(15000))
        qWarning() << "request timed out";
    // The attribute is missing when no response came, so the last status is then 0.
    m_lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    // Deletion is left to the event loop, as Qt asks for replies, which may still have events
    // pending.
    reply->deleteLater();
    return body;
}

QJsonObject Http::get(const QString &path, const QString &token)
{
    QNetworkRequest req(QUrl(m_base + path));
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return finish(m_nam.get(req));
}

QJsonObject Http::post(const QString &path, const QJsonObject &body, const QString &token)
{
    return postRaw(path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

QJsonObject Http::postRaw(const QString &path, const QByteArray &body, const QString &token,
                          const QList<QPair<QByteArray, QByteArray>> &headers)
{
    // The bytes go out unchanged, which lets a test send a body that is not valid JSON; post()
    // builds on this with a well-formed one.
    QNetworkRequest req(QUrl(m_base + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Applied last, so a header passed by the test replaces the default of the same name,
    // Content-Type and Authorization included.
    for (const auto &h : headers)
        req.setRawHeader(h.first, h.second);
    return finish(m_nam.post(req, body));
}

QString Http::redirectOf(const QString &pathAndQuery)
{
    QNetworkRequest req(QUrl(m_base + pathAndQuery));
    // Following the redirect would hide the answer under test; in manual mode the reply keeps its
    // own status and its Location header. Without such a header the result is empty.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_nam.get(req);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(15000);
    m_lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    reply->deleteLater();
    return location;
}

// --- Peer --------------------------------------------------------------------------

bool Peer::open(const QString &url)
{
    // Connected before the socket opens, so that a message sent right after the handshake is
    // stored too. Messages queue up in order of arrival, and text that is not a JSON object is
    // stored as an empty one. Call open() once per peer: a second call would connect this again
    // and store each message twice.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        received << QJsonDocument::fromJson(text.toUtf8()).object();
    });
    // The flag ends the wait early when the connection is refused or dropped, instead of letting
    // the full 5 seconds run out.
    bool ended = false;
    connect(&m_socket, &QWebSocket::disconnected, this, [&ended] { ended = true; });
    m_socket.open(QUrl(url));
    // Done when the handshake succeeds or the connection is refused or dropped.
    [[maybe_unused]] const bool settled =
        QTest::qWaitFor([&] { return ended || m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    // The handler refers to the local flag, so it must be gone before this function returns; a
    // later disconnect would otherwise write to a variable that no longer exists.
    disconnect(&m_socket, &QWebSocket::disconnected, this, nullptr);
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void Peer::send(const QJsonObject &message)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void Peer::sendText(const QString &text)
{
    // Sends the text as it is, so a test can also send something that is not JSON.
    m_socket.sendTextMessage(text);
}

std::optional<QJsonObject> Peer::waitFor(const QString &type, const QString &sessionId, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Messages already received are searched first, so an answer that came before this call
        // still counts. Just the match is taken out; the others stay in order for later calls. An
        // empty sessionId matches any session.
        for (qsizetype i = 0; i < received.size(); ++i) {
            const QJsonObject &m = received.at(i);
            if (m.value(QStringLiteral("type")).toString() == type
                && (sessionId.isEmpty() || m.value(QStringLiteral("sessionId")).toString() == sessionId))
                return received.takeAt(i);
        }
        // The limit covers the whole call: with 5000 ms allowed and 1200 ms gone, the next wait is
        // at most 3800 ms. Unrelated messages therefore cannot stretch it.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return std::nullopt;
        QSignalSpy more(&m_socket, &QWebSocket::textMessageReceived);
        // Gives up early when nothing came and the connection is gone. If a message did come, or
        // the socket is still open, the list is searched again before the time check.
        if (!more.wait(static_cast<int>(left)) && m_socket.state() != QAbstractSocket::ConnectedState)
            return std::nullopt;
    }
}

bool Peer::receivesWithin(const QString &type, int timeoutMs)
{
    // A match is removed from the received messages, so a later waitFor() does not find it again.
    // A test that expects silence pays the full timeout while the connection stays open.
    return waitFor(type, {}, timeoutMs).has_value();
}

bool Peer::waitClosed(int timeoutMs)
{
    // A connection that has already closed emits no further signal, so waiting for one would fail
    // although the peer is closed.
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    QSignalSpy closed(&m_socket, &QWebSocket::disconnected);
    return closed.wait(timeoutMs) || m_socket.state() == QAbstractSocket::UnconnectedState;
}

// --- Server ------------------------------------------------------------------------

devserver::ServerOptions Server::defaults()
{
    // Cheap password hashing keeps sign-ups fast, and codes stay out of the log because codeFor()
    // fetches them over HTTP. The port stays 0, so the system picks a free one and test servers do
    // not collide.
    devserver::ServerOptions o;
    o.fastPasswordHash = true;
    o.logCodes = false;
    return o;
}

Server::Server(devserver::ServerOptions options) : m_options(std::move(options)) {}

bool Server::start()
{
    m_server = std::make_unique<devserver::DevServer>(m_options);
    QString error;
    if (!m_server->start(&error)) {
        qWarning().noquote() << "server did not start:" << error;
        return false;
    }
    // The client is made after the server has started because the system-chosen port, and with it
    // the base URL, is not known earlier. Calls that use the client therefore need a successful
    // start().
    m_http = std::make_unique<Http>(m_server->baseUrl());
    return true;
}

QString Server::codeFor(const QString &email, const QString &purpose)
{
    QString path = QStringLiteral("/dev/codes?email=")
        + QString::fromLatin1(QUrl::toPercentEncoding(email));
    // Without a purpose the parameter is left out altogether. When the answer holds no code, the
    // result is an empty string.
    if (!purpose.isEmpty())
        path += QStringLiteral("&purpose=") + purpose;
    return m_http->get(path).value(QStringLiteral("code")).toString();
}

Account Server::createAccount(const QString &email, const QString &password)
{
    const QJsonObject signup = m_http->post(QStringLiteral("/api/auth/signup"),
                                            {{QStringLiteral("name"), QStringLiteral("Test User")},
                                             {QStringLiteral("email"), email},
                                             {QStringLiteral("password"), password},
                                             {QStringLiteral("appType"), QStringLiteral("user")}});
    // Sign-up has to ask for a code before there is one to fetch; any other answer ends here with
    // an empty account.
    if (!signup.value(QStringLiteral("requiresOtp")).toBool())
        return {};
    const QJsonObject verified =
        m_http->post(QStringLiteral("/api/auth/verify-otp"),
                     {{QStringLiteral("email"), email},
                      {QStringLiteral("otp"), codeFor(email, QStringLiteral("signup"))},
                      {QStringLiteral("purpose"), QStringLiteral("signup")}});
    const QJsonObject data = verified.value(QStringLiteral("data")).toObject();
    // If the code was refused, the id is 0 and the token empty while the email is still filled in,
    // so check the token and not the email.
    return {data.value(QStringLiteral("id")).toInteger(), data.value(QStringLiteral("token")).toString(),
            email};
}

std::unique_ptr<Peer> Server::connectUser(const Account &account)
{
    auto peer = std::make_unique<Peer>();
    if (!peer->open(wsUrl()))
        return nullptr;
    peer->send({{QStringLiteral("type"), QStringLiteral("mobile_connect")},
                {QStringLiteral("userId"), QString::number(account.id)},
                {QStringLiteral("sessionToken"), account.token},
                {QStringLiteral("deviceId"), QStringLiteral("desktop-test")},
                {QStringLiteral("platform"), QStringLiteral("windows")},
                {QStringLiteral("deviceModel"), QStringLiteral("TEST")},
                {QStringLiteral("cryptoMode"), QStringLiteral("none")}});
    // The peer is handed out after the server has confirmed the sign-in, so the test can use the
    // channel at once. A refused connection or sign-in gives null.
    if (!peer->waitFor(QStringLiteral("connected")))
        return nullptr;
    return peer;
}

// --- Certificates --------------------------------------------------------------------

bool TestCert::create(const QString &dir, const QString &name, const QString &kind)
{
    // The paths are kept because the later calls run openssl on these files again. The name is
    // part of both file names, so certificates in one directory need different names or they
    // overwrite each other.
    m_dir = dir;
    m_keyPath = dir + u'/' + name + QStringLiteral(".key.pem");
    m_certPath = dir + u'/' + name + QStringLiteral(".pem");
    QStringList args{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey")};
    // Any kind other than "ec" gives a 2048-bit RSA key.
    if (kind == QLatin1String("ec"))
        args << QStringLiteral("ec") << QStringLiteral("-pkeyopt") << QStringLiteral("ec_paramgen_curve:P-256");
    else
        args << QStringLiteral("rsa:2048");
    // The key is stored without a passphrase, because the signing runs have nobody to type one in.
    // The certificate is self-signed and valid for two days.
    args << QStringLiteral("-nodes") << QStringLiteral("-keyout") << m_keyPath << QStringLiteral("-out")
         << m_certPath << QStringLiteral("-days") << QStringLiteral("2") << QStringLiteral("-subj")
         << QStringLiteral("/C=IN/O=Halvex Test/CN=") + name;
    bool ok = false;
    run(QStringLiteral("openssl"), args, &ok);
    if (!ok)
        return false;
    // The DER bytes are kept in memory, as the thumbprint is computed from them.
    m_der = run(QStringLiteral("openssl"),
                {QStringLiteral("x509"), QStringLiteral("-in"), m_certPath, QStringLiteral("-outform"),
                 QStringLiteral("DER")},
                &ok);
    return ok && !m_der.isEmpty();
}

QString TestCert::thumbprint() const
{
    // Lower-case hex of the SHA-1 over the DER, the same form that x509::parseDer() gives, so the
    // two can be compared as text.
    return QString::fromLatin1(QCryptographicHash::hash(m_der, QCryptographicHash::Sha1).toHex());
}

QString TestCert::serialHex() const
{
    const QByteArray out = run(QStringLiteral("openssl"),
                               {QStringLiteral("x509"), QStringLiteral("-in"), m_certPath,
                                QStringLiteral("-noout"), QStringLiteral("-serial")});
    // The tool prints a line such as "serial=1F"; the part after the "=" is the result, here "1F".
    return QString::fromLatin1(out.trimmed()).section(u'=', 1);
}

QString TestCert::signHex(const QString &text) const
{
    // openssl hashes the text with SHA-256 itself and signs that, so the text is passed whole on
    // standard input. A failed run gives an empty string.
    const QByteArray sig = run(QStringLiteral("openssl"),
                               {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"),
                                m_keyPath, QStringLiteral("-binary")},
                               nullptr, text.toUtf8());
    return QString::fromLatin1(sig.toHex());
}

QString TestCert::signDigestHex(const QByteArray &digest) const
{
    // The file name is fixed, so each call overwrites the digest of the one before in this
    // directory.
    const QString input = m_dir + QStringLiteral("/digest.bin");
    QFile f(input);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(digest);
    // Closing writes out buffered bytes; openssl opens the file by name and could otherwise find
    // it empty.
    f.close();
    // Unlike signHex(), this signs the bytes as a finished digest without hashing them again. They
    // have to be a SHA-256 digest of 32 bytes, because that is the type announced to openssl.
    const QByteArray sig = run(QStringLiteral("openssl"),
                               {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), m_keyPath,
                                QStringLiteral("-pkeyopt"), QStringLiteral("digest:sha256"), QStringLiteral("-in"), input});
    return QString::fromLatin1(sig.toHex());
}

QString localTimestamp(const QDateTime &t)
{
    // Local time to the millisecond, with no zone offset in the text.
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QJsonObject TestCert::registrationBody(qint64 userId) const
{
    // A proof stays fresh enough for a minute; reusing it keeps the openssl runs few.
    if (!m_proofMade.isValid() || m_proofMade.secsTo(QDateTime::currentDateTime()) > 60) {
        m_proofMade = QDateTime::currentDateTime();
        // The text is made once and then both signed and sent: formatting the time a second time
        // could differ by a millisecond, and the signature would no longer match.
        m_proofTimestamp = localTimestamp(m_proofMade);
        m_proofSignature = signHex(m_proofTimestamp);
        m_serial = serialHex();
    }
    const QString ts = m_proofTimestamp;
    // Subject and issuer are fixed text here and the dates are empty; the certificate's real
    // values travel inside the DER. The serial number and thumbprint do belong to the certificate.
    return {{QStringLiteral("subject"), QStringLiteral("CN=Test")},
            {QStringLiteral("issuer"), QStringLiteral("CN=Test")},
            {QStringLiteral("serialNumber"), m_serial},
            {QStringLiteral("thumbprint"), thumbprint()},
            {QStringLiteral("tokenSerial"), QStringLiteral("0001")},
            {QStringLiteral("notBefore"), QString()},
            {QStringLiteral("notAfter"), QString()},
            {QStringLiteral("certDerBase64"), derBase64()},
            {QStringLiteral("tokenLabel"), QStringLiteral("Test Token")},
            {QStringLiteral("tokenModel"), QStringLiteral("SoftHSM")},
            {QStringLiteral("tokenMfr"), QStringLiteral("SoftHSM")},
            {QStringLiteral("testSignature"), m_proofSignature},
            {QStringLiteral("testTimestamp"), ts},
            {QStringLiteral("userId"), QString::number(userId)},
            {QStringLiteral("platform"), QStringLiteral("windows")}};
}

qint64 registerCert(Server &server, const Account &account, const TestCert &cert)
{
    const QJsonObject answer = server.http().post(QStringLiteral("/api/device/register-cert"),
                                                  cert.registrationBody(account.id), account.token);
    // A refused registration has no certificateId, so the result is 0.
    return answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
}

LinkedHost linkHost(Server &server, const Account &account, qint64 certId, const QString &machine)
{
    // Linking takes two steps: the account's owner, signed in with a token, obtains a code for the
    // certificate, and the host then redeems that code without any token of the account.
    const QJsonObject gen = server.http().post(QStringLiteral("/ws/cert-link/generate"),
                                               {{QStringLiteral("certId"), certId}}, account.token);
    const QJsonObject answer =
        server.http().post(QStringLiteral("/host/link"),
                           {{QStringLiteral("linkCode"), gen.value(QStringLiteral("linkCode"))},
                            {QStringLiteral("machine"), machine},
                            {QStringLiteral("hostName"), QStringLiteral("Front Desk")},
                            {QStringLiteral("hostUser"), QStringLiteral("clerk")},
                            {QStringLiteral("hostEmail"), QStringLiteral("clerk@example.test")}});
    // The whole answer is returned beside the id and token, so a test can look at the reason for a
    // refusal, where the id is 0 and the token empty.
    return {answer.value(QStringLiteral("hostId")).toInteger(),
            answer.value(QStringLiteral("hostToken")).toString(), answer};
}

std::unique_ptr<Peer> connectHost(Server &server, const LinkedHost &host)
{
    auto peer = std::make_unique<Peer>();
    if (!peer->open(server.wsUrl()))
        return nullptr;
    peer->send({{QStringLiteral("type"), QStringLiteral("host_connect")},
                {QStringLiteral("hostId"), host.hostId},
                {QStringLiteral("hostToken"), host.hostToken}});
    // As with connectUser(), the peer is returned once the server has accepted the id and token
    // from linkHost(); otherwise the result is null.
    if (!peer->waitFor(QStringLiteral("host_connected")))
        return nullptr;
    return peer;
}

} // namespace testsupport
