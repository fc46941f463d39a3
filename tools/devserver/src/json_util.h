#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace devserver {

// An HTTP answer: a JSON object (always carrying "ok") and the status code.
// The clients read only the body; the status is there for people and tools.
struct Answer {
    QJsonObject body;
    int status = 200;
    // When set, the JSON text sent instead of `body` (an answer built as text, such as
    // a long history, without a document of its own).
    QByteArray text;
    // The answer's entity tag (sent as ETag); with status 304 the answer has no body.
    QByteArray etag;
};

Answer ok(QJsonObject extra = {});

// Whether an If-None-Match header names `etag`: alone, in a list, as a weak tag or "*".
bool namesTag(const QByteArray &ifNoneMatch, const QByteArray &etag);
// `answer` (a 200) tagged with a digest of its JSON text; 304 with no body instead when
// `ifNoneMatch` names that tag.
Answer taggedByContent(Answer answer, const QByteArray &ifNoneMatch);
Answer fail(const QString &error, int status = 200, const QString &reason = {});

// Decodes an HTTP body that must be one JSON object.
std::optional<QJsonObject> parseObject(const QByteArray &body, QString *error);

// Typed reads of one member. A member of another type counts as absent.
std::optional<QString> stringMember(const QJsonObject &o, const QString &key);
// A JSON number with an integral value, or a text holding a decimal integer.
std::optional<qint64> integerMember(const QJsonObject &o, const QString &key);
std::optional<qint64> parseInteger(const QString &text);
std::optional<bool> boolMember(const QJsonObject &o, const QString &key);

// ISO-8601 in UTC with a trailing Z, as every time the back end hands out.
QString isoUtc(const QDateTime &t);
QString nowIso();
qint64 nowMs();

// Never a null string: the database columns take "" rather than NULL.
inline QString text(const QString &s)
{
    return s.isNull() ? QString::fromLatin1("", 0) : s;
}

} // namespace devserver
