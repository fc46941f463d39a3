/*
 * Signs the user in with Google through the system browser, using the authorisation code flow with
 * a PKCE verifier. signIn() starts a loopback listener, opens the browser with a challenge and a
 * random state, and waits for the redirect, a timeout or cancel(). It then checks the state and
 * the code, sends the browser on to a result page and has our server exchange the code for an ID
 * token, whose claims fill the result. g_server and g_cancelled link cancel() to the sign-in that
 * is waiting.
 */
#include "services/google_auth.h"
#include "services/reply_limit.h"

#include "platform/desktop_opener.h"
#include "services/config.h"
#include "services/json_body.h"
#include "services/tray_service.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace halvex {

namespace {

const QString kNotConfigured = QStringLiteral("Google sign-in is not configured");
const QString kNoBrowser = QStringLiteral("Could not open the browser");
const QString kCancelled = QStringLiteral("cancelled");
const QString kNotCompleted = QStringLiteral("not_completed");
const QString kMissingState = QStringLiteral("Security check failed: missing state parameter. Sign-in blocked.");
const QString kStateMismatch =
    QStringLiteral("Security check failed: state mismatch (CSRF blocked). Please try signing in again.");
const QString kNoCode = QStringLiteral("Sign-in cancelled");
const QString kShortCode = QStringLiteral("Invalid authorization code format");
const QString kExchangeFailed = QStringLiteral("Token exchange failed");

// Authorisation codes shorter than this are not Google's.
constexpr qsizetype kMinCodeLength = 20;
// The most a browser's request head may take; a longer one is not a redirect.
constexpr qsizetype kMaxRequestHead = 16 * 1024;

// The one-shot HTTP server the browser is redirected to. It listens on 127.0.0.1 at a
// port the system picks, takes the first complete request line that reaches it and then
// ends; end() ends the wait without a request.
class LoopbackRedirectServer : public QObject {
    Q_OBJECT
public:
    // Port 0 lets the system choose, so port() is meaningful only after this succeeded. `error` is
    // written on failure alone.
    bool listen(QString* error)
    {
        if (_server.listen(QHostAddress::LocalHost, 0)) {
            connect(&_server, &QTcpServer::newConnection, this, &LoopbackRedirectServer::_accept);
            return true;
        }
        *error = QStringLiteral("Could not start the sign-in listener: ") + _server.errorString();
        return false;
    }
    quint16 port() const { return _server.serverPort(); }
    bool ended() const { return _ended; }
    // The request's target (path and query), when a request came.
    const std::optional<QString>& target() const { return _target; }

    void end()
    {
        // Connections go first and the signal comes last, so whoever waits for finished() finds
        // the listener already closed. A second call emits nothing.
        stop();
        _finish();
    }

    // Redirects the browser to `location` and closes the connection once it is sent.
    void answer(const QString& location)
    {
        if (!_client)
            return;
        // The socket is a child of the QTcpServer and would be deleted with it as soon as signIn()
        // returns. Without a parent and without our handlers it lives on until the answer is out.
        QTcpSocket* socket = _client;
        _client = nullptr;
        socket->setParent(nullptr);
        disconnect(socket, nullptr, this, nullptr);
        const QByteArray reply = "HTTP/1.1 302 Found\r\nlocation: " + QUrl(location).toEncoded()
            + "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        socket->write(reply);
        // Connected before disconnectFromHost(), which may emit disconnected at once. If the
        // browser has already hung up, that signal does not come again and the timer below frees
        // the socket.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A browser that never reads its answer does not keep the socket forever.
        QTimer::singleShot(10000, socket, [socket] { socket->abort(); socket->deleteLater(); });
        socket->disconnectFromHost();
    }

    // Stops listening and drops every connection but an answered one.
    void stop()
    {
        _server.close();
        // The keys are copied and the table cleared before the loop because abort() emits
        // disconnected, whose handler removes entries from the same table.
        const auto pending = _buffers.keys();
        _buffers.clear();
        for (QTcpSocket* socket : pending) {
            if (socket != _client) {
                socket->abort();
                socket->deleteLater();
            }
        }
    }

Q_SIGNALS:
    void finished();

private:
    void _accept()
    {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // emptied. Those that arrive after the end are refused.
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            if (_ended) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            _buffers.insert(socket, QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                _buffers.remove(socket);
                // The chosen client may hang up before it is answered; it is kept, since answer()
                // still uses the pointer.
                if (socket != _client)
                    socket->deleteLater();
            });
        }
    }

    void _read(QTcpSocket* socket)
    {
        // The lookup also guards the operator[] below, which would otherwise put a forgotten
        // socket back into the table.
        if (_ended || !_buffers.contains(socket))
            return;
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        // A head may arrive in pieces, so nothing is judged before its blank line. Only an
        // unfinished head is measured: at 16384 bytes it may still grow, at 16385 it is dropped.
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer.size() > kMaxRequestHead)
                _drop(socket);
            return;
        }
        // "GET /?code=...&state=... HTTP/1.1": the target is the middle word. A line that
        // is not a request does not count as the browser's redirect.
        const QList<QByteArray> words = buffer.left(buffer.indexOf("\r\n")).split(' ');
        // Dropping this connection does not end the wait; the listener stays open for the real
        // redirect.
        if (words.size() != 3 || !words[2].startsWith("HTTP/") || !words[1].startsWith('/')) {
            _drop(socket);
            return;
        }
        // Target and client are set before _finish(), because the waiting code reads them once it
        // hears the signal. After the remove() below, `buffer` refers to nothing and must not be
        // used.
        _target = QString::fromLatin1(words[1]);
        _client = socket;
        _buffers.remove(socket);
        _server.close();
        _finish();
    }

    void _drop(QTcpSocket* socket)
    {
        _buffers.remove(socket);
        // Our handlers are cut off before abort(), so its disconnected signal does not run them
        // for a socket already dealt with.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    void _finish()
    {
        if (_ended)
            return;
        // Set before the signal, so a call to end() from a receiver does not emit it a second
        // time.
        _ended = true;
        Q_EMIT finished();
    }

    QTcpServer _server;
    QHash<QTcpSocket*, QByteArray> _buffers; // connections still sending their request
    QTcpSocket* _client = nullptr;
    std::optional<QString> _target;
    bool _ended = false;
};

// The sign-in that runs, and whether cancel() ended it.
QPointer<LoopbackRedirectServer> g_server;
// Cleared when a sign-in starts and set by cancel(); it only decides which reason is given when no
// request came.
bool g_cancelled = false;

QNetworkAccessManager& network()
{
    static QNetworkAccessManager* nam = new QNetworkAccessManager();
    return *nam;
}

// The awaiting coroutine can be resumed from the reply's own finished signal, where Qt forbids
// deleting the reply directly; deleteLater() waits for the event loop.
struct ReplyDeleter {
    void operator()(QNetworkReply* r) const { r->deleteLater(); }
};

QByteArray jsonContentType()
{
    return QByteArrayLiteral("application/json");
}

} // namespace

QString GoogleAuthSettings::defaultAuthorizationEndpoint()
{
    // A variable that is unset or blank leaves Google's own address in use.
    const QString overridden = qEnvironmentVariable("HALVEX_GOOGLE_AUTH_URL").trimmed();
    if (!overridden.isEmpty())
        return overridden;
    return QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
}

GoogleAuthSettings& GoogleAuth::settings()
{
    static GoogleAuthSettings s;
    return s;
}

void GoogleAuth::resetSettings()
{
    settings() = GoogleAuthSettings();
}

QString GoogleAuth::_rand(int length)
{
    static const QByteArray alphabet =
        QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    // With 66 characters the limit is 4294967292, which is 66 times 65075262, so only the four
    // highest values are drawn again. A value of 67 gives index 1, "B".
    const auto n = static_cast<quint32>(alphabet.size());
    // The largest multiple of 66 below 2^32: values above it are drawn again so that
    // every character is equally likely.
    const quint32 limit = UINT32_MAX - (UINT32_MAX % n);
    QString out;
    out.reserve(length);
    auto* source = QRandomGenerator::system();
    while (out.size() < length) {
        const quint32 v = source->generate();
        if (v >= limit)
            continue;
        out += QLatin1Char(alphabet.at(static_cast<qsizetype>(v % n)));
    }
    return out;
}

// PKCE wants the URL alphabet without padding: the 32 bytes of a SHA-256 hash become 43
// characters.
QString GoogleAuth::_b64url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Reads the claims from the second of the dot-separated parts. Anything that cannot be decoded
// gives an empty object, so callers find no claims rather than an error.
QJsonObject GoogleAuth::_decodeJwt(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return {};
    QString payload = parts.at(1);
    payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // JWT parts come without padding, so it is put back: a payload of 43 characters gets one "=",
    // one of 42 gets two.
    while (payload.size() % 4 != 0)
        payload += QLatin1Char('=');
    const auto decoded =
        QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*decoded);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Gives the ID token, or none for any failure without saying which. The parameters are values
// because the coroutine must own them while it is suspended.
QCoro::Task<std::optional<QString>> GoogleAuth::_exchangeViaServer(QString code, QString verifier,
                                                                   QString redirectUri)
{
    const QString base = AppConfig::instance().serverUrl.trimmed();
    if (base.isEmpty())
        co_return std::nullopt;
    JsonBody body;
    body.add(QStringLiteral("code"), code);
    body.add(QStringLiteral("codeVerifier"), verifier);
    body.add(QStringLiteral("redirectUri"), redirectUri);
    QNetworkRequest request(QUrl(base + QStringLiteral("/ws/google-token-exchange")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, jsonContentType());
    request.setTransferTimeout(static_cast<int>(settings().exchangeTimeout.count()));
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network().post(request, body.toJson()));
    const ReplySizeLimit limit(reply.get(), kMaxBackendAnswerBytes);
    co_await reply.get();
    if (limit.exceeded())
        co_return std::nullopt;
    // Qt numbers connection and proxy errors below 200 and HTTP status errors above it. A timeout
    // (5) ends here, while a 404 (203) goes on, and its body is judged like any other answer.
    if (reply->error() != QNetworkReply::NoError && static_cast<int>(reply->error()) < 200)
        co_return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    if (!doc.isObject())
        co_return std::nullopt;
    const QJsonObject answer = doc.object();
    const QJsonValue ok = answer.value(QLatin1String("ok"));
    const auto token = jsonText(answer.value(QLatin1String("idToken")));
    // `ok` must be the JSON value true; the text "true" or the number 1 is refused.
    if (!(ok.isBool() && ok.toBool()) || !token || token->isEmpty())
        co_return std::nullopt;
    co_return token;
}

void GoogleAuth::cancel()
{
    // The flag is set before end(), because end() wakes the waiting signIn(), which reads it to
    // choose its reason.
    g_cancelled = true;
    if (QPointer<LoopbackRedirectServer> server = g_server) {
        g_server = nullptr;
        server->end();
    }
}

// Runs one sign-in from start to end; each failure comes back as a result with its reason.
QCoro::Task<GoogleAuthResult> GoogleAuth::signIn()
{
    g_cancelled = false;
    auto& config = AppConfig::instance();
    QString clientId = config.hostClientId.trimmed();
    if (clientId.isEmpty()) {
        co_await config.fetchGoogleConfig();
        clientId = config.hostClientId.trimmed();
    }
    if (clientId.isEmpty())
        co_return GoogleAuthResult::failure(kNotConfigured);

    // A sign-in left running (the screen prevents this) ends without a request.
    if (QPointer<LoopbackRedirectServer> earlier = g_server) {
        g_server = nullptr;
        earlier->end();
    }

    // The verifier stays in this process until the exchange and the browser sees only its hash, so
    // a code caught on the way is of no use without it. PKCE allows 43 to 128 characters.
    const QString verifier = _rand(64);
    const QString challenge = _b64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    const QString state = _rand(24);

    const std::unique_ptr<LoopbackRedirectServer> server = std::make_unique<LoopbackRedirectServer>();
    QString listenError;
    // Listening comes first because the redirect address needs the port. OAuth requires the
    // exchange to name the same address as the browser request, so one string serves both.
    if (!server->listen(&listenError))
        co_return GoogleAuthResult::failure(listenError);
    const QString redirectUri = QStringLiteral("http://localhost:") + QString::number(server->port());

    QUrl url(settings().authorizationEndpoint);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid email profile"));
    query.addQueryItem(QStringLiteral("code_challenge"), challenge);
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("select_account"));
    url.setQuery(query);

    // A function in the settings takes the place of the system browser when one is set.
    const auto& opener = settings().openBrowser;
    const bool opened = opener ? opener(url) : platform::openUrl(url);
    if (!opened) {
        server->stop();
        co_return GoogleAuthResult::failure(kNoBrowser);
    }

    g_server = server.get();
    // The redirect may have come while the browser was being opened; finished() would then be in
    // the past and waiting for it would last until the timeout.
    if (!server->ended())
        co_await qCoro(server.get(), &LoopbackRedirectServer::finished, settings().redirectWait);
    // A newer sign-in may have put its own server here meanwhile, and that one must stay reachable
    // for cancel().
    if (g_server == server.get())
        g_server = nullptr;
    co_await TrayService::instance().showWindow();

    // No target means the wait timed out, cancel() ended it or a newer sign-in did.
    if (!server->target()) {
        server->stop();
        co_return GoogleAuthResult::failure(g_cancelled ? kCancelled : kNotCompleted);
    }

    // The target is only a path and query, so a host is put in front to make it a full URL for
    // parsing.
    const QUrlQuery params(QUrl(QStringLiteral("http://localhost") + *server->target()));
    const bool hasState = params.hasQueryItem(QStringLiteral("state"));
    const QString gotState = params.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString code = params.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // Combines the checks made one by one below, because the browser is answered before them. The
    // success page therefore says that the redirect was accepted, not that the exchange worked.
    const bool accepted = hasState && gotState == state && code.size() >= kMinCodeLength;
    const QString base = config.serverUrl.trimmed();
    server->answer(base + (accepted ? QStringLiteral("/signin-success") : QStringLiteral("/signin-failed")));
    server->stop();

    // The state is checked before the code and the error, so an error text from the redirect is
    // shown only when the state is ours.
    if (gotState.isEmpty())
        co_return GoogleAuthResult::failure(kMissingState);
    if (gotState != state)
        co_return GoogleAuthResult::failure(kStateMismatch);
    if (code.isEmpty()) {
        // A refusal by the user arrives as an error such as "access_denied" in place of a code.
        const QString error = params.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        co_return GoogleAuthResult::failure(error.isEmpty() ? kNoCode : error);
    }
    if (code.size() < kMinCodeLength)
        co_return GoogleAuthResult::failure(kShortCode);

    const std::optional<QString> idToken = co_await _exchangeViaServer(code, verifier, redirectUri);
    if (!idToken || idToken->isEmpty())
        co_return GoogleAuthResult::failure(kExchangeFailed);
    // The claims only fill in the details: if the payload cannot be read, the result is still ok
    // and carries the token.
    const QJsonObject claims = _decodeJwt(*idToken);
    GoogleAuthResult result;
    result.ok = true;
    result.idToken = idToken;
    result.email = jsonText(claims.value(QLatin1String("email")));
    result.name = jsonText(claims.value(QLatin1String("name")));
    result.picture = jsonText(claims.value(QLatin1String("picture")));
    co_return result;
}

} // namespace halvex

#include "google_auth.moc"
