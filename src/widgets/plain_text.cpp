/*
 * Makes a label whose format is set to plain before the cleaned text goes in.
 */
#include "widgets/plain_text.h"

#include "services/display_text.h"

namespace halvex {

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(cleanOutsideText(text));
    return label;
}

} // namespace halvex
