#pragma once

#include <QString>

namespace halvex {

// Text that comes from outside the application (a host, a certificate, the back end)
// made fit to show as plain text: control characters and line breaks become spaces, and
// invisible and bidirectional formatting characters (which could reorder or hide what
// the user reads) are removed.
QString cleanOutsideText(const QString& text);

} // namespace halvex
