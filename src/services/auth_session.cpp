/*
 * Signs the user in to the back end and keeps the account between runs. Every call goes through
 * _send(): get() and post() carry the bearer token, while the sign-in and password calls go
 * without it. A sign-in that succeeds passes its data through _readAccount() into the members,
 * then _signedIn() stores them and emits changed(). load() has to come first, as it sets _prefs
 * and the device id; without it a sign-in lives in memory only. logout() empties both stores and
 * starts a new device id.
 */
#include "services/auth_session.h"
#include "services/reply_limit.h"

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/system_info.h"
#include "services/config.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <chrono>
#include <climits>
#include <memory>
#include <variant>

namespace halvex {

namespace {

const QString kToken = QStringLiteral("auth_token");
const QString kUserId = QStringLiteral("auth_userId");
const QString kName = QStringLiteral("auth_name");
const QString kEmail = QStringLiteral("auth_email");
const QString kAvatar = QStringLiteral("auth_avatar");
const QString kDeviceId = QStringLiteral("auth_deviceId");
const QString kEverSignedIn = QStringLiteral("auth_everSignedIn");

// deleteLater() rather than delete, because the coroutine may be resumed from inside one of the
// reply's own signals, where destroying the sender at once is not allowed.
struct ReplyDeleter {
    void operator()(QNetworkReply* r) const { r->deleteLater(); }
};

// A failure to connect or a connection that broke, as opposed to a protocol, TLS or
// time-out failure.
bool isSocketFailure(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    // TLS errors and cancelled requests land here, so the user is shown their own error text
    // instead of kCantReach.
    default:
        return false;
    }
}

// Errors below 200 mean no HTTP answer came; from 200 on Qt reports the status of a
// complete answer, whose body still carries the back end's JSON.
bool isTransportFailure(QNetworkReply::NetworkError e)
{
    // ConnectionRefusedError (1) counts as a transport failure; ContentNotFoundError (203) does
    // not, so the body of a 404 is still read.
    return e != QNetworkReply::NoError && static_cast<int>(e) < 200;
}

QString secondsText(std::chrono::milliseconds ms)
{
    // Six significant digits without trailing zeros: 8000 ms gives "8" and 2500 ms gives "2.5".
    const double s = static_cast<double>(ms.count()) / 1000.0;
    return QString::number(s, 'g', 6);
}

// The body decoded as a JSON object, or a description of why it is not one.
std::variant<QJsonObject, QString> decodeObject(const QByteArray& body)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        return QStringLiteral("the server's answer is not valid JSON (%1 at offset %2)")
            .arg(err.errorString())
            .arg(err.offset);
    if (!doc.isObject())
        return QStringLiteral("the server's answer is not a JSON object");
    return doc.object();
}

// The decoded answer of a sign-in call, or the failure that prevented one.
struct Answer {
    // Set exactly when the body was a JSON object; otherwise error says why, and socketError tells
    // callers to show kCantReach in its place.
    std::optional<QJsonObject> object;
    bool socketError = false;
    QString error;
};

// The HTTP status plays no part: a 401 whose body is a JSON object is an answer like any other,
// and its fields decide the outcome. A 200 with an HTML page becomes a decoding error.
Answer toAnswer(const HttpResponse& r)
{
    if (!r.completed)
        return {std::nullopt, r.socketError, r.error};
    auto decoded = decodeObject(r.body);
    if (auto* obj = std::get_if<QJsonObject>(&decoded))
        return {*obj, false, {}};
    return {std::nullopt, false, std::get<QString>(decoded)};
}

// The user id: a JSON integer as it stands, otherwise its text parsed as a decimal
// integer; none when missing or not a number.
std::optional<qint64> userIdOf(const QJsonValue& v)
{
    // toInteger() hands back its default for a number that is not a whole qint64, so LLONG_MIN
    // marks a failure. The comparison with d keeps a true LLONG_MIN apart from that marker. For
    // example, 42 gives 42, while 42.5 gives the marker, differs from it as a double, and ends as
    // none.
    if (v.isDouble()) {
        const double d = v.toDouble();
        const qint64 i = v.toInteger(LLONG_MIN);
        if (i != LLONG_MIN || d == static_cast<double>(LLONG_MIN))
            return i;
        return std::nullopt;
    }
    const auto text = jsonText(v);
    // Text with blanks around it is refused rather than trimmed: "42" gives 42, " 42" gives none.
    if (!text || text->isEmpty() || *text != text->trimmed())
        return std::nullopt;
    bool ok = false;
    const qint64 n = text->toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return n;
}

// Only a JSON boolean counts: the text "true", the number 1 and a missing key are all false.
bool isTrue(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

// The answer's "error" text when it carries a non-empty one. An empty text would give
// the user an empty message, so it counts as no text.
std::optional<QString> errorText(const QJsonObject& o)
{
    auto t = jsonText(o.value(QLatin1String("error")));
    if (t && t->isEmpty())
        return std::nullopt;
    return t;
}

QString beforeAt(const QString& email)
{
    // Cuts at the first at sign, so "a@b" gives "a"; text without one is returned whole. It serves
    // as the display name when the server sends none.
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    return at < 0 ? email : email.left(at);
}

// The single header of the unauthenticated calls. (Built outside the coroutines: g++ 12
// miscompiles braced string-literal initialisers inside co_await expressions.)
QHash<QByteArray, QByteArray> jsonOnlyHeaders()
{
    return {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
}

QJsonObject failureObject(const QString& message)
{
    // Has the same "ok" and "error" fields as the server's own refusals, so callers of the
    // _postJson() methods need no separate path for network failures.
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

} // namespace

AuthSession::AuthSession()
    : _nam(new QNetworkAccessManager(this))
{
}

AuthSession& AuthSession::instance()
{
    // Allocated once and not deleted, so neither it nor its network manager is torn down during
    // static destruction at exit.
    static AuthSession* session = new AuthSession();
    return *session;
}

void AuthSession::resetForTests()
{
    // With no store attached, _persist() and logout() leave the preferences alone until load()
    // runs again.
    _prefs = nullptr;
    _token.reset();
    _userId.reset();
    _name.clear();
    _email.clear();
    _avatar.clear();
    _deviceId.clear();
    _everSignedIn = false;
    _timings = AuthTimings{};
    _traffic = HttpTraffic{};
}

// ---- request forms ---------------------------------------------------------------

QHash<QByteArray, QByteArray> AuthSession::_authHeaders() const
{
    QHash<QByteArray, QByteArray> h;
    h.insert("Content-Type", "application/json");
    // Without a token the header is left out altogether rather than sent empty.
    if (_token)
        h.insert("Authorization", "Bearer " + _token->toUtf8());
    return h;
}

// The one place where requests leave and answers are classified. Exactly one outcome applies:
// time-out, answer too large, transport failure, or completed with a status and body. The
// parameters are taken by value because the coroutine frame must own them while it is suspended.
QCoro::Task<HttpResponse> AuthSession::_send(Method method, QString path, QByteArray body,
                                             QHash<QByteArray, QByteArray> headers,
                                             std::chrono::milliseconds timeout)
{
    // The path is appended to the base URL as it stands; no separator is added.
    QNetworkRequest request(QUrl(AppConfig::instance().serverUrl + path));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        method == Method::Get ? _nam->get(request) : _nam->post(request, body));

    // The whole answer must have come within the time-out, not merely some bytes.
    bool timedOut = false;
    // A local of the coroutine, like timedOut, which its handler writes by reference. The timer is
    // destroyed before the reply holder, so the handler cannot run once the frame is gone.
    QTimer timer;
    timer.setSingleShot(true);
    QNetworkReply* raw = reply.get();
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = true;
        raw->abort();
    });
    // In place before the wait starts, so that the limit covers the whole transfer.
    const ReplySizeLimit limit(raw, kMaxBackendAnswerBytes);
    timer.start(timeout);
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    timer.stop();

    HttpResponse r;
    // Tested ahead of raw->error(), because abort() leaves a cancellation error there that would
    // hide the real cause. socketError stays false, so callers show this text and not kCantReach.
    if (timedOut) {
        r.error = QStringLiteral("no answer from the server within %1 seconds").arg(secondsText(timeout));
        co_return r;
    }
    // Also ahead of the transport check, so the limit's own message is the one reported.
    if (limit.exceeded()) {
        r.error = limit.message();
        co_return r;
    }
    const auto err = raw->error();
    if (isTransportFailure(err)) {
        r.socketError = isSocketFailure(err);
        r.error = raw->errorString();
        co_return r;
    }
    // Means that an HTTP answer arrived, not that it was a success: a 404 or 500 gets here too,
    // and callers must look at status or body.
    r.completed = true;
    r.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = raw->readAll();
    r.etag = raw->rawHeader("ETag");
    // "HTTP/1.1 200 OK\r\n", "Name: value\r\n" for each header, the blank line, the body.
    qint64 received = 9 + 4 + raw->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray().size() + 2 + 2
        + r.body.size();
    // Each header adds its name, ": ", its value and the line end. A "200 OK" with the single
    // header "ETag: x" and a 10-byte body makes 9 + 4 + 2 + 2 + 2 + 10 = 29, plus 4 + 2 + 1 + 2 =
    // 9, so 38 in total.
    for (const auto& [name, value] : raw->rawHeaderPairs())
        received += name.size() + 2 + value.size() + 2;
    // Calls that timed out, grew too large or failed in transport have returned by now and are not
    // counted.
    ++_traffic.answers;
    _traffic.bytesReceived += received;
    co_return r;
}

QCoro::Task<HttpResponse> AuthSession::get(QString path)
{
    co_return co_await _send(Method::Get, std::move(path), {}, _authHeaders(), _timings.get);
}

QCoro::Task<HttpResponse> AuthSession::get(QString path, QByteArray ifNoneMatch)
{
    QHash<QByteArray, QByteArray> headers = _authHeaders();
    // An empty tag means the caller holds no earlier copy, so the request goes out
    // unconditionally. The tag for the next call is in HttpResponse::etag.
    if (!ifNoneMatch.isEmpty())
        headers.insert(QByteArrayLiteral("If-None-Match"), ifNoneMatch);
    co_return co_await _send(Method::Get, std::move(path), {}, std::move(headers), _timings.get);
}

QCoro::Task<HttpResponse> AuthSession::post(QString path, JsonBody body)
{
    co_return co_await _send(Method::Post, std::move(path), body.toJson(), _authHeaders(), _timings.post);
}

// Returns an object in every case: the server's own, or one made by failureObject(). Callers can
// therefore test "ok" without first asking whether the network worked.
QCoro::Task<QJsonObject> AuthSession::_postJson(QString path, JsonBody body)
{
    const HttpResponse r = co_await _send(Method::Post, std::move(path), body.toJson(), jsonOnlyHeaders(),
                                          _timings.postJson);
    const Answer a = toAnswer(r);
    if (a.object)
        co_return *a.object;
    co_return failureObject(a.socketError ? kCantReach : a.error);
}

// ---- persistence -----------------------------------------------------------------

QString AuthSession::_newDeviceId()
{
    // The id is the SHA-256 of "host|microseconds" in hex, 64 characters long. The time makes a
    // later call on the same machine give a different id, which logout() relies on.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QString seed = platform::hostName() + QLatin1Char('|') + QString::number(micros);
    return QString::fromLatin1(
        QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Fills the members from both stores and attaches _prefs, which the saving code tests before it
// writes. Entries that are missing become empty text, no id or false.
QCoro::Task<void> AuthSession::load()
{
    _prefs = &platform::Preferences::instance();
    auto& secrets = platform::SecretStore::instance();

    // A token left in the plain store by an older version moves to the secret store once.
    const auto plain = _prefs->string(kToken);
    if (plain) {
        const QString moved = *plain;
        // The write is awaited before the plain copy is removed, so if the program ends between
        // the two steps the token is still there for the next start.
        co_await secrets.write(kToken, moved);
        _prefs->remove(kToken);
    }
    // Read after the move, so a token moved just now is picked up in the same run.
    _token = co_await secrets.read(kToken);
    _userId = _prefs->integer(kUserId);
    _name = _prefs->string(kName).value_or(QString());
    _email = _prefs->string(kEmail).value_or(QString());
    _avatar = _prefs->string(kAvatar).value_or(QString());
    _deviceId = _prefs->string(kDeviceId).value_or(QString());
    _everSignedIn = _prefs->boolean(kEverSignedIn).value_or(false);

    // Runs on the first start, or whenever the stored id is gone. The new id is saved at once, so
    // that later starts send the same one.
    if (_deviceId.isEmpty()) {
        _deviceId = _newDeviceId();
        _prefs->setString(kDeviceId, _deviceId);
    }
    Q_EMIT changed();
}

// Stores the members as they stand, so _readAccount() has to run first. The token goes to the
// secret store; the rest goes to the preferences.
QCoro::Task<void> AuthSession::_persist()
{
    // Set before the test of _prefs, so it holds for this run even when nothing can be saved.
    _everSignedIn = true;
    if (!_prefs)
        co_return;
    _prefs->setBoolean(kEverSignedIn, true);
    const QString token = _token.value_or(QString());
    co_await platform::SecretStore::instance().write(kToken, token);
    if (_userId)
        _prefs->setInteger(kUserId, *_userId);
    _prefs->setString(kName, _name);
    _prefs->setString(kEmail, _email);
    _prefs->setString(kAvatar, _avatar);
}

// Replaces the whole account from the "data" object. The name, email and avatar fall back to what
// the caller knows, while the token and the id have no fallback and become empty when the answer
// lacks them.
void AuthSession::_readAccount(const QJsonObject& data, const QString& fallbackName,
                               const QString& fallbackEmail, const QString& fallbackAvatar,
                               bool forceAvatar)
{
    _token = jsonText(data.value(QLatin1String("token")));
    _userId = userIdOf(data.value(QLatin1String("id")));
    _name = jsonText(data.value(QLatin1String("name"))).value_or(fallbackName);
    _email = jsonText(data.value(QLatin1String("email"))).value_or(fallbackEmail);
    // With forceAvatar the server's picture is ignored and the fallback taken as it is; signup()
    // uses this to start with no avatar.
    _avatar = forceAvatar ? fallbackAvatar
                          : jsonText(data.value(QLatin1String("avatar"))).value_or(fallbackAvatar);
}

QCoro::Task<void> AuthSession::_signedIn()
{
    // Awaited before the signal, so listeners that react to changed() find the account already
    // saved.
    co_await _persist();
    Q_EMIT changed();
}

// Takes the body by value and returns it, so callers move theirs in and assign the result.
// _deviceId is empty until load() has run.
JsonBody AuthSession::_deviceFields(JsonBody body) const
{
    body.add(QStringLiteral("deviceId"), _deviceId);
    body.add(QStringLiteral("deviceName"), platform::hostName());
    body.add(QStringLiteral("platform"), platform::platformName());
    body.add(QStringLiteral("osVersion"), platform::osVersion());
    return body;
}

// ---- account calls ---------------------------------------------------------------

QString AuthSession::_reason(const QString& reason)
{
    // Maps the server's reason codes to text for the user. An unknown code, or the empty text
    // passed when there is none, gets the general message at the end.
    if (reason == QLatin1String("invalid_credentials"))
        return QStringLiteral("Wrong email or password.");
    if (reason == QLatin1String("wrong_app"))
        return QStringLiteral("This is a host account — use the host app on your PC.");
    if (reason == QLatin1String("google_only"))
        return QStringLiteral("This account uses Google Sign-In.");
    if (reason == QLatin1String("too_many_attempts"))
        return QStringLiteral("Too many attempts. Wait a minute and try again.");
    if (reason == QLatin1String("account_suspended"))
        return QStringLiteral("This account is suspended.");
    return QStringLiteral("Login failed. Please try again.");
}

// Ends in one of three ways: signed in, a code needed, or a failure with text for the user. The
// members change only in the first case, so a refused attempt leaves the current account as it
// was.
QCoro::Task<AuthResult> AuthSession::login(QString email, QString password)
{
    // Only the email is trimmed. The password is sent exactly as typed, since blanks may be part
    // of it.
    const QString trimmedEmail = email.trimmed();
    JsonBody body{{QStringLiteral("email"), trimmedEmail},
                  {QStringLiteral("password"), password},
                  {QStringLiteral("appType"), QStringLiteral("user")}};
    body = _deviceFields(std::move(body));
    const HttpResponse r = co_await _send(Method::Post, QStringLiteral("/api/auth/login"),
                                          body.toJson(), jsonOnlyHeaders(),
                                          _timings.postJson);
    const Answer a = toAnswer(r);
    if (!a.object) {
        co_return AuthResult::failure(a.socketError ? kCantReach
                                                    : QStringLiteral("Login failed: ") + a.error);
    }
    const QJsonObject& o = *a.object;
    // Tested before "ok", so an answer that carries both asks for the code and signs nobody in.
    if (isTrue(o, "requiresOtp"))
        co_return AuthResult::codeNeeded();
    if (isTrue(o, "ok")) {
        _readAccount(o.value(QLatin1String("data")).toObject(), beforeAt(trimmedEmail),
                     trimmedEmail, QString());
        co_await _signedIn();
        co_return AuthResult::success();
    }
    // The server's own text goes first; the reason code is consulted only when that text is
    // missing or empty.
    if (auto err = errorText(o))
        co_return AuthResult::failure(*err);
    co_return AuthResult::failure(_reason(jsonText(o.value(QLatin1String("reason"))).value_or(QString())));
}

// Unlike login() it sends no device fields. When the server asks for a code the account is not
// read here; verifySignupOtp() does that once the code is accepted.
QCoro::Task<AuthResult> AuthSession::signup(QString name, QString email, QString password)
{
    const QString trimmedName = name.trimmed();
    const QString trimmedEmail = email.trimmed();
    const JsonBody body{{QStringLiteral("name"), trimmedName},
                        {QStringLiteral("email"), trimmedEmail},
                        {QStringLiteral("password"), password},
                        {QStringLiteral("appType"), QStringLiteral("user")}};
    const HttpResponse r = co_await _send(Method::Post, QStringLiteral("/api/auth/signup"),
                                          body.toJson(), jsonOnlyHeaders(),
                                          _timings.postJson);
    const Answer a = toAnswer(r);
    if (!a.object) {
        co_return AuthResult::failure(a.socketError ? kCantReach
                                                    : QStringLiteral("Sign-up failed: ") + a.error);
    }
    const QJsonObject& o = *a.object;
    if (isTrue(o, "requiresOtp"))
        co_return AuthResult::codeNeeded();
    if (isTrue(o, "ok")) {
        _readAccount(o.value(QLatin1String("data")).toObject(), trimmedName, trimmedEmail,
                     QString(), /*forceAvatar=*/true);
        co_await _signedIn();
        co_return AuthResult::success();
    }
    co_return AuthResult::failure(errorText(o).value_or(QStringLiteral("Could not create the account.")));
}

QCoro::Task<QJsonObject> AuthSession::verifySignupOtp(QString email, QString otp)
{
    const QString trimmedEmail = email.trimmed();
    const JsonBody body{{QStringLiteral("email"), trimmedEmail}, {QStringLiteral("otp"), otp.trimmed()}, {QStringLiteral("purpose"), QStringLiteral("signup")}};
    QJsonObject answer = co_await _postJson(QStringLiteral("/api/auth/verify-otp"), body);
    const QJsonValue data = answer.value(QLatin1String("data"));
    // Both conditions are needed: an "ok" without a data object has no account to read, so the
    // answer is returned and the session stays as it was. Failures made by _postJson() carry "ok"
    // false and take the same way out.
    if (isTrue(answer, "ok") && data.isObject()) {
        _readAccount(data.toObject(), beforeAt(trimmedEmail), trimmedEmail, QString());
        co_await _signedIn();
    }
    co_return answer;
}

QCoro::Task<QJsonObject> AuthSession::forgotPassword(QString email)
{
    const JsonBody body{{QStringLiteral("email"), email.trimmed()}};
    co_return co_await _postJson(QStringLiteral("/api/auth/forgot-password"), body);
}

// Uses the same endpoint as verifySignupOtp() with another purpose, and does not touch the session
// even if the answer holds data.
QCoro::Task<QJsonObject> AuthSession::verifyResetOtp(QString email, QString otp)
{
    const JsonBody body{{QStringLiteral("email"), email.trimmed()}, {QStringLiteral("otp"), otp.trimmed()}, {QStringLiteral("purpose"), QStringLiteral("reset")}};
    co_return co_await _postJson(QStringLiteral("/api/auth/verify-otp"), body);
}

QCoro::Task<QJsonObject> AuthSession::resetPassword(QString email, QString otp, QString password)
{
    // The code is sent again along with the new password. Email and code are trimmed, the password
    // is not. The user is not signed in by this call.
    const JsonBody body{{QStringLiteral("email"), email.trimmed()}, {QStringLiteral("otp"), otp.trimmed()}, {QStringLiteral("password"), password}};
    co_return co_await _postJson(QStringLiteral("/api/auth/reset-password"), body);
}

// Posts to the same endpoint as login(), with the Google token in place of a password.
// "requiresOtp" is not looked at here, so an answer without "ok" ends as a failure.
QCoro::Task<AuthResult> AuthSession::loginWithGoogle(QString email, QString name, QString googleToken,
                                                     std::optional<QString> profilePicture)
{
    // A missing picture is sent as an explicit JSON null, so the field is present in every
    // request.
    JsonBody body{{QStringLiteral("email"), email},
                  {QStringLiteral("name"), name},
                  {QStringLiteral("googleToken"), googleToken},
                  {QStringLiteral("profilePicture"),
                   profilePicture ? QJsonValue(*profilePicture) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("provider"), QStringLiteral("google")},
                  {QStringLiteral("appType"), QStringLiteral("user")}};
    body = _deviceFields(std::move(body));
    const HttpResponse r = co_await _send(Method::Post, QStringLiteral("/api/auth/login"),
                                          body.toJson(), jsonOnlyHeaders(),
                                          _timings.postJson);
    const Answer a = toAnswer(r);
    if (!a.object) {
        co_return AuthResult::failure(a.socketError ? kCantReach
                                                    : QStringLiteral("Google sign-in failed: ") + a.error);
    }
    const QJsonObject& o = *a.object;
    if (isTrue(o, "ok")) {
        // The server's values win; what Google supplied fills the gaps. With an empty name, the
        // part of the email before the at sign is used.
        _readAccount(o.value(QLatin1String("data")).toObject(),
                     name.isEmpty() ? beforeAt(email) : name, email, profilePicture.value_or(QString()));
        co_await _signedIn();
        co_return AuthResult::success();
    }
    if (auto err = errorText(o))
        co_return AuthResult::failure(*err);
    co_return AuthResult::failure(_reason(jsonText(o.value(QLatin1String("reason"))).value_or(QString())));
}

// Works on this machine only and sends nothing to the server. The members are cleared before the
// first co_await, so a get() or post() made while the stores are being emptied already goes out
// without the token.
QCoro::Task<void> AuthSession::logout()
{
    _token.reset();
    _userId.reset();
    _name.clear();
    _email.clear();
    _avatar.clear();

    // Every key of every part goes, and with them the values kept in the secret store.
    if (_prefs)
        _prefs->clear();
    co_await platform::SecretStore::instance().removeAll();

    // The old id went with the preferences, and a fresh one is needed for the next sign-in, as
    // load() may not run again before it.
    _deviceId = _newDeviceId();
    if (_prefs) {
        _prefs->setString(kDeviceId, _deviceId);
        // The clear() above removed this flag too; it is written back from the member, which
        // logout() leaves alone, so the next start still knows that someone has signed in here
        // before.
        _prefs->setBoolean(kEverSignedIn, _everSignedIn);
    }
    Q_EMIT changed();
}

} // namespace halvex
