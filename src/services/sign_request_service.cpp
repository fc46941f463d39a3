/*
 * Receives signing and code requests over a WebSocket channel, presents them one at a time, and
 * answers them with a token signature or a denial. The handlers registered by start() feed
 * _onRequest(), which makes a new session _current or queues it; an answer, a dismissal or a
 * cancellation clears _current, and _advance() brings up the next. The last decision, and after an
 * approval the PIN, is remembered for a limited window so that a matching repeat can be answered
 * without the user. Documents follow a second path: chunks are joined in order per session, then a
 * worker decrypts, unpacks and writes the result before it is opened. Several methods are
 * coroutines, so members may have changed after a co_await, and copies taken beforehand carry the
 * request across it.
 */
#include "services/sign_request_service.h"

#include "platform/desktop_opener.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/doc_store.h"
#include "services/e2ee.h"
#include "services/host_list.h"
#include "services/sign_history_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonDocument>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <zlib.h>

namespace halvex {

namespace {

const QString kSessionId = QStringLiteral("sessionId");

// Converts to local wall-clock time and writes milliseconds but no zone offset: 09:05:07.030 UTC
// on a machine two hours ahead ends in "T11:05:07.030". An invalid date-time gives an empty
// string.
QString localIso(const QDateTime& t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// An absent key comes back as an empty string, so callers test isEmpty() instead of handling an
// optional.
QString textOf(const QJsonObject& o, const QString& key)
{
    return jsonText(o.value(key)).value_or(QString());
}

// A whole number from a JSON value; `fallback` when it is absent or not a number.
qint64 numberOr(const QJsonValue& v, qint64 fallback)
{
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // NaN is the one value that differs from itself, which is what d != d detects. The bounds lie
    // just under 2^53 (about 9.007e15), where a double still holds every whole number exactly, and
    // they keep the cast below from overflowing.
    if (d != d || d > 9.0e15 || d < -9.0e15)
        return fallback;
    // The cast drops the fraction towards zero: 2.9 becomes 2 and -0.5 becomes 0.
    return static_cast<qint64>(d);
}

bool looksGzip(const QByteArray& b)
{
    // Plain char may be signed, in which case 0x8b would read as a negative number and the
    // comparison would fail without the casts.
    return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b;
}

// Inflates a gzip stream; none when it is not one or it would exceed `limit` bytes.
std::optional<QByteArray> gunzip(const QByteArray& in, qint64 limit, bool* tooLarge)
{
    // Zeroed fields select zlib's default allocators and give inflateInit2 an empty input, as it
    // requires; the real input is attached afterwards.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper alone, so a bare zlib stream
    // is refused by inflate().
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = static_cast<uInt>(in.size());
    QByteArray out;
    char buffer[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Corrupt data leaves the loop here, and so does Z_BUF_ERROR, which zlib returns when it
        // can make no progress.
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const qsizetype produced = static_cast<qsizetype>(sizeof buffer - zs.avail_out);
        // Checked before the append, so `out` does not grow past the limit however far a small
        // input expands. With a limit of 100000, a first full buffer of 65536 is kept and a second
        // would make 131072, so the work stops there; a result of exactly `limit` bytes passes.
        if (out.size() + produced > limit) {
            *tooLarge = true;
            inflateEnd(&zs);
            return std::nullopt;
        }
        out.append(buffer, produced);
        if (rc == Z_OK && zs.avail_in == 0 && produced == 0)
            break; // truncated stream
    }
    inflateEnd(&zs);
    // Z_STREAM_END is reached only after the gzip trailer's checksum and length have matched. Any
    // other ending gives none with *tooLarge untouched, which is how the caller tells "not gzip"
    // from "too big".
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// The digest named by a request's algorithm ("SHA-256", "sha256", "SHA_1", ...).
std::optional<QCryptographicHash::Algorithm> digestNamed(QString name)
{
    // Case, hyphens and underscores are removed first, so "sha_256" and "SHA-256" both compare as
    // "SHA256". An unknown or empty name gives none, and the document is then reported as not
    // matching the hash.
    name = name.toUpper();
    name.remove(QLatin1Char('-'));
    name.remove(QLatin1Char('_'));
    if (name == QLatin1String("SHA1"))
        return QCryptographicHash::Sha1;
    if (name == QLatin1String("SHA256"))
        return QCryptographicHash::Sha256;
    if (name == QLatin1String("SHA384"))
        return QCryptographicHash::Sha384;
    if (name == QLatin1String("SHA512"))
        return QCryptographicHash::Sha512;
    return std::nullopt;
}

} // namespace

SignRequestService& SignRequestService::instance()
{
    // Allocated on first use and not deleted, so it takes no part in static destruction at exit.
    static SignRequestService* service = new SignRequestService();
    return *service;
}

SignRequestService::SignRequestService()
    : _pinWipe(new QTimer(this))
{
    // Single shot: one timeout per approval, and starting it again restarts the full window.
    _pinWipe->setSingleShot(true);
    connect(_pinWipe, &QTimer::timeout, this, &SignRequestService::_wipePin);
}

// The counters _decisionCount and _docFetchGeneration are left running, so a fetch timer still
// pending from before cannot match a later fetch.
void SignRequestService::resetForTests()
{
    if (_client)
        _client->deleteLater();
    _client = nullptr;
    _connected = false;
    _current.reset();
    _queue.clear();
    _seen.clear();
    _docState = DocState::None;
    _docSessionId.reset();
    _docError.clear();
    _docChunks.clear();
    _docMeta.clear();
    _docDigestMatches.clear();
    _forgetDecision();
    _burst.reset();
    _busy = false;
    _timings = Timings{};
    _limits = DocumentLimits{};
}

// ---- channel ---------------------------------------------------------------------

void SignRequestService::start()
{
    const auto& session = AuthSession::instance();
    // Does nothing while a client exists or nobody is signed in. stop() clears _client, which is
    // what lets a later call open a new channel.
    if (_client || !session.token() || !session.userId())
        return;
    QString url = AppConfig::instance().wsUrl;
    // A base ending in "/api" becomes "/api/ws", while one already ending in "/ws" is used as it
    // is.
    if (!url.endsWith(QLatin1String("/ws")))
        url += QStringLiteral("/ws");
    auto* client = new UserWsClient(url, *session.userId(), session.token().value_or(QString()),
                                    session.deviceId(), _timings.channel, this);
    // Every handler is attached before connect() is called, so a message or state change that
    // comes early still finds its receiver.
    client->onConnected = [this] {
        _connected = true;
        Q_EMIT changed();
    };
    client->onDisconnected = [this] {
        _connected = false;
        Q_EMIT changed();
    };
    client->on(QStringLiteral("remote_sign_request"),
               [this](const QJsonObject& m) { _onRequest(IncomingSignRequest::fromJson(m, false)); });
    client->on(QStringLiteral("host_totp_request"),
               [this](const QJsonObject& m) { _onRequest(IncomingSignRequest::fromJson(m, true)); });
    client->on(QStringLiteral("host_totp_done"), [this](const QJsonObject& m) { _onCancelled(m); });
    client->on(QStringLiteral("remote_sign_cancelled"), [this](const QJsonObject& m) { _onCancelled(m); });
    client->on(QStringLiteral("document_chunk"), [this](const QJsonObject& m) { _onDocumentChunk(m); });
    client->on(QStringLiteral("document_response"), [this](const QJsonObject& m) { _onDocumentResponse(m); });
    // Set before connecting, because the handlers answer through _client and would send nothing
    // while it is null.
    _client = client;
    // The coroutine starts running at the call and carries on by itself when the returned task is
    // dropped.
    auto opening = client->connect();
    Q_UNUSED(opening);
}

QCoro::Task<void> SignRequestService::stop()
{
    if (QPointer<UserWsClient> client = _client) {
        // Cleared before the wait, so that nothing is sent through the closing client meanwhile.
        // The QPointer covers the client being destroyed during the wait.
        _client = nullptr;
        co_await client->disconnect();
        if (client)
            client->deleteLater();
    }
    _connected = false;
    // Their desktop notifications go with them.
    QStringList gone;
    // The session ids are gathered first because the state is emptied before the callbacks run; a
    // callback that looks at the service then finds no pending request.
    if (_current)
        gone << _current->sessionId;
    for (const IncomingSignRequest& r : std::as_const(_queue))
        gone << r.sessionId;
    // _seen is kept, so a session delivered again after a reconnect is still ignored.
    _current.reset();
    _queue.clear();
    _forgetDecision();
    if (_notices.ended)
        for (const QString& sessionId : std::as_const(gone))
            _notices.ended(sessionId);
    Q_EMIT changed();
}

// With _lastActionAt empty, _recentActionMatches() fails, so the next request goes to the user
// whatever it resembles.
void SignRequestService::_forgetDecision()
{
    _wipePin();
    _lastApproved.reset();
    _lastActionAt.reset();
    _lastThumbprint.reset();
    _lastHostId.clear();
    _lastTarget.clear();
}

void SignRequestService::_wipePin()
{
    // This runs on the timeout and also by direct call; stopping the timer leaves no expiry
    // pending once the PIN is gone.
    _pinWipe->stop();
    if (_sessionPin) {
        // The remembered copy is never shared (see approve), so this overwrites the
        // characters themselves rather than a copy.
        _sessionPin->fill(QChar(u'\0'));
        _sessionPin.reset();
    }
}

// Called for the user's own decisions but not for automatic answers, so repeats do not extend the
// window. The new _decisionCount also closes the current burst: the next automatic answer starts
// another one.
void SignRequestService::_remember(bool approved, const QString& thumbprint, const IncomingSignRequest& request)
{
    _lastApproved = approved;
    // A steady clock, so that changing the system time neither stretches nor cuts the repeat
    // window.
    _lastActionAt = std::chrono::steady_clock::now();
    _lastThumbprint = thumbprint;
    _lastHostId = request.hostId;
    _lastTarget = request.target();
    ++_decisionCount;
}

// Callers remove the request from _current or _queue first, so that listeners already see the next
// state when they are told.
void SignRequestService::_ended(const QString& sessionId, EndReason reason)
{
    if (_notices.ended)
        _notices.ended(sessionId);
    Q_EMIT requestEnded(sessionId, reason);
}

void SignRequestService::_announceAutoAnswer(const IncomingSignRequest& request, bool approved, const QString& certName)
{
    // Every automatic answer after one decision belongs to one burst: the decision binds
    // them to one host, one target and one outcome.
    if (!_burst || _burstDecision != _decisionCount || _burstHostId != request.hostId || _burst->approved != approved) {
        AutoAnswerBurst burst;
        // The key stays the same for the whole burst. Three repeats from host "h1" after the third
        // decision call the callback with "auto-3-h1" and counts of 1, 2 and 3.
        burst.key = QStringLiteral("auto-%1-%2").arg(_decisionCount).arg(request.hostId);
        burst.approved = approved;
        burst.who = request.who();
        burst.certName = certName;
        _burst = burst;
        _burstDecision = _decisionCount;
        _burstHostId = request.hostId;
    }
    ++_burst->count;
    qDebug().noquote() << "[SignRequest]" << (approved ? "signed" : "denied") << "a repeat automatically:"
                       << request.sessionId << "from host" << request.hostId;
    if (_notices.autoAnswered)
        _notices.autoAnswered(*_burst);
}

void SignRequestService::_sendDenied(const QString& sessionId)
{
    // Without a channel the denial is simply not sent; the caller's own bookkeeping goes on
    // regardless.
    if (_client) {
        UserWsClient::SignResultFields fields;
        fields.error = QStringLiteral("denied");
        _client->sendSignResult(false, sessionId, fields);
    }
}

// ---- requests --------------------------------------------------------------------

bool SignRequestService::_recentActionMatches(const QString& thumbprint) const
{
    // A request that gives no thumbprint, naming its certificate only by name, does not count as a
    // repeat and is shown to the user.
    if (!_lastActionAt || thumbprint.isEmpty())
        return false;
    // The window excludes its end: a decision exactly repeatWindow old no longer applies.
    if (std::chrono::steady_clock::now() - *_lastActionAt >= _timings.repeatWindow)
        return false;
    return _lastThumbprint.value_or(QString()).toLower() == thumbprint.toLower();
}

bool SignRequestService::_isRepeat(const IncomingSignRequest& request) const
{
    if (!_recentActionMatches(request.thumbprint()))
        return false;
    // The decision holds only for the host it was made for, as the back end names it, and
    // for the same website or application: anything else is for the user to see.
    if (request.hostId.isEmpty() || request.hostId != _lastHostId)
        return false;
    // Letter case is ignored, so "Example" and "example" are one target; any other difference
    // sends the request to the user.
    return request.target().compare(_lastTarget, Qt::CaseInsensitive) == 0;
}

void SignRequestService::_onRequest(const IncomingSignRequest& request)
{
    if (request.sessionId.isEmpty() || _seen.contains(request.sessionId))
        return;
    // Noted before any handling, so a message delivered twice has no second effect. Cancelling
    // does not remove the id, so the same session cannot come back.
    _seen.insert(request.sessionId);

    // Document hashes are put before the user even when they repeat a decision. While _busy is set
    // a signature is in progress, so a repeat arriving then is shown instead of starting a second
    // token operation.
    if (!request.isDocumentHash && !_busy && _isRepeat(request)) {
        // Needs the PIN as well as the approval: once the timer has wiped the PIN, control falls
        // through to _surface().
        if (_lastApproved.value_or(false) && _sessionPin) {
            auto t = _autoSign(request);
            Q_UNUSED(t);
            return;
        }
        // Tests for a decision that was a denial; an empty _lastApproved means no decision at all
        // and must not be read as one.
        if (_lastApproved && !*_lastApproved) {
            _sendDenied(request.sessionId);
            _announceAutoAnswer(request, false, certLabel(request));
            return;
        }
    }
    _surface(request);
}

// The first request becomes current and later ones wait in order of arrival. The callbacks run for
// waiting requests too, so the user hears of one before its turn.
void SignRequestService::_surface(const IncomingSignRequest& request)
{
    if (!_current)
        _current = request;
    else if (request.sessionId != _current->sessionId)
        _queue.append(request);
    if (_notifier)
        _notifier(request.target(), request.totp, request.who());
    if (_notices.shown)
        _notices.shown(request);
    Q_EMIT changed();
}

// A thumbprint, when given, decides alone: if no certificate has it the result is none, even when
// a name would match. The name, compared without case, serves only requests that carry no
// thumbprint, and the first match wins.
std::optional<SignRequestService::ResolvedCert> SignRequestService::_resolveCert(const IncomingSignRequest& request) const
{
    const QString thumb = request.thumbprint();
    const QString wantedName = request.certName.toLower();
    for (const SignerCert& c : TokenService::instance().certs()) {
        if (!thumb.isEmpty()) {
            // Only the token's side is lowered here, so the comparison relies on
            // request.thumbprint() already being in lower case.
            if (c.thumbprint.toLower() == thumb)
                return ResolvedCert{c.subjectCn, c.module, thumb};
        } else if (c.subjectCn.toLower() == wantedName) {
            return ResolvedCert{c.subjectCn, c.module, c.thumbprint.toLower()};
        }
    }
    return std::nullopt;
}

// The request is taken by value because this coroutine outlives the caller's statement, and a
// reference could dangle after the first suspension.
QCoro::Task<void> SignRequestService::_autoSign(IncomingSignRequest request)
{
    const QString hash = request.hashHex();
    const auto cert = _resolveCert(request);
    // Lacking a usable hash, a matching certificate or the PIN, the repeat becomes an ordinary
    // request for the user.
    if (hash.isEmpty() || !cert || !_sessionPin) {
        _surface(request);
        co_return;
    }
    // Set before the first suspension, so a repeat that arrives during signing takes the manual
    // path in _onRequest().
    _busy = true;
    QPointer<SignRequestService> self(this);
    // A copy of its own, so that wiping the remembered PIN overwrites that one in place.
    QString pin(_sessionPin->constData(), _sessionPin->size());
    const auto failure = co_await _signAndSend(request, std::move(pin), hash, *cert);
    if (!self)
        co_return;
    if (failure) {
        // Forgetting the decision and its PIN keeps a refused PIN from being tried again on the
        // next repeat, which could use up the token's remaining attempts.
        _forgetDecision();
        _surface(request);
    } else {
        _announceAutoAnswer(request, true, cert->name);
    }
    Q_EMIT changed();
    _busy = false;
}

// Gives none on success and the failure otherwise. When the token fails, nothing is sent or
// recorded, so the request stays unanswered and can be tried again.
QCoro::Task<std::optional<SignRequestService::SignFailure>>
SignRequestService::_signAndSend(IncomingSignRequest request, QString pin, QString hashHex, ResolvedCert cert)
{
    SignHashArgs args;
    args.hashHex = hashHex;
    args.module = cert.module;
    args.pin = pin;
    args.thumbprint = cert.thumbprint;
    pin.fill(QLatin1Char('\0'));
    const auto outcome = co_await TokenService::instance().signHash(args);
    args.pin.fill(QLatin1Char('\0'));
    if (!outcome.ok()) {
        const LocalSignError& e = outcome.error();
        co_return SignFailure{e.isWrongPin(), e.retriesLeft, e.message};
    }
    const QString signatureHex = outcome->signatureHex().toLower();

    std::optional<QString> sealed;
    if (!request.hostKexPub.isEmpty())
        sealed = co_await E2ee::instance().seal(signatureHex, request.hostKexPub);

    // Read afresh after the waits above, since stop() may have cleared it in the meantime.
    if (_client) {
        UserWsClient::SignResultFields fields;
        if (sealed) {
            fields.sealedSignature = *sealed;
            fields.mobileSignPub = E2ee::instance().signPubB64();
        } else {
            fields.signatureHex = signatureHex;
        }
        _client->sendSignResult(true, request.sessionId, fields);
    }
    auto recording = SignHistoryService::instance().recordSign(
        _wireRecord(request, QStringLiteral("Approved"), hashHex, cert.name));
    Q_UNUSED(recording);
    co_return std::nullopt;
}

// Gives none on success, or else the sentence to show the user; a failed attempt leaves _current
// in place for another try.
QCoro::Task<std::optional<QString>> SignRequestService::approve(QString pin)
{
    if (!_current)
        co_return QStringLiteral("No pending request.");
    // A copy, because a cancellation during signing may reset _current or replace it with the next
    // request.
    const IncomingSignRequest request = *_current;
    const QString hash = request.hashHex();
    if (hash.isEmpty())
        co_return QStringLiteral("Malformed document hash.");
    const auto cert = _resolveCert(request);
    if (!cert)
        co_return QStringLiteral("The certificate \"") + request.certName + QStringLiteral("\" is not on the connected token.");

    _busy = true;
    Q_EMIT changed();
    QPointer<SignRequestService> self(this);
    const auto failure = co_await _signAndSend(request, pin, hash, *cert);
    // The service is gone, so no member may be touched from here on.
    if (!self)
        co_return std::nullopt;
    if (!failure) {
        // The PIN is kept for the repeat window only, in a buffer of its own (never
        // shared with the caller's copy), and wiped when the window has passed.
        _wipePin();
        _sessionPin = QString(pin.constData(), pin.size());
        _pinWipe->start(_timings.repeatWindow);
        _remember(true, cert->thumbprint, request);
        // Only the request that was signed leaves; the host may have cancelled it meanwhile.
        const bool wasCurrent = _current && _current->sessionId == request.sessionId;
        // If the request was cancelled during signing, _current may now hold a different one,
        // which must neither be dropped nor reported as answered. The departed request was already
        // reported when it left.
        if (wasCurrent) {
            _current.reset();
            _advance();
        }
        _busy = false;
        if (wasCurrent)
            _ended(request.sessionId, EndReason::Answered);
        Q_EMIT changed();
        co_return std::nullopt;
    }
    _busy = false;
    Q_EMIT changed();
    if (failure->wrongPin) {
        // Zero means the token is locked and a negative number means the count is unknown.
        // Otherwise 1 reads "1 attempt left" and 3 reads "3 attempts left".
        const int left = failure->retriesLeft;
        if (left == 0)
            co_return QStringLiteral("Token locked — too many wrong PINs.");
        if (left < 0)
            co_return QStringLiteral("Incorrect PIN — try again.");
        co_return QStringLiteral("Incorrect PIN — ") + QString::number(left) + QStringLiteral(" attempt")
            + (left == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" left on token");
    }
    // A token that was locked beforehand need not report a wrong PIN, so the lock is also
    // recognised from the error's text.
    if (failure->message.contains(QLatin1String("locked"), Qt::CaseInsensitive))
        co_return QStringLiteral("Token is locked — too many wrong PINs.");
    co_return QStringLiteral("Signing failed: ") + failure->message;
}

void SignRequestService::reject()
{
    if (!_current)
        return;
    // Copied because _current is reset before the last uses of the request below.
    const IncomingSignRequest request = *_current;
    _sendDenied(request.sessionId);
    auto recording = SignHistoryService::instance().recordSign(_wireRecord(request, QStringLiteral("Denied"), QString()));
    Q_UNUSED(recording);
    // The request's own thumbprint is remembered; if it is empty, later requests do not match it
    // and are shown as usual.
    _remember(false, request.thumbprint(), request);
    _current.reset();
    _advance();
    _ended(request.sessionId, EndReason::Answered);
    Q_EMIT changed();
}

void SignRequestService::_onCancelled(const QJsonObject& message)
{
    const QString sessionId = textOf(message, kSessionId);
    if (sessionId.isEmpty())
        return;
    // Why it went: the back end may say; without a word, a request past its expiry has
    // expired, a code request has been dealt with and any other was withdrawn.
    const QString why = textOf(message, QStringLiteral("reason"));
    // A word from the back end outranks the guesses, which apply only when `why` is empty. An
    // unrecognised word therefore means Withdrawn, even for a request past its expiry.
    auto reasonFor = [&why](const IncomingSignRequest& r) {
        if (why == QLatin1String("expired"))
            return EndReason::Expired;
        if (why == QLatin1String("answered"))
            return EndReason::AnsweredElsewhere;
        if (why == QLatin1String("done"))
            return EndReason::Done;
        if (why.isEmpty() && r.expiresAt && *r.expiresAt <= QDateTime::currentDateTime())
            return EndReason::Expired;
        if (why.isEmpty() && r.totp)
            return EndReason::Done;
        return EndReason::Withdrawn;
    };
    // Stays empty when the session is neither waiting nor current, for example because it was
    // already answered, and then no ending is reported.
    std::optional<EndReason> ended;
    // The reason depends on the request's expiry and kind, so it is worked out before the request
    // is removed from the queue.
    for (const IncomingSignRequest& r : std::as_const(_queue))
        if (r.sessionId == sessionId)
            ended = reasonFor(r);
    _queue.removeIf([&sessionId](const IncomingSignRequest& r) { return r.sessionId == sessionId; });
    if (_current && _current->sessionId == sessionId) {
        ended = reasonFor(*_current);
        _current.reset();
        _advance();
    }
    if (ended)
        _ended(sessionId, *ended);
    Q_EMIT changed();
}

// Applies to code requests alone. Nothing is sent to the back end and no history entry is made.
void SignRequestService::dismissTotp()
{
    if (!_current || !_current->totp)
        return;
    const QString sessionId = _current->sessionId;
    _current.reset();
    _advance();
    _ended(sessionId, EndReason::Answered);
    Q_EMIT changed();
}

void SignRequestService::_advance()
{
    if (!_queue.isEmpty())
        _current = _queue.takeFirst();
    else
        _current.reset();
    // The document state belonged to the request just left. Clearing _docSessionId also makes a
    // pending fetch timer and a late error response miss.
    _docState = DocState::None;
    _docSessionId.reset();
    _docError.clear();
}

// Prefers the name in the request, then the subject name of the token certificate with the same
// thumbprint, and finally a dash, so the label is not blank.
QString SignRequestService::certLabel(const IncomingSignRequest& request) const
{
    if (!request.certName.trimmed().isEmpty())
        return request.certName;
    const QString thumb = request.thumbprint();
    if (!thumb.isEmpty()) {
        for (const SignerCert& c : TokenService::instance().certs())
            if (c.thumbprint.toLower() == thumb && !c.subjectCn.trimmed().isEmpty())
                return c.subjectCn;
    }
    return QStringLiteral("—");
}

QCoro::Task<bool> SignRequestService::suspendHost(QString hostId)
{
    auto& session = AuthSession::instance();
    if (hostId.isEmpty() || !session.userId())
        co_return false;
    JsonBody body;
    body.add(QStringLiteral("userId"), *session.userId());
    body.add(QStringLiteral("hostId"), hostId);
    body.add(QStringLiteral("suspended"), true);
    const QString path = QStringLiteral("/ws/host/suspend");
    auto call = session.post(path, body);
    const HttpResponse response = co_await call;
    // A body that is not a JSON object parses to an empty one, so `ok` becomes false. The value
    // must be a JSON true; the text "true" does not count.
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    const bool ok = response.completed && answer.value(QLatin1String("ok")).toBool();
    if (!ok)
        qWarning().noquote() << "[SignRequest] suspending host" << hostId << "failed:"
                             << (response.completed ? QStringLiteral("HTTP %1").arg(response.status) : response.error);
    else
        HostList::instance().noteSuspended(hostId);
    co_return ok;
}

JsonBody SignRequestService::_wireRecord(const IncomingSignRequest& r, const QString& status, const QString& docHash,
                                         const QString& certName)
{
    JsonBody body;
    body.add(QStringLiteral("sessionId"), r.sessionId);
    body.add(QStringLiteral("status"), status);
    body.add(QStringLiteral("host"), r.hostName);
    body.add(QStringLiteral("hostProfile"), r.hostProfile);
    body.add(QStringLiteral("hostUser"), r.hostUser);
    body.add(QStringLiteral("hostEmail"), r.hostEmail);
    body.add(QStringLiteral("app"), r.appName);
    body.add(QStringLiteral("website"), r.website);
    // A denial passes no certificate name, so the one from the request is recorded instead.
    body.add(QStringLiteral("cert"), certName.trimmed().isEmpty() ? r.certName : certName);
    body.add(QStringLiteral("algorithm"), r.hashAlgorithm);
    body.add(QStringLiteral("docHash"), docHash);
    body.add(QStringLiteral("ip"), r.ip);
    body.add(QStringLiteral("mac"), r.mac);
    if (r.hostLocation)
        body.add(QStringLiteral("hostLocation"), QJsonObject::fromVariantMap(*r.hostLocation));
    body.add(QStringLiteral("mode"), QStringLiteral("Remote (desktop)"));
    body.add(QStringLiteral("requestTime"), localIso(r.requestTime));
    // The moment the record is built, thus the time of the decision, as opposed to requestTime
    // above.
    body.add(QStringLiteral("time"), localIso(QDateTime::currentDateTime()));
    return body;
}

// ---- documents -------------------------------------------------------------------

void SignRequestService::_failDocument(const QString& message)
{
    _docState = DocState::Failed;
    _docError = message;
    Q_EMIT changed();
}

void SignRequestService::requestDocument(const IncomingSignRequest& request)
{
    auto& e2ee = E2ee::instance();
    // The exchange key goes out with the request and both pairs are required up front, so the host
    // is not asked for a document while either is missing.
    if (!e2ee.hasKexPair() || !e2ee.hasSignPair()) {
        _failDocument(QStringLiteral("Secure channel not ready."));
        return;
    }
    const QString sessionId = request.sessionId;
    _docSessionId = sessionId;
    _docState = DocState::Fetching;
    _docError.clear();
    // Removes what an earlier attempt left behind, so that its chunks cannot mix with those of the
    // new one.
    _docChunks.remove(sessionId);
    _docMeta.remove(sessionId);
    _docDigestMatches.remove(sessionId);
    Q_EMIT changed();

    // Without a channel nothing is sent, and the timer below ends the fetch with the time-out
    // message.
    if (_client) {
        JsonBody message;
        message.add(QStringLiteral("type"), QStringLiteral("request_document"));
        message.add(kSessionId, sessionId);
        message.add(QStringLiteral("mobileKexPub"), e2ee.kexPubB64());
        _client->send(message);
    }
    // Only the latest request's time limit counts: asking again starts a new 30 s.
    const quint64 fetch = ++_docFetchGeneration;
    QTimer::singleShot(_timings.documentFetch, this, [this, sessionId, fetch] {
        // If the user asks twice, the first timer carries generation 4 while the counter stands at
        // 5, so it does nothing. The state test keeps a document already opened or failed from
        // being overwritten.
        if (fetch == _docFetchGeneration && _docSessionId == sessionId && _docState == DocState::Fetching) {
            _docChunks.remove(sessionId);
            _failDocument(QStringLiteral("Document fetch timed out."));
        }
    });
}

void SignRequestService::_onDocumentChunk(const QJsonObject& message)
{
    const QString sessionId = textOf(message, kSessionId);
    if (sessionId.isEmpty())
        return;
    // The defaults, index 0 of 1, let a document sent in a single message leave out the numbering.
    const qint64 idx = numberOr(message.value(QLatin1String("idx")), 0);
    const qint64 total = numberOr(message.value(QLatin1String("total")), 1);

    // A host may not make us hold more than the limits allow for one document.
    auto dropOversized = [this, &sessionId](const QString& reason) {
        _docChunks.remove(sessionId);
        _docMeta.remove(sessionId);
        qDebug().noquote() << "[Document] dropped the chunks of" << sessionId << "—" << reason;
        _failDocument(QStringLiteral("Could not open the document: ") + reason);
    };
    // Tested before any list is resized, so an enormous announced total costs no memory.
    if (total > _limits.maxChunks) {
        dropOversized(QStringLiteral("the host announced %1 chunks, more than the %2 allowed.").arg(total).arg(_limits.maxChunks));
        return;
    }

    // A reference into _docChunks. dropOversized() removes the entry, so the code must return
    // right after calling it and not use `chunks` again.
    DocChunks& chunks = _docChunks[sessionId];
    // The description travels with chunk 0. Chunks may come in any order, yet opening waits for
    // all of them, so it is there by then.
    if (idx == 0) {
        QHash<QString, QString> meta;
        meta.insert(QStringLiteral("hostSignPub"), textOf(message, QStringLiteral("hostSignPub")));
        meta.insert(QStringLiteral("docName"),
                    jsonText(message.value(QLatin1String("docName"))).value_or(QStringLiteral("document")));
        meta.insert(QStringLiteral("docExt"), textOf(message, QStringLiteral("docExt")));
        meta.insert(QStringLiteral("compressed"), textOf(message, QStringLiteral("compressed")));
        _docMeta.insert(sessionId, meta);
    }
    // The list grows to the largest "total" seen; it never shrinks.
    if (chunks.filled.size() < total) {
        // Chunk k occupies joined[offsets[k]] up to offsets[k + 1], which is why `offsets` has one
        // entry more than the other lists.
        chunks.pending.resize(total);
        chunks.chars.resize(total, 0);
        chunks.filled.resize(total, false);
        chunks.offsets.resize(total + 1, 0);
    }
    // An index outside the announced range is ignored.
    if (idx >= 0 && idx < chunks.filled.size()) {
        const QString data = textOf(message, QStringLiteral("data"));
        // The size of an earlier copy of this chunk is taken off first, so a resend is not counted
        // twice: with 1000 held, replacing 400 characters by 500 gives 1100.
        const qint64 chars = chunks.totalChars + data.size() - chunks.chars.at(idx);
        if (chars > _limits.maxEnvelopeChars) {
            dropOversized(QStringLiteral("the document is larger than the %1 MiB allowed.")
                              .arg(_limits.maxEnvelopeChars / (1024 * 1024)));
            return;
        }
        chunks.totalChars = chars;
        chunks.chars[idx] = data.size();
        chunks.filled[idx] = true;
        QByteArray bytes = data.toUtf8();
        if (idx < chunks.joinedCount) {
            // A chunk sent again after it was joined takes the place of the first copy.
            const qsizetype at = chunks.offsets.at(idx);
            // The difference in size moves the end of this chunk and all joined chunks after it.
            // If chunk 1 spans 100 to 180 and the new copy has 90 bytes, the shift is 10 and
            // offsets[2] becomes 190.
            const qsizetype shift = bytes.size() - (chunks.offsets.at(idx + 1) - at);
            chunks.joined.replace(at, chunks.offsets.at(idx + 1) - at, bytes);
            for (qsizetype k = idx + 1; k <= chunks.joinedCount; ++k)
                chunks.offsets[k] += shift;
        } else {
            chunks.pending[idx] = std::move(bytes);
            if (chunks.joined.isEmpty() && idx == 0) {
                // Room for every chunk at this size at once: growing a buffer of tens of
                // megabytes later would copy it on the event loop.
                const qint64 expected = std::min<qint64>(chunks.pending.at(0).size() * static_cast<qint64>(chunks.filled.size()),
                                                         _limits.maxEnvelopeChars);
                chunks.joined.reserve(static_cast<qsizetype>(expected));
            }
            // Appends the unbroken run that is now available. For arrivals 0, 2, 1, chunk 2 waits
            // in `pending` until 1 comes, and then both are joined. Each pending copy is released
            // at once, so the data is not held twice.
            while (chunks.joinedCount < chunks.filled.size() && chunks.filled.at(chunks.joinedCount)) {
                chunks.joined.append(chunks.pending.at(chunks.joinedCount));
                chunks.pending[chunks.joinedCount] = QByteArray();
                ++chunks.joinedCount;
                chunks.offsets[chunks.joinedCount] = chunks.joined.size();
            }
        }
    }
    if (chunks.joinedCount < chunks.filled.size())
        return;
    // Moved out before the entry is removed; after the removal `chunks` no longer refers to
    // anything.
    QByteArray envelope = std::move(chunks.joined);
    _docChunks.remove(sessionId);
    auto t = _openSealedDocument(sessionId, std::move(envelope));
    Q_UNUSED(t);
}

// Handles errors alone, since the content itself comes as chunks. The host's wording is not shown,
// and an error for a session other than the one being fetched is ignored.
void SignRequestService::_onDocumentResponse(const QJsonObject& message)
{
    const QString sessionId = textOf(message, kSessionId);
    const QString error = textOf(message, QStringLiteral("error"));
    if (error.isEmpty())
        return;
    if (_docSessionId && sessionId == *_docSessionId) {
        _docChunks.remove(sessionId);
        _failDocument(QStringLiteral("The host could not share the document."));
    }
}

bool SignRequestService::_openFile(const QString& path)
{
    // A set _fileOpener replaces the platform's opener entirely, and its result is taken as the
    // outcome.
    if (_fileOpener)
        return _fileOpener(path);
    return platform::openFile(path);
}

QCoro::Task<void> SignRequestService::_openSealedDocument(QString sessionId, QByteArray envelope)
{
    // take() also removes the description, so it is used for one opening.
    const QHash<QString, QString> meta = _docMeta.take(sessionId);
    QPointer<SignRequestService> self(this);
    auto keys = E2ee::instance().openKeys(meta.value(QStringLiteral("hostSignPub")));
    if (!keys) {
        _failDocument(QStringLiteral("Could not decrypt the document."));
        co_return;
    }
    const QString name = safeFileName(meta.value(QStringLiteral("docName"), QStringLiteral("document")),
                                      meta.value(QStringLiteral("docExt")));
    const QString target = DocStore::instance().targetPath(sessionId, name);
    // Opening, decoding, unpacking and writing a large document take long enough to
    // stall the event loop: they run on a worker in one go, which also frees the large
    // buffers. The failure, if any, is the sentence to show.
    const bool flaggedGzip = meta.value(QStringLiteral("compressed")) == QLatin1String("gzip");
    // Copied to a local so that the worker reads no member of the service.
    const qint64 limit = _limits.maxDecompressedBytes;
    // The hash the request asks to sign, to tell whether it is this document's digest.
    const IncomingSignRequest* request = _current && _current->sessionId == sessionId ? &*_current : nullptr;
    for (const IncomingSignRequest& r : std::as_const(_queue))
        if (!request && r.sessionId == sessionId)
            request = &r;
    const QString wantedHash = request ? request->hashHex().toLower() : QString();
    const std::optional<QCryptographicHash::Algorithm> digest = request ? digestNamed(request->hashAlgorithm) : std::nullopt;
    struct Written {
        QString failure;
        bool digestMatches = false;
    };
    // (Built before the co_await: g++ 12 mishandles lambdas inside a co_await operand.)
    auto work = [envelope = std::move(envelope), keys = std::move(*keys), flaggedGzip, limit, target, wantedHash,
                 digest]() mutable -> Written {
        E2ee::OpenedBytes opened = E2ee::openBase64Now(std::move(envelope), keys);
        if (opened.failure == E2ee::OpenFailure::NotOpened)
            return {QStringLiteral("Could not decrypt the document.")};
        const QString cannot = QStringLiteral("Could not open the document: ");
        if (opened.failure == E2ee::OpenFailure::NotBase64)
            return {cannot + QStringLiteral("the content is not valid Base64.")};
        QByteArray bytes = std::move(opened.bytes);
        const QString empty = QStringLiteral("The document is empty: there is nothing in it to review. Confirm what you "
                                             "are signing with the host.");
        if (bytes.isEmpty())
            return {empty};
        // Either the sender's flag or the leading bytes lead to an attempt. Unpacking has three
        // outcomes: inflated bytes replace the original, too large a result is a failure, and
        // anything else leaves the bytes unchanged.
        if (flaggedGzip || looksGzip(bytes)) {
            bool tooLarge = false;
            if (auto inflated = gunzip(bytes, limit, &tooLarge))
                bytes = std::move(*inflated);
            else if (tooLarge)
                return {cannot + QStringLiteral("it unpacks to more than %1 MiB.").arg(limit / (1024 * 1024))};
            // Not a gzip stream after all: the bytes are kept as they came.
            if (bytes.isEmpty())
                return {empty};
        }
        const QString failure = DocStore::writeFile(target, bytes);
        if (!failure.isEmpty())
            return {QStringLiteral("Could not save the document: ") + failure};
        // The digest covers the unpacked bytes as written to disk. toHex() gives lower case,
        // matching the lowered wantedHash; with no known algorithm or no hash the answer is false.
        const bool matches = digest && !wantedHash.isEmpty()
            && QString::fromLatin1(QCryptographicHash::hash(bytes, *digest).toHex()) == wantedHash;
        return {QString(), matches};
    };
    QFuture<Written> written = QtConcurrent::run(std::move(work));
    const Written result = co_await written;
    // The file has been written by now, but without the service there is no state left to update.
    if (!self)
        co_return;
    const QString& failure = result.failure;
    _docDigestMatches.insert(sessionId, result.digestMatches);
    if (!failure.isEmpty()) {
        _failDocument(failure);
        co_return;
    }
    // Registered before the checks below, so a file that is saved but not opened is still known to
    // the store.
    DocStore::instance().remember(sessionId, target);
    const std::optional<QString> path = target;
    // A program or script from a host is saved for inspection but never run.
    if (isExecutableFileType(*path)) {
        _failDocument(QStringLiteral("Saved to ") + *path
                      + QStringLiteral(" — this file type can run programs, so it was not opened."));
        co_return;
    }
    if (!_openFile(*path)) {
        _failDocument(QStringLiteral("Saved to ") + *path + QStringLiteral(" — no app is set to open this file type."));
        co_return;
    }
    _docState = DocState::Opened;
    Q_EMIT changed();
}

} // namespace halvex
