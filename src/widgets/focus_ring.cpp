/*
 * Remembers whether the keyboard or a pointer was used last and draws the focus frame of buttons
 * accordingly. The style filters the events of the whole application: eventFilter updates the
 * shared flag, and drawPrimitive and keyboardInUse read it. The filter is installed only if the
 * application object exists when the style is constructed.
 */
#include "widgets/focus_ring.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace halvex {

namespace {

bool g_keyboard = false;
constexpr qreal kThemeRadius = 8;

void setKeyboard(bool keyboard)
{
    // Typing sends many key events; only a real change of the flag is worth a repaint.
    if (g_keyboard == keyboard)
        return;
    g_keyboard = keyboard;
    // The focused button redraws with or without its ring.
    if (QWidget* focused = QApplication::focusWidget(); qobject_cast<QAbstractButton*>(focused))
        focused->update();
}

} // namespace

FocusRingStyle::FocusRingStyle()
{
    if (qApp)
        qApp->installEventFilter(this);
}

FocusRingStyle::~FocusRingStyle()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool FocusRingStyle::keyboardInUse()
{
    return g_keyboard;
}

qreal FocusRingStyle::buttonRadius(const QWidget* button)
{
    // The button's own sheet names its corners; the first border-radius of a rule for
    // buttons wins, then any border-radius in the sheet.
    static const QRegularExpression buttonRule(
        QStringLiteral("(?:QPushButton|QToolButton|QAbstractButton)[^{:]*\\{[^}]*border-radius:\\s*([0-9.]+)px"));
    static const QRegularExpression anyRadius(QStringLiteral("border-radius:\\s*([0-9.]+)px"));
    // Ancestors are searched because a parent's style sheet also applies to its children.
    for (const QWidget* w = button; w; w = w->parentWidget()) {
        const QString sheet = w->styleSheet();
        if (sheet.isEmpty())
            continue;
        if (const auto m = buttonRule.match(sheet); m.hasMatch())
            return m.captured(1).toDouble();
        // A radius outside a button rule counts only in the button's own sheet. "border-radius:
        // 12px" set on the button gives 12, but on a parent it is passed over, since it may
        // describe the parent's own box.
        if (w == button) {
            if (const auto m = anyRadius.match(sheet); m.hasMatch())
                return m.captured(1).toDouble();
        }
    }
    return kThemeRadius;
}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const
{
    if (element == PE_FrameFocusRect && qobject_cast<const QAbstractButton*>(widget)) {
        if (!g_keyboard)
            return;
        const QRectF outline = QRectF(widget->rect()).adjusted(1, 1, -1, -1);
        // The radius is capped at half the shorter side: a button of 100 by 20 has an outline of
        // 98 by 18, so at most 9.
        const qreal radius = qMin(buttonRadius(widget), qMin(outline.width(), outline.height()) / 2);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(QColor::fromRgba(kOuter), 2));
        painter->drawRoundedRect(outline, radius, radius);
        painter->setPen(QPen(QColor::fromRgba(kInner), 1.5));
        // The offset is half of each pen, 1 + 0.75, so the white line starts where the blue one
        // ends. The radius shrinks by the same amount to keep the corners parallel.
        const QRectF inner = outline.adjusted(1.75, 1.75, -1.75, -1.75);
        const qreal innerRadius = qMax<qreal>(0, radius - 1.75);
        painter->drawRoundedRect(inner, innerRadius, innerRadius);
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

bool FocusRingStyle::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    // Qt sends ShortcutOverride first, and a key that then triggers a shortcut brings no KeyPress,
    // so both are needed to notice every key.
    case QEvent::ShortcutOverride:
        setKeyboard(true);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        setKeyboard(false);
        break;
    default:
        break;
    }
    return QProxyStyle::eventFilter(watched, event);
}

} // namespace halvex
