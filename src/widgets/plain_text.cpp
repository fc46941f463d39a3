#include "widgets/plain_text.h"

#include "services/display_text.h"

namespace halvex {

QString displayText(const QString& text)
{
    return cleanOutsideText(text);
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(displayText(text));
    return label;
}

} // namespace halvex
