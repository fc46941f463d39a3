/*
 * Paints a three-quarter arc whose start angle comes from _angle, which an endless 900 ms
 * animation moves from 0 to 360, repainting on each change.
 */
#include "widgets/spinner.h"

#include "widgets/on_screen.h"

#include <QPainter>
#include <QVariantAnimation>

namespace halvex {

Spinner::Spinner(QRgb color, int size, QWidget* parent)
    : QWidget(parent)
    , _color(QColor::fromRgba(color))
{
    setObjectName(QStringLiteral("spinner"));
    setAccessibleName(QStringLiteral("Loading"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* turn = new QVariantAnimation(this);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(900);
    turn->setLoopCount(-1);
    connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _angle = v.toReal();
        update();
    });
    // Turns only while it can be seen: views keep hidden spinners for their next load.
    animateOnScreen(this, turn, AnimationRun::Endless);
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_color, 2, Qt::SolidLine, Qt::RoundCap));
    // Leaves room for half the pen's width.
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // drawArc counts in sixteenths of a degree, counter-clockwise when positive. The minus makes
    // the arc turn clockwise: _angle 90 gives a start of -1440.
    p.drawArc(r, qRound(-_angle * 16), 270 * 16);
}

} // namespace halvex
