/*
 * Paints two animated badges from a progress value, _t, that runs from 0 to 1. In both, a
 * QVariantAnimation owned by the widget stores _t and requests a repaint, and paintEvent works out
 * the frame from it. SignPulse loops without end; SignResultMark runs a single pass, with its
 * first showEvent calling start().
 */
#include "widgets/sign_anim.h"

#include "theme.h"
#include "widgets/on_screen.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace halvex {

SignPulse::SignPulse(Icon icon, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , _icon(icon)
    , _color(color)
{
    setObjectName(QStringLiteral("signPulse"));
    setFixedSize(76, 76);
    _controller = new QVariantAnimation(this);
    _controller->setStartValue(0.0);
    _controller->setEndValue(1.0);
    _controller->setDuration(1100);
    _controller->setLoopCount(-1);
    connect(_controller, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _t = v.toReal();
        update();
    });
    animateOnScreen(this, _controller, AnimationRun::Endless);
}

void SignPulse::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    QColor outer = _color;
    outer.setAlphaF(float((1.0 - _t) * 0.2));
    // The radius goes from 21 to 38, half the 76 widget, while the alpha falls from 0.2 to 0, so
    // the jump back at each loop starts from an invisible disc.
    const qreal outerR = (42 + 34 * _t) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(outer);
    p.drawEllipse(c, outerR, outerR);

    QColor fill = _color;
    fill.setAlphaF(0.12f);
    QColor border = _color;
    border.setAlphaF(0.35f);
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    p.drawEllipse(c, 24, 24);

    const QPixmap icon = iconPixmap(_icon, _color, 23, devicePixelRatioF());
    p.drawPixmap(QPointF(c.x() - 11.5, c.y() - 11.5), icon);
}

SignResultMark::SignResultMark(bool success, QWidget* parent)
    : QWidget(parent)
    , _success(success)
{
    setObjectName(QStringLiteral("signResultMark"));
    setFixedSize(76, 76);
    _controller = new QVariantAnimation(this);
    _controller->setStartValue(0.0);
    _controller->setEndValue(1.0);
    _controller->setDuration(560);
    connect(_controller, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _t = v.toReal();
        update();
    });
    animateOnScreen(this, _controller, AnimationRun::Once);
}

QColor SignResultMark::color() const
{
    return argb(_success ? colors::kSuccess : colors::kDanger);
}

qreal SignResultMark::scaleAt(qreal t)
{
    // Elastic-out with period 0.4: overshoots, settles at 1.
    qreal e = 1.0;
    if (t <= 0)
        e = 0;
    else if (t < 1) {
        constexpr qreal period = 0.4;
        const qreal s = period / 4;
        // At t = 0.2 the sine is 1 and the power 0.25, so e is 1.25 and the scale 0.4 + 0.75 =
        // 1.15. From t = 1 on, e is exactly 1, where the formula would leave about 1.001.
        e = std::pow(2.0, -10 * t) * std::sin((t - s) * (2 * std::numbers::pi) / period) + 1;
    }
    return 0.4 + 0.6 * e;
}

qreal SignResultMark::opacityAt(qreal t)
{
    // Fully opaque from t = 0.4, which is 224 ms into the 560.
    return qBound<qreal>(0, t / 0.4, 1);
}

void SignResultMark::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // _started is never reset, so a later show does not call start() again.
    if (!_started) {
        _started = true;
        _controller->start();
    }
}

void SignResultMark::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacityAt(_t));
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    const qreal scale = scaleAt(_t);
    p.scale(scale, scale);

    const QColor base = color();
    QColor fill = base;
    fill.setAlphaF(0.12f);
    QColor border = base;
    border.setAlphaF(0.4f);
    p.setBrush(fill);
    p.setPen(QPen(border, 2));
    p.drawEllipse(QPointF(0, 0), 37, 37);
    // The pixmap is requested at its scaled size, so the painter's scaling does not blur it.
    const QPixmap icon = iconPixmap(_success ? Icon::Success : Icon::Failure, base, 42, devicePixelRatioF() * scale);
    p.drawPixmap(QRectF(-21, -21, 42, 42), icon, QRectF(icon.rect()));
}

} // namespace halvex
