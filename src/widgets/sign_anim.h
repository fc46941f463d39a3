#pragma once

#include "widgets/icons.h"

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace halvex {

// A 76 by 76 pulsing badge shown while the token works: an outer disc grows and fades
// every 1100 ms around a fixed tinted disc holding the icon. It pulses only while on
// screen (see on_screen.h).
class SignPulse : public QWidget {
    Q_OBJECT
public:
    SignPulse(Icon icon, const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {76, 76}; }
    qreal value() const { return _t; }
    QVariantAnimation* controller() const { return _controller; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon _icon;
    QColor _color;
    qreal _t = 0;
    QVariantAnimation* _controller = nullptr;
};

// A 76 by 76 result mark that pops in once when it first appears: green tick on
// success, red cross otherwise, in a tinted disc. Hidden part-way, the pop waits and goes
// on when the mark is back on screen.
class SignResultMark : public QWidget {
    Q_OBJECT
public:
    explicit SignResultMark(bool success, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {76, 76}; }
    bool success() const { return _success; }
    qreal value() const { return _t; }
    QColor color() const;
    // The disc's scale and opacity at controller value t (0 to 1).
    static qreal scaleAt(qreal t);
    static qreal opacityAt(qreal t);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool _success;
    bool _started = false;
    qreal _t = 0;
    QVariantAnimation* _controller = nullptr;
};

} // namespace halvex
