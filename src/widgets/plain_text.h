#pragma once

#include <QLabel>
#include <QString>

namespace halvex {

// A label that shows outside text as plain text, never as rich text. For one line that
// may be cut, OutsideLabel (widgets/outside_label.h).
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

} // namespace halvex
