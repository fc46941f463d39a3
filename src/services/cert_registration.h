#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace halvex {

struct LocalSignError;

// The outcome of registering a token certificate with the back end.
struct RegisterResult {
    bool ok = false;
    std::optional<QString> linkCode; // on success: the host link code to show (may be empty)
    std::optional<QString> error;    // on failure: the message to show

    static RegisterResult success(const QString& code) { return {true, code, std::nullopt}; }
    static RegisterResult failure(const QString& message) { return {false, std::nullopt, message}; }
};

// The display form of a name: every ASCII letter that begins a word upper-cased, the
// rest left as it is. None gives ""; a text that is blank after trimming is returned
// unchanged.
QString titleCaseName(const std::optional<QString>& name);

// A date-time as ISO-8601 text without conversion: year-month-day "T" hours:minutes:
// seconds "." milliseconds, three more digits when the microseconds are not zero, and
// "Z" when the time is held in UTC.
QString isoText(const QDateTime& time, int microseconds = 0);

// The registration message for a failed token call.
QString registrationError(const LocalSignError& error);

} // namespace halvex
