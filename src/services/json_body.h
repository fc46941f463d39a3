#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <initializer_list>
#include <optional>

namespace halvex {

// A JSON object whose members are written in the order they were added. The back end's
// request bodies list their keys in a fixed order, which QJsonObject (sorted by key)
// cannot keep.
class JsonBody {
public:
    JsonBody() = default;
    JsonBody(std::initializer_list<QPair<QString, QJsonValue>> members);

    JsonBody& add(const QString& key, const QJsonValue& value);
    const QList<QPair<QString, QJsonValue>>& members() const { return _members; }
    QJsonValue value(const QString& key) const;

    // Compact JSON text, members in insertion order.
    QByteArray toJson() const;

private:
    QList<QPair<QString, QJsonValue>> _members;
};

// A JSON value in its text form: a string as it stands, a whole number without a
// fraction, other numbers and booleans as written, arrays and objects as compact JSON;
// none for a missing value or null.
std::optional<QString> jsonText(const QJsonValue& value);

} // namespace halvex
