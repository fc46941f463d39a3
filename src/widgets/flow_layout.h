#pragma once

#include <QLayout>
#include <QList>

namespace halvex {

// Lays its items out left to right at their preferred size (never wider than the
// layout), wrapping to a new row when the width runs out; `gap` apart both ways.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent, int gap = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _gap;
};

} // namespace halvex
