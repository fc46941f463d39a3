#pragma once

#include <QString>

#include <optional>

namespace halvex {

// The message for a back-end error about an emailed code.
QString otpError(const std::optional<QString>& error);
// The message for a back-end error about a new password.
QString passwordError(const std::optional<QString>& error);

} // namespace halvex
