#include "services/json_body.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace halvex {

namespace {
// The compact JSON text of one value; QJsonDocument does the escaping.
QByteArray encodeValue(const QJsonValue& v)
{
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

} // namespace halvex
