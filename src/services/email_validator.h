#pragma once

#include <QString>

namespace halvex {

// True when the trimmed text is an email address the service accepts: at most 254
// characters, no white space, one "@", and a domain of at least two dot-separated labels.
bool isValidEmail(const QString& text);

// The message for an address isValidEmail refused.
QString emailError(const QString& text);

} // namespace halvex
