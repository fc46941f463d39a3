/*
 * Draws a switch and separates the user's changes from the program's. Both end in the toggled
 * signal; showState raises _showing around its setChecked, and the handler forwards toggled as
 * switchedByUser only while that flag is down.
 */
#include "widgets/toggle_switch.h"

#include "theme.h"

#include <QPainter>

namespace halvex {

ToggleSwitch::ToggleSwitch(QRgb color, QWidget* parent)
    : QAbstractButton(parent)
    , _color(argb(color))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // `toggled`, not `clicked`: the accessibility action calls toggle(), which never clicks.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (!_showing)
            Q_EMIT switchedByUser(on);
    });
}

void ToggleSwitch::showState(bool on)
{
    // This works because toggled is emitted inside setChecked, before the flag drops.
    _showing = true;
    setChecked(on);
    _showing = false;
}

QSize ToggleSwitch::sizeHint() const
{
    return QSize(44, 24);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
    QColor fill = isChecked() ? _color : QColor(0xCB, 0xD5, 0xE1);
    if (!isEnabled())
        fill.setAlphaF(0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    // At 44 by 24 the track is 42 by 20 and the knob 16 wide, its left edge at 3 when off and 25
    // when on.
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(argb(colors::kPrimary), 1.5));
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), track.height() / 2 + 1, track.height() / 2 + 1);
    }
}

} // namespace halvex
