/*
 * Turns back-end error texts into messages for the user by searching them for known fragments.
 * Both functions pass a rule table and a fallback to mapError(), which works on a lower-cased
 * copy, so needles must be written in lower case.
 */
#include "services/error_messages.h"

#include <initializer_list>
#include <utility>

namespace halvex {

namespace {

const QString kCantReach = QStringLiteral("Can't reach the server. Check your connection.");

using Rule = std::pair<const char*, QString>;

// The first rule whose needle the lower-cased error contains gives the message;
// otherwise the error itself, or `fallback` when it is empty.
QString mapError(const std::optional<QString>& error, std::initializer_list<Rule> rules,
                 const QString& fallback)
{
    // An absent error is treated like an empty one and ends in the fallback; an unmatched text
    // comes back with its own capitals.
    const QString text = error.value_or(QString());
    const QString lower = text.toLower();
    for (const auto& [needle, message] : rules)
        if (lower.contains(QLatin1String(needle)))
            return message;
    return text.isEmpty() ? fallback : text;
}

} // namespace

QString otpError(const std::optional<QString>& error)
{
    const QString expired = QStringLiteral(
        "This code is not valid any more. Request a new code and enter it within 10 minutes.");
    const QString wrong = QStringLiteral(
        "That code is not correct. Check the code in the email, or request a new one.");
    // Order matters, as the first match wins: "OTP expired" contains both "expired" and "otp" and
    // must ask for a new code, so the narrower needles stand before "otp" and "invalid".
    return mapError(error,
                    {{"too many", QStringLiteral("Too many attempts. Please wait a few minutes and try again.")},
                     {"expired", expired},
                     {"not requested", expired},
                     {"otp", wrong},
                     {"invalid", wrong},
                     {"connect", kCantReach},
                     {"network", kCantReach},
                     {"socket", kCantReach}},
                    QStringLiteral("Could not verify the code. Please try again."));
}

QString passwordError(const std::optional<QString>& error)
{
    const QString tooShort = QStringLiteral("Password must be at least 8 characters.");
    // "8 character" matches both "8 characters" and "8-character" only when a space follows the 8,
    // so the first form alone.
    return mapError(error,
                    {{"8 character", tooShort},
                     {"too short", tooShort},
                     {"match", QStringLiteral("Passwords do not match.")},
                     {"connect", kCantReach},
                     {"network", kCantReach},
                     {"socket", kCantReach}},
                    QStringLiteral("Could not change the password. Please try again."));
}

} // namespace halvex
