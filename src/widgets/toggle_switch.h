#pragma once

#include <QAbstractButton>
#include <QColor>

namespace halvex {

// An on/off switch drawn in `color` while on. A click, Space and the accessibility
// "toggle" action (what a screen reader's "activate" does) change it alike: each emits
// `switchedByUser`, the one signal a view acts on. The state the view shows goes in with
// `showState`, which emits nothing, so putting the system's state back on the switch
// never sends it again.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QRgb color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

    // Shows `on` without emitting switchedByUser.
    void showState(bool on);

Q_SIGNALS:
    // The user turned the switch to `on`, by any means.
    void switchedByUser(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    bool _showing = false;
};

} // namespace halvex
