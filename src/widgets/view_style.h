#pragma once

#include <QFont>
#include <QLabel>
#include <QRgb>
#include <QString>

namespace halvex {

// The few ways every view sets text and colour, kept in one place so they look alike.

// The text colour through the palette (window text and text): much cheaper to build
// than a style sheet of its own, and the application's style sheet sets none for labels.
void setTextColor(QWidget* widget, QRgb color);
// The system's fixed-pitch font at a pixel size.
QFont monoFont(double px, QFont::Weight weight = QFont::Normal);
// `color` at another opacity, as a style-sheet value.
QString tint(QRgb color, double opacity);
// A plain-text label in the theme's font and `color`; its text is cleaned like any
// outside text (a text of ours passes unchanged).
QLabel* textLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent = nullptr);

} // namespace halvex
