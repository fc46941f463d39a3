/*
 * Writes a JSON object whose members keep the order in which they were added, which QJsonObject
 * would not, and turns single JSON values into text. toJson() joins the members itself and leaves
 * the encoding of each key and value to Qt.
 */
#include "services/json_body.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>

namespace halvex {

namespace {
// The compact JSON text of one value; QJsonDocument does the escaping.
QByteArray encodeValue(const QJsonValue& v)
{
    // QJsonDocument takes only an array or object at the top, so the value is wrapped and the two
    // brackets are cut off again.
    const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}
} // namespace

JsonBody::JsonBody(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    for (const auto& m : members)
        add(m.first, m.second);
}

JsonBody& JsonBody::add(const QString& key, const QJsonValue& value)
{
    // A repeated key keeps its first place and takes the new value, so keys stay unique.
    for (auto& m : _members) {
        if (m.first == key) {
            m.second = value;
            return *this;
        }
    }
    _members.append({key, value});
    return *this;
}

QJsonValue JsonBody::value(const QString& key) const
{
    for (const auto& m : _members)
        if (m.first == key)
            return m.second;
    // Undefined tells a missing key from one stored as null.
    return QJsonValue(QJsonValue::Undefined);
}

QByteArray JsonBody::toJson() const
{
    QByteArray out("{");
    bool first = true;
    for (const auto& [key, value] : _members) {
        if (!first)
            out += ',';
        first = false;
        out += encodeValue(QJsonValue(key));
        out += ':';
        out += encodeValue(value);
    }
    out += '}';
    return out;
}

std::optional<QString> jsonText(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return std::nullopt;
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        // LLONG_MIN marks a number that is not a whole 64-bit integer; the second test lets the
        // real LLONG_MIN through. So 5.0 gives "5" and 1.5 goes on to the line below.
        const qint64 i = v.toInteger(LLONG_MIN);
        if (i != LLONG_MIN || v.toDouble() == static_cast<double>(LLONG_MIN))
            return QString::number(i);
        return QString::number(v.toDouble(), 'g', 17);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    }
    return std::nullopt;
}

} // namespace halvex
