/*
 * Shows text from outside as one plain line, cut by default with an ellipsis to the label's width,
 * while the whole value stays available. OutsideLabel does this itself; setOutsideText() gives an
 * ordinary QLabel the same through an ElideOnResize child that filters its events. Both store the
 * whole value in one dynamic property, so outsideFullText() can read either kind. After a resize
 * or font change the cut is made again from the whole value, never from the text on show.
 */
#include "widgets/outside_label.h"

#include "services/display_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextDocument>

namespace halvex {

namespace {

const char* const kFullProperty = "halvexOutsideText";

QString elidedFor(const QLabel* label, const QString& full)
{
    const int width = label->contentsRect().width() - 2 * label->margin() - 2 * label->indent();
    if (width <= 0)
        return full;
    return label->fontMetrics().elidedText(full, Qt::ElideRight, width);
}

// Elides a label that setOutsideText filled whenever its width or font changes.
class ElideOnResize : public QObject {
public:
    explicit ElideOnResize(QLabel* label)
        : QObject(label)
        , _label(label)
    {
        // The class has no Q_OBJECT, so findChild() can tell it from other child objects only by
        // this name.
        setObjectName(QStringLiteral("outsideTextElider"));
        label->installEventFilter(this);
    }
    void apply()
    {
        const QString full = _label->property(kFullProperty).toString();
        const QString shown = elidedFor(_label, full);
        if (_label->text() != shown)
            _label->setText(shown);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == _label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
            apply();
        return false;
    }

private:
    QLabel* _label;
};

} // namespace

QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // The paragraph tag makes Qt read the result as markup, which turns the escapes back into the
    // characters as written; pre-wrap keeps line breaks and runs of spaces.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString toolTipShownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

OutsideLabel::OutsideLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setOutsideText(text);
}

void OutsideLabel::setOutsideText(const QString& text)
{
    setComposedText(cleanOutsideText(text));
}

void OutsideLabel::setComposedText(const QString& text)
{
    _full = text;
    setProperty(kFullProperty, _full);
    setToolTip(_cut ? plainToolTip(_prefix + _full) : QString());
    setAccessibleName(_prefix + _full);
    _elide();
    // The size hints depend on _full, so the layout is told even when the cut text on show stays
    // the same.
    updateGeometry();
}

void OutsideLabel::setToolTipPrefix(const QString& prefix)
{
    _prefix = prefix;
    // _full is already in its final form, so it goes through setComposedText() and is not cleaned
    // again.
    setComposedText(_full);
}

void OutsideLabel::setElided(bool elided)
{
    _cut = elided;
    setComposedText(_full);
}

QSize OutsideLabel::sizeHint() const
{
    if (!_cut)
        return QLabel::sizeHint();
    // The whole value's width, so a layout with room shows it uncut.
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(_full) + m.left() + m.right() + 2 * margin() + 2,
            metrics.height() + m.top() + m.bottom() + 2 * margin()};
}

QSize OutsideLabel::minimumSizeHint() const
{
    if (!_cut)
        return QLabel::minimumSizeHint();
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    // A short value asks for no more than its own width; a longer one may shrink to the width of
    // the sample, six characters.
    const int least = std::min(metrics.horizontalAdvance(_full), metrics.horizontalAdvance(QStringLiteral("Wwwww…")));
    return {least + m.left() + m.right() + 2 * margin(), metrics.height() + m.top() + m.bottom() + 2 * margin()};
}

void OutsideLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _elide();
}

void OutsideLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        _elide();
}

void OutsideLabel::_elide()
{
    const QString shown = _cut ? elidedFor(this, _full) : _full;
    if (text() != shown)
        setText(shown);
}

void setOutsideText(QLabel* label, const QString& text)
{
    // An OutsideLabel cuts itself; an elider on top would have two handlers setting its text.
    if (auto* outside = qobject_cast<OutsideLabel*>(label)) {
        outside->setOutsideText(text);
        return;
    }
    const QString full = cleanOutsideText(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    // It may be narrower than the whole value: the value is then cut.
    label->setMinimumWidth(std::min(label->minimumWidth() > 0 ? label->minimumWidth() : 40, 40));
    label->setProperty(kFullProperty, full);
    label->setToolTip(plainToolTip(full));
    label->setAccessibleName(full);
    // One elider serves a label for good: later calls only change the property it reads.
    auto* elider = label->findChild<ElideOnResize*>(QStringLiteral("outsideTextElider"), Qt::FindDirectChildrenOnly);
    if (!elider)
        elider = new ElideOnResize(label);
    // Until the label has its width, the whole value.
    label->setText(full);
    if (label->width() > 0 && label->isVisible())
        elider->apply();
}

QString outsideFullText(const QLabel* label)
{
    const QVariant full = label->property(kFullProperty);
    // isValid() tells an empty value, returned as empty, from a label that never got the property.
    return full.isValid() ? full.toString() : label->text();
}

} // namespace halvex
