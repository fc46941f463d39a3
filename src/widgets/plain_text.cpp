#include "widgets/plain_text.h"

namespace halvex {

QString displayText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E
                          || u == 0x200F || u == 0x061C;
        if (bidi)
            continue;
        if (c.category() == QChar::Other_Control) {
            // Line breaks and tabs of a multi-line value read as a blank.
            out += QLatin1Char(' ');
            continue;
        }
        if (c.category() == QChar::Other_Format && u != 0x200D) // keep the joiner of emoji and scripts
            continue;
        out += c;
    }
    return out;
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
