/*
 * Checks the form of a typed address and words the refusal; emailError() does not repeat the
 * check, so call it only after isValidEmail() said no.
 */
#include "services/email_validator.h"

#include <QRegularExpression>

namespace halvex {

bool isValidEmail(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 254 || t.contains(QLatin1Char(' ')))
        return false;
    static const QRegularExpression pattern(
        QStringLiteral("\\A[^@\\s]+@[^@\\s.]+(\\.[^@\\s.]+)+\\z"));
    return pattern.match(t).hasMatch();
}

QString emailError(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("Enter your email address.");
    if (t.contains(QLatin1Char('@')))
        return QStringLiteral("That does not look like an email address — check and try again.");
    return QStringLiteral("That address is missing an @ — check and try again.");
}

} // namespace halvex
