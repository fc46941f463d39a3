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

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text)
{
    _full = displayText(text);
    setToolTip(_full);
    setAccessibleName(_full);
    _elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {20, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(_full) + 2, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _elide();
}

void ElidedLabel::_elide()
{
    const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, qMax(0, width()));
    if (shown != text())
        setText(shown);
}

} // namespace halvex
