#pragma once

#include <QLabel>
#include <QString>

namespace halvex {

// Text that comes from outside (a certificate, the token, a host, the back end) as it
// is shown: cleaned by cleanOutsideText (services/display_text.h), so that a value cannot
// reorder or hide what stands around it.
QString displayText(const QString& text);

// A label that shows outside text as plain text, never as rich text. For one line that
// may be cut, OutsideLabel (widgets/outside_label.h).
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

} // namespace halvex
