#pragma once

#include <QColor>
#include <QWidget>

namespace halvex {

// A small turning arc: work under way. Announced as "Loading" unless named otherwise.
// It turns only while on screen (see on_screen.h).
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QRgb color = 0xFF0066FF, int size = 22, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    qreal _angle = 0;
};

} // namespace halvex
