#pragma once

#include "widgets/icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLayout>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace halvex {

// Small pieces the hosts views share.

// A label in the theme's font at `px` and `weight`, in `color`; plain text.
QLabel* hostsText(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent = nullptr);
// A monospaced font at `px`.
QFont hostsMonoFont(double px, QFont::Weight weight = QFont::Normal);
// The colour at another opacity, as a style-sheet value.
QString hostsTint(QRgb color, double opacity);

// A small turning arc for work under way.
class HostsSpinner : public QWidget {
    Q_OBJECT
public:
    HostsSpinner(QRgb color, int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    qreal _angle = 0;
};

// An on/off switch drawn in `color` while on. Space and a click toggle it.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    ToggleSwitch(QRgb color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
};

// A rounded chip: an optional icon and a short text, tinted with `color`.
QWidget* hostsChip(Icon icon, const QString& text, QRgb color, QWidget* parent = nullptr, bool withIcon = true);

// Asks a yes-or-no question in the window's modal layer: `title`, `text`, a neutral
// `noLabel` button and a red `yesLabel` button. Completes with true only for the red
// button; Escape and the neutral button answer false.
QCoro::Task<bool> confirmInLayer(QWidget* context, QString title, QString text, QString noLabel, QString yesLabel,
                                 QString objectName);

// A filled or outlined push button in `color`.
QPushButton* hostsButton(const QString& text, QRgb color, bool filled, const QString& objectName,
                         QWidget* parent = nullptr);

} // namespace halvex

namespace halvex {

// Lays its items out left to right, wrapping to a new line when the width runs out;
// `spacing` apart both ways.
class HostsFlowLayout : public QLayout {
public:
    explicit HostsFlowLayout(QWidget* parent = nullptr, int spacing = 7);
    ~HostsFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override { return minimumSize(); }
    void setGeometry(const QRect& rect) override;

private:
    int _arrange(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> _items;
    int _gap;
};

} // namespace halvex
