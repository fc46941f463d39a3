#pragma once

#include "widgets/icons.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

namespace halvex {

// One of the title bar's two window buttons: 46 by 40 with a 15 icon, transparent at
// rest; the minimise button lightens under the pointer, the close button turns red with
// a white icon.
class WinButton : public QAbstractButton {
    Q_OBJECT
public:
    WinButton(Icon icon, bool isClose, QWidget* parent = nullptr);
    bool hovered() const { return _hovered; }
    bool isCloseButton() const { return _isClose; }
    QSize sizeHint() const override { return {46, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Icon _icon;
    bool _isClose;
    bool _hovered = false;
};

// The custom title bar standing in for the hidden system one: the product mark, name
// and version badge (the drag area), then minimise and close. Closing goes through the
// window's close event, so it hides the window to the tray.
class HalvexTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 40;

    explicit HalvexTitleBar(QWidget* parent = nullptr);

    WinButton* minimizeButton() const { return _min; }
    WinButton* closeButton() const { return _close; }
    QWidget* dragArea() const { return _drag; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _drag = nullptr;
    WinButton* _min = nullptr;
    WinButton* _close = nullptr;
};

} // namespace halvex
