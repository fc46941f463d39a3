#include "services/phone_field.h"

#include <algorithm>

namespace halvex {

std::optional<QString> PhoneField::error(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (!t.startsWith(QLatin1Char('+')))
        return QStringLiteral("Start with + and the country code, e.g. +91 for India.");
    int digits = 0;
    for (qsizetype i = 1; i < t.size(); ++i)
        if (t.at(i) >= QLatin1Char('0') && t.at(i) <= QLatin1Char('9'))
            ++digits;
    if (digits == 0)
        return QStringLiteral("Enter the number after the country code.");
    if (digits < 7)
        return QStringLiteral("That number looks too short.");
    if (digits > 15)
        return QStringLiteral("A phone number cannot be longer than 15 digits.");
    return std::nullopt;
}

PhoneField::Edit PhoneField::format(const QString& text, int cursor)
{
    cursor = std::clamp(cursor, 0, static_cast<int>(text.size()));

    // 1. Only digits and "+"; the cursor moves back past what was removed before it.
    QString kept;
    int keptCursor = cursor;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+'))
            kept += c;
        else if (i < cursor)
            --keptCursor;
    }

    // 2. A "+" only at the start. A "+" typed or pasted inside the number goes, and the
    //    cursor moves back by the ones removed before it, so it stays between the same
    //    digits.
    QString plusFixed;
    int plusCursor = keptCursor;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (kept.at(i) == QLatin1Char('+') && i > 0) {
            if (i < keptCursor)
                --plusCursor;
            continue;
        }
        plusFixed += kept.at(i);
    }
    plusCursor = std::clamp(plusCursor, 0, static_cast<int>(plusFixed.size()));

    // 3. At most 16 characters.
    if (plusFixed.size() > kMaxLength)
        plusFixed.truncate(kMaxLength);
    return {plusFixed, std::min(plusCursor, static_cast<int>(plusFixed.size()))};
}

QValidator* PhoneField::formatters(QObject* parent)
{
    return new PhoneFieldValidator(parent);
}

QValidator::State PhoneFieldValidator::validate(QString& input, int& pos) const
{
    const PhoneField::Edit e = PhoneField::format(input, pos);
    input = e.text;
    pos = e.cursor;
    return QValidator::Acceptable;
}

} // namespace halvex
