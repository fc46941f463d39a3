// Registration of a token certificate with the back end: a test signature made on the
// token proves possession of the key; the back end records the certificate and a first
// host link code is asked for.

#include "services/cert_registration.h"

#include "platform/system_info.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/json_body.h"
#include "services/token/token_service.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>

namespace halvex {

namespace {

// Fallback when the answer is no JSON object, or lacks a true "ok" and gives no usable "error"
// text.
const QString kRegistrationFailed = QStringLiteral("Registration failed.");

// The answer's "error" text when it carries a non-empty one.
std::optional<QString> errorText(const QJsonObject& o)
{
    // An empty text is treated like a missing one, so the caller's value_or() falls back to the
    // general message instead of showing a blank.
    auto t = jsonText(o.value(QLatin1String("error")));
    if (t && t->isEmpty())
        return std::nullopt;
    return t;
}

// Strict on type: a missing key, the number 1 or the string "true" all count as false, so only a
// real JSON true is read as success.
bool isTrue(const QJsonObject& o, QLatin1String key)
{
    const QJsonValue v = o.value(key);
    return v.isBool() && v.toBool();
}

// The failure text of a call that gave no usable answer, with a text about a locked
// token turned into the registration's own message.
QString otherFailure(const QString& text)
{
    // Compared in lower case, so "Locked" and "PIN_LOCKED" are both caught. Token errors other
    // than a wrong PIN pass through here, and so do the texts of a post that did not complete.
    if (text.toLower().contains(QLatin1String("locked")))
        return QStringLiteral("Token is locked — too many wrong PINs.");
    return text;
}

// The current local time with its microseconds.
QString testTimestampNow()
{
    using namespace std::chrono;
    // One clock reading supplies both parts, so they cannot disagree. For example,
    // 1700000000123456 µs gives 1700000000123 ms for the date-time and a remainder of 456, and the
    // text ends in ".123456".
    const qint64 us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(us / 1000, Qt::LocalTime);
    return isoText(local, static_cast<int>(us % 1000));
}

// An absent date becomes an empty text, so the request still carries the field.
QString optionalIso(const std::optional<QDateTime>& t)
{
    return t ? isoText(*t) : QString();
}

} // namespace

QString titleCaseName(const std::optional<QString>& name)
{
    // None and blank are kept apart: none becomes "", while "  " comes back as "  ".
    if (!name)
        return QString();
    if (name->trimmed().isEmpty())
        return *name;
    // Compiled once and shared by later calls. A word begins after any non-word character, so
    // "anna o'neil-ray" becomes "Anna O'Neil-Ray", while the "c" in "3com" follows a digit and
    // stays as it is.
    static const QRegularExpression wordStart(QStringLiteral("(\\b[a-zA-Z])"));
    QString out = *name;
    QRegularExpressionMatchIterator it = wordStart.globalMatch(*name);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // One character replaces one character, so the text keeps its length and the offsets of
        // the matches still to come, taken from the unchanged *name, stay right in the copy.
        out[m.capturedStart(1)] = out.at(m.capturedStart(1)).toUpper();
    }
    return out;
}

QString isoText(const QDateTime& time, int microseconds)
{
    // Local times are written as they are; any other time in UTC with a "Z".
    const bool local = time.timeSpec() == Qt::LocalTime;
    // A time held with another offset is converted here, so the "Z" added below is true for it. A
    // local time gets no offset or zone mark at all.
    const QDateTime t = local ? time : time.toUTC();
    QString text = t.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    // Expects 0 to 999, the part below one millisecond. Padding to three digits keeps the place
    // value: 7 after ".250" gives ".250007", not ".2507". Zero adds nothing, which leaves three
    // decimals.
    if (microseconds != 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    if (!local)
        text += QLatin1Char('Z');
    return text;
}

QString registrationError(const LocalSignError& error)
{
    // The retry counter is looked at only for a wrong PIN; other failures keep their own text,
    // apart from the locked case.
    if (!error.isWrongPin())
        return otherFailure(error.message);
    const int left = error.retriesLeft;
    // Zero is tested before the negative values, which stand for an unknown count and so give a
    // message without a number. A count of 1 gives "1 attempt left on token", 3 gives "3 attempts
    // left on token".
    if (left == 0)
        return QStringLiteral("Token locked — too many wrong PINs. Contact token support.");
    if (left < 0)
        return QStringLiteral("Incorrect PIN — try again.");
    return QStringLiteral("Incorrect PIN — ") + QString::number(left) + QStringLiteral(" attempt")
        + (left == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" left on token");
}

// The certificate and PIN are taken by value because the coroutine is suspended several times and
// must not depend on the caller's objects. Each failure is returned as a RegisterResult, and the
// registry's sets are changed only after the back end has accepted the certificate.
QCoro::Task<RegisterResult> CertRegistry::registerCert(SignerCert cert, QString pin)
{
    AuthSession& auth = AuthSession::instance();
    if (!auth.token() || !auth.userId())
        co_return RegisterResult::failure(QStringLiteral("Not signed in."));

    // The proof: a signature over the SHA-256 of a fresh timestamp.
    const QString testTimestamp = testTimestampNow();
    SignHashArgs args;
    // The hash is taken over the very text sent below as "testTimestamp". Formatting the time a
    // second time could give other bytes, and the signature would no longer match it.
    args.hashHex = QString::fromLatin1(
        QCryptographicHash::hash(testTimestamp.toUtf8(), QCryptographicHash::Sha256).toHex());
    args.module = cert.module;
    args.pin = std::move(pin);
    args.thumbprint = cert.thumbprint;
    TokenService& token = TokenService::instance();
    const LocalSignOutcome<LocalSignResult> signature = co_await token.signHash(std::move(args));
    if (!signature)
        co_return RegisterResult::failure(registrationError(signature.error()));

    // Built only after the token has signed, so a wrong PIN or a failed signature sends nothing to
    // the back end.
    JsonBody body;
    body.add(QStringLiteral("subject"), cert.subjectDn)
        .add(QStringLiteral("issuer"), cert.issuerDn)
        .add(QStringLiteral("serialNumber"), cert.serialHex)
        .add(QStringLiteral("thumbprint"), cert.thumbprint)
        .add(QStringLiteral("tokenSerial"), token.tokenSerial())
        .add(QStringLiteral("notBefore"), optionalIso(cert.notBefore))
        .add(QStringLiteral("notAfter"), optionalIso(cert.notAfter))
        .add(QStringLiteral("certDerBase64"), QString::fromLatin1(cert.der.toBase64()))
        .add(QStringLiteral("tokenLabel"), token.tokenLabel())
        .add(QStringLiteral("tokenModel"), token.tokenVendor())
        .add(QStringLiteral("tokenMfr"), token.tokenVendor())
        .add(QStringLiteral("testSignature"), signature->signatureHex().toLower())
        .add(QStringLiteral("testTimestamp"), testTimestamp)
        .add(QStringLiteral("userId"), QString::number(*auth.userId()))
        .add(QStringLiteral("platform"), platform::platformName());
    const HttpResponse r = co_await auth.post(QStringLiteral("/api/device/register-cert"), std::move(body));
    // No answer came, so this is a transport failure; an answer that reports a refusal is handled
    // further down through its "ok" and "error" fields.
    if (!r.completed)
        co_return RegisterResult::failure(otherFailure(r.error));

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return RegisterResult::failure(
            QStringLiteral("The server's answer is not valid JSON (%1).").arg(parseError.errorString()));
    const QJsonObject answer = doc.object();
    // For valid JSON that is not an object, such as an array, `answer` is empty, so errorText()
    // finds nothing and the general message is used.
    if (!doc.isObject() || !isTrue(answer, QLatin1String("ok")))
        co_return RegisterResult::failure(errorText(answer).value_or(kRegistrationFailed));

    const QJsonObject data = answer.value(QLatin1String("data")).toObject();
    QString code;
    // From here on the certificate is recorded by the back end, so a missing id or a failed link
    // code request no longer turns the result into a failure.
    if (const auto id = jsonText(data.value(QLatin1String("certificateId"))); id && !id->isEmpty())
        code = co_await _mintLinkCode(*id);
    // Second source: a code that came with the registration answer itself. If that is missing too,
    // the result is a success with an empty code.
    if (code.isEmpty())
        code = jsonText(data.value(QLatin1String("linkCode"))).value_or(QString());

    // Counted as registered at once; the list itself is reloaded by the next refresh.
    _registeredSerials.insert(cert.serialHex.toLower());
    // The key must be lower case, as _keyOf() builds it. With this removal
    // registerableTokenCerts() stops offering the certificate before any refresh has run.
    _registerable.remove(cert.thumbprint.toLower());
    Q_EMIT changed();
    co_return RegisterResult::success(code);
}

// Every failure gives "", which registerCert() takes as the signal to try the code in its own
// answer.
QCoro::Task<QString> CertRegistry::_mintLinkCode(QString certId)
{
    JsonBody body;
    body.add(QStringLiteral("certId"), certId);
    const HttpResponse r = co_await AuthSession::instance().post(QStringLiteral("/ws/cert-link/generate"),
                                                                 std::move(body));
    if (!r.completed)
        co_return QString();
    // No separate parse check is needed: invalid JSON gives a null document, which is not an
    // object.
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (!doc.isObject() || !isTrue(doc.object(), QLatin1String("ok")))
        co_return QString();
    // Here the code stands at the top level of the answer, not inside "data" as in the
    // registration answer.
    co_return jsonText(doc.object().value(QLatin1String("linkCode"))).value_or(QString());
}

} // namespace halvex
