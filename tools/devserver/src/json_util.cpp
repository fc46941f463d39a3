/*
 * Builds the Answer values that handlers return and reads typed values out of request JSON.
 * Readers give an empty optional for a missing or wrongly typed member, leaving the caller to
 * choose the refusal. taggedByContent adds conditional responses on top, using namesTag to compare
 * the client's tags with the current one.
 */
#include "json_util.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace devserver {

Answer ok(QJsonObject extra)
{
    // Inserted last, so it replaces any "ok" member the caller passed in.
    extra.insert(QStringLiteral("ok"), true);
    return {extra, 200, {}};
}

bool namesTag(const QByteArray &ifNoneMatch, const QByteArray &etag)
{
    // Checked first, because "*" below would otherwise match an answer that has no tag.
    if (etag.isEmpty())
        return false;
    for (const QByteArray &candidate : ifNoneMatch.split(',')) {
        const QByteArray tag = candidate.trimmed();
        if (tag == etag || tag == "*" || tag == "W/" + etag)
            return true;
    }
    return false;
}

Answer taggedByContent(Answer answer, const QByteArray &ifNoneMatch)
{
    if (answer.status != 200)
        return answer;
    if (answer.text.isEmpty())
        answer.text = QJsonDocument(answer.body).toJson(QJsonDocument::Compact);
    // Twelve digest bytes become 24 hex digits, 26 characters with the quotes. QJsonObject keeps
    // its keys sorted, so equal bodies give equal tags.
    answer.etag = '"' + QCryptographicHash::hash(answer.text, QCryptographicHash::Sha256).left(12).toHex() + '"';
    if (namesTag(ifNoneMatch, answer.etag)) {
        Answer notModified;
        notModified.status = 304;
        notModified.etag = answer.etag;
        return notModified;
    }
    return answer;
}

Answer fail(const QString &error, int status, const QString &reason)
{
    QJsonObject body{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    if (!reason.isEmpty())
        body.insert(QStringLiteral("reason"), reason);
    return {body, status, {}};
}

std::optional<QJsonObject> parseObject(const QByteArray &body, QString *error)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    // An empty body also lands here, while valid JSON such as "[1]" fails the object check below.
    if (err.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("The request body is not valid JSON.");
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("The request body must be a JSON object.");
        return std::nullopt;
    }
    return doc.object();
}

std::optional<QString> stringMember(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<qint64> parseInteger(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool okay = false;
    // The whole text must be a number that fits: "12abc" and values beyond 64 bits give none.
    const qint64 n = t.toLongLong(&okay, 10);
    if (!okay)
        return std::nullopt;
    return n;
}

std::optional<qint64> integerMember(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Integral values within the range a double holds exactly.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740991.0)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    // Text is accepted too, so "7" and 7 both give 7, while 7.5 gives none.
    if (v.isString())
        return parseInteger(v.toString());
    return std::nullopt;
}

std::optional<bool> boolMember(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

QString isoUtc(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QString nowIso()
{
    return isoUtc(QDateTime::currentDateTimeUtc());
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace devserver
