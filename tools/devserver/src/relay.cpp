/*
 * Passes signing and verification-code requests between two kinds of WebSocket peers: hosts, which
 * raise them, and the user's devices, which answer. m_conns gives each open socket its role, set
 * by its hello message; m_requests holds open and answered requests by account and session id. A
 * request travels from onText through hostMessage and hostRequest to the user's sockets, and the
 * answer returns through userResult to the host's. Requests outlive sockets: each hello sends
 * again what still waits, timers drop what has run out, and a state file carries the rest over a
 * restart.
 */
#include "relay.h"

#include "accounts.h"
#include "crypto_util.h"
#include "json_util.h"
#include "registry.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QSaveFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace devserver {
namespace {

const QString kType = QStringLiteral("type");
const QString kSessionId = QStringLiteral("sessionId");
// Serves both as a message type and as the name of the field that holds the error text.
const QString kError = QStringLiteral("error");
// Counts pending requests only; with 100 of them open, the host's next request is refused until
// one is answered, cancelled or expires.
constexpr int kMaxPendingPerHost = 100;
constexpr int kMaxCodeAttempts = 5;
// Lower bound for the lifetime a host can ask for with "timeoutSeconds".
constexpr qint64 kMinRequestMs = 50;
constexpr int kMaxChunks = 100000;

// Session ids are chosen by hosts: each account has a namespace of its own, so
// no host learns whether an id is in use under another account.
QString requestKey(qint64 userId, const QString &sessionId)
{
    // User 7 with session "abc" gives "7/abc". The number holds no slash, so the first slash ends
    // it and two accounts cannot produce the same key, whatever text the session id has.
    return QString::number(userId) + u'/' + sessionId;
}

// Builds the frame that outgoing messages start from. The session id is left out when it is a null
// string, as when the peer sent none; an empty but non-null id is still written.
QJsonObject message(const QString &type, const QString &sessionId = {})
{
    QJsonObject o{{kType, type}};
    if (!sessionId.isNull())
        o.insert(kSessionId, sessionId);
    return o;
}

// Reads an optional text field sent by a peer. A missing or non-string value becomes an empty
// string, and a long one is cut to `max` characters rather than refused.
QString shortString(const QJsonObject &o, const QString &key, int max = 2048)
{
    return o.value(key).toString().left(max);
}

// One digest algorithm in the forms hostRequest needs: the name sent to the user, the prefix used
// inside "documentHash", and the digest length in hex characters, two for each byte (SHA-256: 32
// bytes, 64 characters).
struct HashForm {
    QString name;
    QString prefix;
    int hexLength;
};

// Ignores case, hyphens and underscores, so "sha-256", "SHA_256" and "Sha256" all become the key
// SHA256. An algorithm outside the four below gives nullopt, which hostRequest reports as an
// invalid hash.
std::optional<HashForm> hashForm(const QString &algorithm)
{
    QString key = algorithm.toUpper();
    key.remove(u'-');
    key.remove(u'_');
    if (key == QLatin1String("SHA1"))
        return HashForm{QStringLiteral("SHA-1"), QStringLiteral("sha1"), 40};
    if (key == QLatin1String("SHA256"))
        return HashForm{QStringLiteral("SHA-256"), QStringLiteral("sha256"), 64};
    if (key == QLatin1String("SHA384"))
        return HashForm{QStringLiteral("SHA-384"), QStringLiteral("sha384"), 96};
    if (key == QLatin1String("SHA512"))
        return HashForm{QStringLiteral("SHA-512"), QStringLiteral("sha512"), 128};
    return std::nullopt;
}

} // namespace

Relay::Relay(Accounts &accounts, Registry &registry, const ServerOptions &options, QObject *parent)
    : QObject(parent), m_accounts(accounts), m_registry(registry), m_options(options)
{
    // Needs m_options set, and arms a timer for each request it restores.
    loadState();
}

Relay::~Relay()
{
    // The state file is written here, at an orderly shutdown, and not after each change to a
    // request.
    saveState();
    // Sockets are children of this object; forget them before they go.
    m_conns.clear();
}

// A host with several open connections appears once, because the result is a set of host ids.
// Sockets that have not completed their hello have no host role yet and are left out.
QSet<qint64> Relay::onlineHosts() const
{
    QSet<qint64> out;
    for (const Conn &c : m_conns)
        if (c.role == Role::Host)
            out.insert(c.hostId);
    return out;
}

// Takes ownership of an accepted socket and starts it without a role. From here the peer has
// helloTimeoutMs to identify itself with a hello message.
void Relay::adopt(QWebSocket *socket)
{
    socket->setParent(this);
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(m_options.maxWsMessage));
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(m_options.maxWsMessage));
    // Connected before the path check, so that a socket refused for its path is also deleted once
    // it has disconnected.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
    if (socket->requestUrl().path() != QLatin1String("/ws")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Unknown path."));
        return;
    }
    m_conns.insert(socket, Conn{});
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { onText(socket, text); });
    // Binary frames are not part of the protocol and are dropped unread.
    QTimer::singleShot(std::chrono::milliseconds(m_options.helloTimeoutMs), socket, [this, socket] {
        // The entry is looked up again when the timer fires, because the connection may have
        // gained a role or left m_conns by then. With the socket as context object, the timer does
        // nothing once the socket is destroyed.
        const auto it = m_conns.constFind(socket);
        if (it != m_conns.constEnd() && it->role == Role::None)
            closeWith(socket, QStringLiteral("No hello received."));
    });
}

// Drops the connection but leaves the requests alone: a pending one stays open until its deadline
// and is sent again when the user reconnects. Removing an entry that closeWith has already taken
// out has no effect.
void Relay::onClosed(QWebSocket *socket)
{
    m_conns.remove(socket);
    // This runs inside the socket's own signal, so the deletion has to wait for the event loop.
    socket->deleteLater();
}

// A null or no longer valid socket is skipped silently, so callers do not have to check whether a
// peer is still there.
void Relay::send(QWebSocket *socket, const QJsonObject &msg)
{
    if (socket && socket->isValid())
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
}

// Writes to each open connection of the user apart from `except`, and returns how many were
// targeted. That number says nothing about whether a device has received or shown the message.
int Relay::sendToUser(qint64 userId, const QJsonObject &msg, QWebSocket *except)
{
    // The targets are collected first: a write may end a connection.
    QList<QWebSocket *> targets;
    for (auto it = m_conns.cbegin(); it != m_conns.cend(); ++it)
        if (it->role == Role::User && it->userId == userId && it.key() != except)
            targets << it.key();
    for (QWebSocket *socket : std::as_const(targets))
        send(socket, msg);
    return static_cast<int>(targets.size());
}

// Several connections can be open for one host, and each gets the message. A result of 0 means the
// host is offline, which userDocumentRequest relies on.
int Relay::sendToHost(qint64 hostId, const QJsonObject &msg)
{
    QList<QWebSocket *> targets;
    for (auto it = m_conns.cbegin(); it != m_conns.cend(); ++it)
        if (it->role == Role::Host && it->hostId == hostId)
            targets << it.key();
    for (QWebSocket *socket : std::as_const(targets))
        send(socket, msg);
    return static_cast<int>(targets.size());
}

// Sends the reason as an error message first and then closes with the same text. Callers that loop
// over connections must work on a copy of the keys, because the entry is removed from m_conns
// here.
void Relay::closeWith(QWebSocket *socket, const QString &error)
{
    QJsonObject msg = message(kError);
    msg.insert(kError, error);
    send(socket, msg);
    m_conns.remove(socket); // nothing more is read from it
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, error);
    // A peer that never answers the close handshake is cut off.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
}

// `reason` is a fixed code for programs and `error` is the text for people. hostRequest calls this
// only before it stores the request, so a refusal leaves nothing behind to cancel or expire.
void Relay::refuse(QWebSocket *socket, const QString &sessionId, const QString &reason,
                   const QString &error)
{
    QJsonObject msg = message(QStringLiteral("sign_refused"), sessionId);
    msg.insert(QStringLiteral("reason"), reason);
    msg.insert(kError, error);
    send(socket, msg);
}

void Relay::onText(QWebSocket *socket, const QString &text)
{
    // Text that still arrives after closeWith has removed the entry ends here.
    const auto it = m_conns.constFind(socket);
    if (it == m_conns.constEnd())
        return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    // Malformed input is ignored without an answer, even before the hello; the hello timeout still
    // ends a connection that sends nothing else.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return; // not a message: dropped
    const QJsonObject msg = doc.object();
    const QJsonValue typeValue = msg.value(kType);
    if (!typeValue.isString())
        return;
    const QString type = typeValue.toString();
    // A copy, because the handlers insert into and remove from m_conns, which would invalidate the
    // iterator. The hello handlers fill in this copy and store it once the peer is accepted.
    Conn conn = *it;

    switch (conn.role) {
    case Role::None:
        if (type == QLatin1String("mobile_connect"))
            helloUser(socket, conn, msg);
        else if (type == QLatin1String("host_connect"))
            helloHost(socket, conn, msg);
        else
            closeWith(socket, QStringLiteral("The first message must be mobile_connect or host_connect."));
        return;
    case Role::User:
        userMessage(socket, conn, type, msg);
        return;
    case Role::Host:
        hostMessage(socket, conn, type, msg);
        return;
    }
}

// --- Hellos ------------------------------------------------------------------------

void Relay::helloUser(QWebSocket *socket, Conn &conn, const QJsonObject &msg)
{
    // A missing token is looked up as an empty string, so it takes the same path as a wrong one.
    const auto user = m_accounts.userForToken(stringMember(msg, QStringLiteral("sessionToken")).value_or(QString()));
    if (!user) {
        closeWith(socket, QStringLiteral("Invalid session."));
        return;
    }
    // "userId" is optional, but when given it must belong to the token's user. The answer is the
    // same as for a bad token and does not tell which of the two was wrong.
    if (msg.contains(QStringLiteral("userId"))
        && integerMember(msg, QStringLiteral("userId")) != user->id) {
        closeWith(socket, QStringLiteral("Invalid session."));
        return;
    }
    if (user->suspended) {
        closeWith(socket, QStringLiteral("This account is suspended."));
        return;
    }
    conn.role = Role::User;
    conn.userId = user->id;
    // The role takes effect with this insert; until then sendToUser does not see the connection.
    m_conns.insert(socket, conn);
    QJsonObject hello = message(QStringLiteral("connected"));
    hello.insert(QStringLiteral("userId"), user->id);
    send(socket, hello);

    // Requests that arrived while the user was away, oldest first.
    QList<const Request *> waiting;
    // The list holds pointers into m_requests, so no request may be added or removed until the
    // sending loop below has ended.
    for (const Request &r : std::as_const(m_requests))
        if (r.userId == user->id && r.state == State::Pending)
            waiting << &r;
    // m_requests is keyed by text, so its iteration order says nothing about age; `order` grows
    // with each request and gives the sequence of arrival.
    std::sort(waiting.begin(), waiting.end(),
              [](const Request *a, const Request *b) { return a->order < b->order; });
    for (const Request *r : waiting)
        send(socket, r->userMessage);
}

void Relay::helloHost(QWebSocket *socket, Conn &conn, const QJsonObject &msg)
{
    const auto hostId = integerMember(msg, QStringLiteral("hostId"));
    // A missing or unusable "hostId" and a wrong token both end in the same refusal.
    const auto host = hostId ? m_registry.authenticateHost(
                                   *hostId, stringMember(msg, QStringLiteral("hostToken")).value_or(QString()))
                             : std::nullopt;
    if (!host) {
        closeWith(socket, QStringLiteral("Invalid host credentials."));
        return;
    }
    conn.role = Role::Host;
    conn.hostId = host->id;
    // The account comes from the stored host row, not from the message. Request keys for this
    // connection are built from it, which keeps the host inside its own account's namespace.
    conn.userId = host->userId;
    m_conns.insert(socket, conn);
    m_registry.touchHost(host->id);
    QJsonObject hello = message(QStringLiteral("host_connected"));
    hello.insert(QStringLiteral("hostId"), host->id);
    send(socket, hello);
    // Results the host has not acknowledged yet.
    for (const Request &r : std::as_const(m_requests))
        if (r.hostId == host->id && r.state == State::Answered && !r.resultDelivered)
            send(socket, r.result);
}

// --- User side ---------------------------------------------------------------------

void Relay::userMessage(QWebSocket *socket, const Conn &conn, const QString &type,
                        const QJsonObject &msg)
{
    if (type == QLatin1String("ping"))
        send(socket, message(QStringLiteral("pong")));
    else if (type == QLatin1String("remote_sign_result"))
        userResult(socket, conn, msg);
    else if (type == QLatin1String("request_document"))
        userDocumentRequest(socket, conn, msg);
    // Any other type is dropped.
}

// Checks the device's answer, stores it and passes it on to the host. An answer refused by one of
// the checks leaves the request pending, so the device can send a corrected one before the
// deadline.
void Relay::userResult(QWebSocket *socket, const Conn &conn, const QJsonObject &msg)
{
    const QString sid = msg.value(kSessionId).toString();
    auto reply = [&](const QString &error) {
        QJsonObject out = message(kError, sid);
        out.insert(kError, error);
        send(socket, out);
    };
    const auto it = m_requests.find(requestKey(conn.userId, sid));
    // Another user's request is answered exactly like an unknown one.
    if (sid.isEmpty() || it == m_requests.end() || it->userId != conn.userId) {
        reply(QStringLiteral("Unknown request."));
        return;
    }
    if (it->kind != Kind::Sign) {
        reply(QStringLiteral("A verification-code request takes no result."));
        return;
    }
    // The first answer stands: a second one, even with a different decision, is acknowledged but
    // neither stored nor sent to the host.
    if (it->state == State::Answered) { // a resend: acknowledge again, relay once
        send(socket, message(QStringLiteral("result_ack"), sid));
        return;
    }
    const auto approved = boolMember(msg, QStringLiteral("approved"));
    if (!approved) {
        reply(QStringLiteral("\"approved\" must be true or false."));
        return;
    }
    QJsonObject result = message(QStringLiteral("sign_result"), sid);
    result.insert(QStringLiteral("approved"), *approved);
    // These fields are optional and copied only as strings. A field that is present with another
    // type, null included, is refused rather than dropped.
    for (const char *key : {"signature", "sealedSignature", "mobileSignPub", "error"}) {
        const QString k = QString::fromLatin1(key);
        if (msg.value(k).isString())
            result.insert(k, msg.value(k));
        else if (msg.contains(k)) {
            reply(QStringLiteral("\"%1\" must be a string.").arg(k));
            return;
        }
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    const QString signature = result.value(QStringLiteral("signature")).toString();
    if (!signature.isEmpty() && !hex.match(signature).hasMatch()) {
        reply(QStringLiteral("\"signature\" must be hexadecimal."));
        return;
    }
    // A rejection may come without a signature. An approval needs a non-empty "signature" or
    // "sealedSignature"; one of the two is enough.
    if (*approved && signature.isEmpty() && result.value(QStringLiteral("sealedSignature")).toString().isEmpty()) {
        reply(QStringLiteral("An approval needs a signature."));
        return;
    }
    // Taken from the stored request and not from the device's message, so the host reads back the
    // certificate that was chosen when it asked.
    result.insert(QStringLiteral("certId"), it->userMessage.value(QStringLiteral("certId")));
    result.insert(QStringLiteral("thumbprint"), it->userMessage.value(QStringLiteral("thumbprint")));

    // The result is stored before anything is sent. If the host is offline, or does not
    // acknowledge it, helloHost sends it again from here until resultKeepMs has passed.
    it->result = result;
    it->state = State::Answered;
    it->deadline = nowMs() + m_options.resultKeepMs;
    // The timer for the original deadline keeps running. When it fires, sweep compares the time
    // with the new deadline and arms again if that lies ahead.
    arm(it.key(), it->deadline);
    // Copied out so that nothing after the sends reads through the iterator.
    const qint64 userId = it->userId;
    const qint64 hostId = it->hostId;
    send(socket, message(QStringLiteral("result_ack"), sid));
    sendToHost(hostId, result);
    // The user's other devices close the request.
    QJsonObject answered = message(QStringLiteral("remote_sign_cancelled"), sid);
    answered.insert(QStringLiteral("reason"), QStringLiteral("answered"));
    // The answering device is left out, since it has already had its result_ack.
    sendToUser(userId, answered, socket);
}

// Forwards a device's wish to see the document, along with its key, to the host. The document
// itself comes back later in chunks through hostDocument.
void Relay::userDocumentRequest(QWebSocket *socket, const Conn &conn, const QJsonObject &msg)
{
    const QString sid = msg.value(kSessionId).toString();
    auto refuseDoc = [&](const QString &error) {
        QJsonObject out = message(QStringLiteral("document_response"), sid);
        out.insert(kError, error);
        send(socket, out);
    };
    const auto it = m_requests.find(requestKey(conn.userId, sid));
    // Unknown, already answered and verification-code requests all get the same answer.
    if (sid.isEmpty() || it == m_requests.end() || it->userId != conn.userId || it->kind != Kind::Sign
        || it->state != State::Pending) {
        refuseDoc(QStringLiteral("Unknown request."));
        return;
    }
    const QString pub = msg.value(QStringLiteral("mobileKexPub")).toString();
    if (pub.isEmpty() || pub.size() > 256) {
        refuseDoc(QStringLiteral("\"mobileKexPub\" is required."));
        return;
    }
    // The last device to ask becomes the receiver of the chunks, and the size count starts again
    // at zero for the new transfer.
    it->docRequester = socket;
    it->docBytes = 0;
    QJsonObject out = message(QStringLiteral("request_document"), sid);
    out.insert(QStringLiteral("mobileKexPub"), pub);
    if (sendToHost(it->hostId, out) == 0)
        refuseDoc(QStringLiteral("The host is offline."));
}

// --- Host side ---------------------------------------------------------------------

void Relay::hostMessage(QWebSocket *socket, const Conn &conn, const QString &type,
                        const QJsonObject &msg)
{
    // The row is read again for each message, so a host removed or suspended, or a flag changed,
    // after it connected counts from its next message on.
    const auto host = m_registry.hostById(conn.hostId);
    if (!host) {
        closeWith(socket, QStringLiteral("This host was removed."));
        return;
    }
    if (type == QLatin1String("ping")) {
        send(socket, message(QStringLiteral("pong")));
    } else if (type == QLatin1String("sign_request")) {
        hostRequest(socket, *host, Kind::Sign, msg);
    } else if (type == QLatin1String("totp_request")) {
        hostRequest(socket, *host, Kind::Totp, msg);
    } else if (type == QLatin1String("cancel")) {
        hostCancel(socket, conn, msg);
    } else if (type == QLatin1String("totp_done")) {
        // Shares hostCancel with "cancel"; hostCancel reads the type again to choose the reason
        // the user is told.
        hostCancel(socket, conn, msg);
    } else if (type == QLatin1String("totp_verify")) {
        hostCodeVerify(socket, conn, msg);
    } else if (type == QLatin1String("document_chunk") || type == QLatin1String("document_response")) {
        hostDocument(socket, conn, type, msg);
    } else if (type == QLatin1String("sign_result_ack")) {
        // The acknowledgement only stops the result from being sent again at the next hello. The
        // request itself stays until its deadline, and its session id stays taken until then.
        if (Request *r = hostOwnedRequest(conn, msg); r && r->state == State::Answered)
            r->resultDelivered = true;
    } else {
        // Hosts are told about an unknown type, whereas userMessage drops one silently.
        QJsonObject out = message(kError);
        out.insert(kError, QStringLiteral("Unknown message type."));
        send(socket, out);
    }
}

// Finds the request a host message refers to, or null. A request raised by another host of the
// same account counts as unknown. The pointer leads into m_requests and must not be used after a
// request is inserted or removed.
Relay::Request *Relay::hostOwnedRequest(const Conn &conn, const QJsonObject &msg)
{
    const auto it = m_requests.find(requestKey(conn.userId, msg.value(kSessionId).toString()));
    if (it == m_requests.end() || it->hostId != conn.hostId)
        return nullptr;
    return &*it;
}

// Checks a new request, stores it, sends it to the user's devices and confirms it to the host. The
// order matters: form and certificate first, then the host's and the account's rules, and only
// then is anything stored or shown to the user.
void Relay::hostRequest(QWebSocket *socket, const HostRow &host, Kind kind, const QJsonObject &msg)
{
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9._:-]{1,128}$"));
    QString sid = msg.value(kSessionId).toString();
    // A "sessionId" that is present but not a string reads as empty and fails the pattern, so it
    // is refused rather than replaced by a generated one.
    if (msg.contains(kSessionId) && !idForm.match(sid).hasMatch()) {
        refuse(socket, sid.left(128), QStringLiteral("invalid_request"),
               QStringLiteral("\"sessionId\" must be 1 to 128 letters, digits or . _ : -"));
        return;
    }
    // A host that sends no id learns the generated one from the reply and needs it for cancel,
    // verify and document messages.
    if (sid.isEmpty())
        sid = QStringLiteral("hx-") + crypto::randomHex(12);
    auto invalid = [&](const QString &error) {
        refuse(socket, sid, QStringLiteral("invalid_request"), error);
    };
    // Within an account an id names one request whichever host sent it: the
    // user's application answers by the id alone.
    if (m_requests.contains(requestKey(host.userId, sid))) {
        refuse(socket, sid, QStringLiteral("duplicate_session"),
               QStringLiteral("This session id is already in use."));
        return;
    }
    // Answered requests that are merely kept for delivery do not count against the limit.
    const auto pending = std::count_if(m_requests.cbegin(), m_requests.cend(), [&](const Request &r) {
        return r.hostId == host.id && r.state == State::Pending;
    });
    if (pending >= kMaxPendingPerHost) {
        refuse(socket, sid, QStringLiteral("too_many_requests"),
               QStringLiteral("Too many open requests for this host."));
        return;
    }

    // The certificate: by id or thumbprint among the host's linked ones, or the
    // only one when the host has exactly one.
    const QList<CertRow> certs = m_registry.certsOfHost(host.id);
    const auto certId = integerMember(msg, QStringLiteral("certId"));
    // An id that is given must name a certificate; it is never replaced by another.
    const QJsonValue certIdValue = msg.value(QStringLiteral("certId"));
    if (!certIdValue.isUndefined() && !certIdValue.isNull() && (!certId || *certId <= 0)) {
        invalid(QStringLiteral("\"certId\" must be the id of a linked certificate."));
        return;
    }
    const QString thumb = msg.value(QStringLiteral("thumbprint")).toString().toLower();
    std::optional<CertRow> cert;
    // A given id decides alone, and "thumbprint" is then ignored. The thumbprint is compared only
    // when there is no id.
    for (const CertRow &c : certs) {
        if ((certId && c.id == *certId) || (!certId && !thumb.isEmpty() && c.thumbprint == thumb))
            cert = c;
    }
    if (!cert && !certId && thumb.isEmpty() && certs.size() == 1)
        cert = certs.first();
    if (!cert) {
        refuse(socket, sid, QStringLiteral("cert_not_linked"),
               QStringLiteral("This certificate is not linked to this host."));
        return;
    }

    // "url" is read only when "website" is not a string. An empty "website" therefore wins over a
    // filled "url", and the request then counts as coming from a desktop application.
    const QString website = msg.value(QStringLiteral("website")).isString()
        ? shortString(msg, QStringLiteral("website")).trimmed()
        : shortString(msg, QStringLiteral("url")).trimmed();
    const QString appName = shortString(msg, QStringLiteral("appName"), 256).trimmed();
    std::optional<QString> site;
    if (!website.isEmpty()) {
        // The normalised form is used for matching the block list; the user is shown the address
        // as the host sent it, trimmed and cut to length.
        site = Registry::normaliseSite(website);
        if (!site) {
            invalid(QStringLiteral("\"website\" is not a website address."));
            return;
        }
    }

    QJsonObject out = message(kind == Kind::Sign ? QStringLiteral("remote_sign_request")
                                                 : QStringLiteral("host_totp_request"),
                              sid);
    if (kind == Kind::Sign) {
        // Without a "hashAlgorithm" string the digest is taken to be SHA-256 and must have 64 hex
        // characters.
        const auto form = hashForm(msg.value(QStringLiteral("hashAlgorithm")).isString()
                                       ? msg.value(QStringLiteral("hashAlgorithm")).toString()
                                       : QStringLiteral("SHA-256"));
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
        const QString hash = msg.value(QStringLiteral("hash")).toString().toLower();
        if (!form || hash.size() != form->hexLength || !hex.match(hash).hasMatch()) {
            invalid(QStringLiteral("\"hash\" must be the hexadecimal digest named by \"hashAlgorithm\"."));
            return;
        }
        // Joins certificate and digest in one text: "sha1:", the thumbprint, a bar, then for
        // example "sha256:" and the digest.
        out.insert(QStringLiteral("documentHash"),
                   QString(QStringLiteral("sha1:") + cert->thumbprint + u'|' + form->prefix + u':' + hash));
        out.insert(QStringLiteral("hashAlgorithm"), form->name);
        for (const char *key : {"isDocumentHash", "docAvailable", "docFetchFailed"}) {
            const QString k = QString::fromLatin1(key);
            if (msg.value(k).isBool())
                out.insert(k, msg.value(k));
        }
        const QString kexPub = msg.value(QStringLiteral("hostKexPub")).toString();
        if (!kexPub.isEmpty()) {
            // Strict decoding refuses stray characters instead of skipping them, and the decoded
            // key must be exactly 32 bytes long.
            const auto raw = QByteArray::fromBase64Encoding(kexPub.toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
            if (!raw || raw.decoded.size() != 32) {
                invalid(QStringLiteral("\"hostKexPub\" must be a Base64 X25519 public key."));
                return;
            }
            out.insert(QStringLiteral("hostKexPub"), kexPub);
        }
    }

    // Held to the limit whatever its type: a text or an array can be as large as an object.
    const QJsonValue location = msg.value(QStringLiteral("hostLocation"));
    // A JSON document needs an array or object at its top, so the value is wrapped in an array for
    // measuring and the two brackets are taken off again: {"a":1} becomes [{"a":1}], 9 bytes, and
    // counts as 7.
    if (!location.isUndefined() && !location.isNull()
        && QJsonDocument(QJsonArray{location}).toJson(QJsonDocument::Compact).size() - 2 > m_options.maxLocationBytes) {
        invalid(QStringLiteral("\"hostLocation\" is too large (at most %1 bytes).").arg(m_options.maxLocationBytes));
        return;
    }

    // The host's rules, checked on the stored values at the moment of the request.
    const auto owner = m_accounts.userById(host.userId);
    if (host.suspended) {
        refuse(socket, sid, QStringLiteral("host_suspended"),
               QStringLiteral("Signing is suspended for this host."));
        return;
    }
    // An owner that can no longer be found is treated like a suspended one.
    if (!owner || owner->suspended) {
        refuse(socket, sid, QStringLiteral("account_suspended"), QStringLiteral("The account is suspended."));
        return;
    }
    if (host.blockLocalApps && website.isEmpty()) {
        refuse(socket, sid, QStringLiteral("local_apps_blocked"),
               QStringLiteral("Requests from desktop applications are blocked for this host."));
        return;
    }
    // Requests without a website skip the block list; blockLocalApps above is the rule for those.
    if (site) {
        for (const QString &blocked : m_registry.blockedSites(host.id)) {
            if (Registry::siteMatches(*site, blocked)) {
                refuse(socket, sid, QStringLiteral("site_blocked"),
                       QStringLiteral("Requests for this website are blocked for this host."));
                return;
            }
        }
    }

    // What identifies the host and the certificate comes from the stored rows. The application
    // name, website, addresses and location are the host's own statements, passed on as such.
    out.insert(QStringLiteral("hostId"), host.id);
    out.insert(QStringLiteral("hostName"), host.machine);
    out.insert(QStringLiteral("hostProfile"), host.hostName);
    out.insert(QStringLiteral("hostUser"), host.hostUser);
    out.insert(QStringLiteral("hostEmail"), host.hostEmail);
    out.insert(QStringLiteral("certName"), cert->subject);
    out.insert(QStringLiteral("certId"), cert->id);
    out.insert(QStringLiteral("thumbprint"), cert->thumbprint);
    out.insert(QStringLiteral("appName"), appName);
    out.insert(QStringLiteral("website"), website);
    out.insert(QStringLiteral("ip"), shortString(msg, QStringLiteral("ip"), 64));
    out.insert(QStringLiteral("mac"), shortString(msg, QStringLiteral("mac"), 64));
    // A location that is not an object was measured above but is not passed on.
    if (msg.value(QStringLiteral("hostLocation")).isObject())
        out.insert(QStringLiteral("hostLocation"), msg.value(QStringLiteral("hostLocation")));
    out.insert(QStringLiteral("requestTime"), nowIso());

    const qint64 now = nowMs();
    const qint64 limit = kind == Kind::Sign ? m_options.requestTtlMs : m_options.totpTtlMs;
    qint64 lifetime = limit;
    const QJsonValue timeout = msg.value(QStringLiteral("timeoutSeconds"));
    // The host can shorten the lifetime but not extend it past the limit for its kind. A value of
    // 0.01 is 10 ms and is raised to 50; a missing, zero or negative value gives the full limit.
    if (timeout.isDouble() && timeout.toDouble() > 0) {
        // Clamped while still a double: a huge value does not fit an integer.
        const double ms = std::clamp(timeout.toDouble() * 1000.0, static_cast<double>(kMinRequestMs),
                                     static_cast<double>(limit));
        lifetime = static_cast<qint64>(ms);
    }

    Request request;
    request.sessionId = sid;
    request.kind = kind;
    request.userId = host.userId;
    request.hostId = host.id;
    // Incremented before use, so each new request gets a higher number than those stored before
    // it.
    request.order = ++m_nextOrder;
    request.deadline = now + lifetime;
    if (kind == Kind::Totp) {
        // The code goes to both sides: in the message to the user's devices and in the reply to
        // the host, which later checks what was typed through totp_verify.
        request.code = crypto::randomDigits(6);
        out.insert(QStringLiteral("code"), request.code);
    }
    // Both kinds say how long the user has to answer.
    out.insert(QStringLiteral("expiresAt"), isoUtc(QDateTime::fromMSecsSinceEpoch(request.deadline)));
    // Stored once it is complete, with code and expiry, because helloUser sends this very object
    // to devices that connect later.
    request.userMessage = out;
    const QString key = requestKey(host.userId, sid);
    m_requests.insert(key, request);
    arm(key, request.deadline);

    const int delivered = sendToUser(host.userId, out);
    QJsonObject reply = message(kind == Kind::Sign ? QStringLiteral("sign_accepted")
                                                   : QStringLiteral("totp_issued"),
                                sid);
    // A count of 0 is not a failure: the request stays pending and reaches the user at the next
    // hello.
    reply.insert(QStringLiteral("delivered"), delivered);
    reply.insert(QStringLiteral("expiresAt"), isoUtc(QDateTime::fromMSecsSinceEpoch(request.deadline)));
    reply.insert(QStringLiteral("certId"), cert->id);
    if (kind == Kind::Totp)
        reply.insert(QStringLiteral("code"), request.code);
    send(socket, reply);
}

// Ends a pending request for "cancel" or "totp_done". For a request that is already answered, the
// reply says "cancelled": false, and the stored result stays available.
void Relay::hostCancel(QWebSocket *socket, const Conn &conn, const QJsonObject &msg)
{
    Request *r = hostOwnedRequest(conn, msg);
    const QString sid = msg.value(kSessionId).toString();
    if (!r) {
        QJsonObject out = message(kError, sid);
        out.insert(kError, QStringLiteral("Unknown request."));
        send(socket, out);
        return;
    }
    QJsonObject ack = message(QStringLiteral("cancel_ack"), sid);
    ack.insert(QStringLiteral("cancelled"), r->state == State::Pending);
    if (r->state == State::Pending) {
        const bool done = msg.value(QStringLiteral("type")).toString() == QLatin1String("totp_done");
        // withdraw reads the stored request, so it has to come before the removal. Once removed,
        // the session id can be used again.
        withdraw(*r, done ? QStringLiteral("done") : QStringLiteral("withdrawn"));
        m_requests.remove(requestKey(conn.userId, sid));
    }
    // Every connection of the host hears it, so a process still waiting for the
    // result stops too.
    sendToHost(conn.hostId, ack);
}

// Compares a typed code with the issued one. A match ends the request, and so does the fifth wrong
// code; after wrong codes one to four the host just gets "ok": false and can try again.
void Relay::hostCodeVerify(QWebSocket *socket, const Conn &conn, const QJsonObject &msg)
{
    Request *r = hostOwnedRequest(conn, msg);
    const QString sid = msg.value(kSessionId).toString();
    QJsonObject out = message(QStringLiteral("totp_verify_result"), sid);
    if (!r || r->kind != Kind::Totp || r->state != State::Pending) {
        out.insert(QStringLiteral("ok"), false);
        out.insert(kError, QStringLiteral("Unknown request."));
        send(socket, out);
        return;
    }
    const bool match = crypto::constantTimeEquals(msg.value(QStringLiteral("code")).toString().trimmed().toUtf8(),
                                                  r->code.toUtf8());
    out.insert(QStringLiteral("ok"), match);
    // The counter goes up only on a mismatch, because the right-hand side is not evaluated when
    // the code matches.
    if (match || ++r->codeAttempts >= kMaxCodeAttempts) {
        if (!match)
            out.insert(kError, QStringLiteral("Too many wrong codes."));
        // The user's devices are told "done" in both cases; the difference between success and too
        // many attempts goes to the host alone.
        withdraw(*r, QStringLiteral("done"));
        m_requests.remove(requestKey(conn.userId, sid));
    }
    send(socket, out);
}

// Passes parts of a document, or the host's notice about it, on to the user. Chunks are not stored
// or put together here; just their running size is kept in the request.
void Relay::hostDocument(QWebSocket *socket, const Conn &conn, const QString &type,
                         const QJsonObject &msg)
{
    Request *r = hostOwnedRequest(conn, msg);
    const QString sid = msg.value(kSessionId).toString();
    auto hostError = [&](const QString &error) {
        QJsonObject out = message(kError, sid);
        out.insert(kError, error);
        send(socket, out);
    };
    if (!r || r->kind != Kind::Sign || r->state != State::Pending) {
        hostError(QStringLiteral("Unknown request."));
        return;
    }
    // To the channel that asked for the document while it is open, else to all
    // of the user's channels.
    QWebSocket *target = r->docRequester;
    if (target && m_conns.value(target).userId != r->userId)
        target = nullptr;
    auto deliver = [&](const QJsonObject &out) {
        if (target)
            send(target, out);
        else
            sendToUser(r->userId, out);
    };

    QJsonObject out = message(type, sid);
    // Ends a transfer or reports why there is none; the host's error text is passed on if it is a
    // string, cut to 1024 characters.
    if (type == QLatin1String("document_response")) {
        if (msg.value(kError).isString())
            out.insert(kError, shortString(msg, kError, 1024));
        deliver(out);
        return;
    }
    const QJsonValue idx = msg.value(QStringLiteral("idx"));
    const QJsonValue total = msg.value(QStringLiteral("total"));
    const QJsonValue data = msg.value(QStringLiteral("data"));
    // A missing "idx" counts as 0 and a missing "total" as 1, so a document in one piece may leave
    // out both. With a total of 4, indexes from 0 up to 3 pass and 4 is refused.
    if ((!idx.isUndefined() && !idx.isDouble()) || (!total.isUndefined() && !total.isDouble())
        || !data.isString() || total.toDouble(1) > kMaxChunks || idx.toDouble(0) < 0
        || idx.toDouble(0) >= total.toDouble(1)) {
        hostError(QStringLiteral("A document chunk needs a numeric \"idx\" below \"total\" and a \"data\" string."));
        return;
    }
    // Adds up the length of the "data" strings as they were sent, over all chunks since the device
    // last asked for the document.
    r->docBytes += data.toString().size();
    if (r->docBytes > m_options.maxDocumentBytes) {
        QJsonObject refusal = message(QStringLiteral("document_response"), sid);
        refusal.insert(kError, QStringLiteral("The document is too large."));
        deliver(refusal);
        // The count stays above the limit, so further chunks are refused as well until a device
        // asks again and userDocumentRequest resets it.
        r->docRequester = nullptr;
        hostError(QStringLiteral("The document is too large."));
        return;
    }
    if (!idx.isUndefined())
        out.insert(QStringLiteral("idx"), idx);
    if (!total.isUndefined())
        out.insert(QStringLiteral("total"), total);
    out.insert(QStringLiteral("data"), data);
    // Optional details are passed on when they are strings and left out silently otherwise; unlike
    // a bad index, they do not cause the chunk to be refused.
    for (const char *key : {"hostSignPub", "docName", "docExt", "compressed"}) {
        const QString k = QString::fromLatin1(key);
        if (msg.value(k).isString())
            out.insert(k, shortString(msg, k, 1024));
    }
    deliver(out);
}

// --- Lifetimes -----------------------------------------------------------------------

void Relay::withdraw(const Request &request, const QString &reason, QWebSocket *except)
{
    const QString type = request.kind == Kind::Sign ? QStringLiteral("remote_sign_cancelled")
                                                    : QStringLiteral("host_totp_done");
    QJsonObject out = message(type, request.sessionId);
    out.insert(QStringLiteral("reason"), reason);
    sendToUser(request.userId, out, except);
}

// Starts a one-shot timer that holds the key and not an iterator, so the request may change or
// vanish in the meantime. Timers are not cancelled; sweep decides on firing whether anything is
// due.
void Relay::arm(const QString &key, qint64 deadline)
{
    // A deadline in the past still waits 1 ms, so sweep runs from the event loop and not in the
    // middle of the caller.
    const qint64 wait = std::max<qint64>(1, deadline - nowMs());
    QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, this,
                       [this, key] { sweep(key); });
}

// Removes a request whose time has come. A timer can be left over from an earlier request with the
// same id, so the deadline stored now is what counts, not the one the timer was set for.
void Relay::sweep(const QString &key)
{
    const auto it = m_requests.find(key);
    if (it == m_requests.end())
        return;
    if (nowMs() < it->deadline) {
        arm(key, it->deadline); // the deadline moved, or the timer was early
        return;
    }
    // A pending request that runs out is reported to both sides, with "sign_expired" going to the
    // host for either kind. An answered one has simply reached the end of its keeping time and
    // goes without a message.
    if (it->state == State::Pending) {
        withdraw(*it, QStringLiteral("expired"));
        sendToHost(it->hostId, message(QStringLiteral("sign_expired"), it->sessionId));
    }
    m_requests.erase(it);
}

// Restores the requests of the previous run. A missing file is normal and passes silently; an
// unreadable or malformed one is logged, and the relay starts without requests.
void Relay::loadState()
{
    if (m_options.relayStatePath.isEmpty())
        return;
    QFile file(m_options.relayStatePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[relay] cannot read" << m_options.relayStatePath << file.errorString();
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        qWarning().noquote() << "[relay] ignoring" << m_options.relayStatePath << parseError.errorString();
        return;
    }
    const QJsonObject root = doc.object();
    m_nextOrder = static_cast<quint64>(root.value(QStringLiteral("nextOrder")).toInteger());
    for (const QJsonValue &v : root.value(QStringLiteral("requests")).toArray()) {
        const QJsonObject o = v.toObject();
        Request r;
        r.sessionId = o.value(kSessionId).toString();
        // Without a session id no peer could refer to the request, so the entry is skipped.
        if (r.sessionId.isEmpty())
            continue;
        r.kind = o.value(QStringLiteral("kind")).toString() == QLatin1String("totp") ? Kind::Totp : Kind::Sign;
        r.state = o.value(QStringLiteral("answered")).toBool() ? State::Answered : State::Pending;
        r.userId = o.value(QStringLiteral("userId")).toInteger();
        r.hostId = o.value(QStringLiteral("hostId")).toInteger();
        r.userMessage = o.value(QStringLiteral("userMessage")).toObject();
        r.result = o.value(QStringLiteral("result")).toObject();
        r.resultDelivered = o.value(QStringLiteral("resultDelivered")).toBool();
        r.order = static_cast<quint64>(o.value(QStringLiteral("order")).toInteger());
        // Deadlines are absolute times, so the time the server was down counts against the
        // request.
        r.deadline = o.value(QStringLiteral("deadline")).toInteger();
        r.code = o.value(QStringLiteral("code")).toString();
        r.codeAttempts = o.value(QStringLiteral("codeAttempts")).toInt();
        // Keeps new requests behind the restored ones even if "nextOrder" is missing or too low:
        // with a stored 5 and a request of order 9 the counter becomes 10, and the next request
        // gets 11.
        m_nextOrder = std::max(m_nextOrder, r.order + 1);
        const QString key = requestKey(r.userId, r.sessionId);
        m_requests.insert(key, r);
        arm(key, r.deadline); // an expired one is swept at once
    }
    qInfo().noquote() << "[relay] restored" << m_requests.size() << "requests from" << m_options.relayStatePath;
}

void Relay::saveState() const
{
    if (m_options.relayStatePath.isEmpty())
        return;
    QJsonArray requests;
    // The document receiver and its byte count are left out: sockets do not survive a restart, so
    // a device has to ask for the document again.
    for (const Request &r : m_requests) {
        requests.append(QJsonObject{{kSessionId, r.sessionId},
                                    {QStringLiteral("kind"), r.kind == Kind::Totp ? QStringLiteral("totp") : QStringLiteral("sign")},
                                    {QStringLiteral("answered"), r.state == State::Answered},
                                    {QStringLiteral("userId"), r.userId},
                                    {QStringLiteral("hostId"), r.hostId},
                                    {QStringLiteral("userMessage"), r.userMessage},
                                    {QStringLiteral("result"), r.result},
                                    {QStringLiteral("resultDelivered"), r.resultDelivered},
                                    {QStringLiteral("order"), static_cast<qint64>(r.order)},
                                    {QStringLiteral("deadline"), r.deadline},
                                    {QStringLiteral("code"), r.code},
                                    {QStringLiteral("codeAttempts"), r.codeAttempts}});
    }
    // JSON numbers have no unsigned 64-bit form in Qt, hence the casts here and for "order";
    // loadState casts back.
    const QJsonObject root{{QStringLiteral("nextOrder"), static_cast<qint64>(m_nextOrder)},
                           {QStringLiteral("requests"), requests}};
    // Verification codes are in it: readable by the owner only.
    QSaveFile file(m_options.relayStatePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "[relay] cannot write" << m_options.relayStatePath << file.errorString();
        return;
    }
    // QSaveFile writes to a temporary file and replaces the old one in commit(), so a failed write
    // leaves the previous state file as it was. An error in this write makes commit() return
    // false.
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (!file.commit())
        qWarning().noquote() << "[relay] cannot write" << m_options.relayStatePath << file.errorString();
    else
        QFile::setPermissions(m_options.relayStatePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Closes all of the user's device connections, whichever session opened them. The account's hosts
// stay connected, and pending requests wait for the next sign-in or their deadline.
void Relay::userSignedOut(qint64 userId)
{
    // A copy of the keys, because closeWith removes entries from m_conns during the loop.
    const QList<QWebSocket *> sockets = m_conns.keys();
    for (QWebSocket *s : sockets)
        if (m_conns.value(s).role == Role::User && m_conns.value(s).userId == userId)
            closeWith(s, QStringLiteral("Your session has ended. Sign in again."));
}

// Disconnects a removed host and drops all of its requests. Devices are told about the pending
// ones; answered ones go silently, along with any result the host had not yet acknowledged.
void Relay::hostRemoved(qint64 hostId)
{
    const QList<QWebSocket *> sockets = m_conns.keys();
    for (QWebSocket *s : sockets)
        if (m_conns.value(s).role == Role::Host && m_conns.value(s).hostId == hostId)
            closeWith(s, QStringLiteral("This host was removed."));
    // erase() returns the next element, so the iterator is advanced by hand only for requests that
    // are kept.
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->hostId != hostId) {
            ++it;
            continue;
        }
        if (it->state == State::Pending)
            withdraw(*it, QStringLiteral("withdrawn"));
        it = m_requests.erase(it);
    }
}

} // namespace devserver
