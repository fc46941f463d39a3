#include "widgets/view_style.h"

#include "theme.h"
#include "widgets/plain_text.h"

#include <QFontDatabase>

namespace halvex {

void setTextColor(QWidget* widget, QRgb color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, argb(color));
    palette.setColor(QPalette::Text, argb(color));
    widget->setPalette(palette);
    // Inside a button a label would otherwise draw in the button's text colour (white in
    // the dark theme), whatever its own palette says.
    widget->setForegroundRole(QPalette::WindowText);
}

QFont monoFont(double px, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qRound(px));
    font.setWeight(weight);
    return font;
}

QString tint(QRgb color, double opacity)
{
    return css(qRgba(qRed(color), qGreen(color), qBlue(color), qRound(255 * opacity)));
}

QLabel* textLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent)
{
    QLabel* label = plainLabel(text, parent);
    label->setFont(HalvexTheme::fontAt(px, weight));
    setTextColor(label, color);
    return label;
}

} // namespace halvex
