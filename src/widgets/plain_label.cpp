/*
 * Shows cleaned text either wrapped or elided on one line. The whole text stays in _full, and
 * _refit derives the displayed text from it again after a new text, a resize or a font change.
 * When eliding, the size hints measure _full, not the cut text, so a shortened label can still ask
 * for its full width.
 */
#include "widgets/plain_label.h"

#include "services/display_text.h"

#include <QEvent>
#include <QFontMetrics>

namespace halvex {

PlainLabel::PlainLabel(const QString& text, bool elide, QWidget* parent)
    : QLabel(parent)
    , _elide(elide)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    if (_elide)
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred); // shrinks to minimumSizeHint, eliding
    else
        setWordWrap(true);
    setPlainText(text);
}

void PlainLabel::setPlainText(const QString& text)
{
    _full = cleanOutsideText(text);
    setToolTip(_elide ? _full : QString());
    setAccessibleName(_full);
    _refit();
}

QSize PlainLabel::minimumSizeHint() const
{
    if (!_elide)
        return QLabel::minimumSizeHint();
    const QFontMetrics fm(font());
    return QSize(qMin(fm.horizontalAdvance(_full), fm.horizontalAdvance(QStringLiteral("MMM…"))), fm.height());
}

QSize PlainLabel::sizeHint() const
{
    if (!_elide)
        return QLabel::sizeHint();
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(_full) + 2, fm.height());
}

void PlainLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _refit();
}

void PlainLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        _refit();
}

void PlainLabel::_refit()
{
    if (!_elide) {
        QLabel::setText(_full);
        return;
    }
    const QString shown = QFontMetrics(font()).elidedText(_full, Qt::ElideRight, qMax(0, width()));
    // Setting text makes QLabel update its geometry, so an unchanged result is skipped to avoid
    // needless layout passes from resizeEvent.
    if (shown != text())
        QLabel::setText(shown);
}

} // namespace halvex
