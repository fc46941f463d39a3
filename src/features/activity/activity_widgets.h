#pragma once

#include <QDate>
#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>

class QCalendarWidget;
class QLabel;
class QTimer;

namespace halvex {

// Lays its items out left to right, wrapping to a new row when the width runs out.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent, int spacing = 8);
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

// A small turning arc: work under way.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr, int size = 22, QRgb color = 0xFF0066FF);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRgb _color;
    int _angle = 0;
    QTimer* _timer = nullptr;
};

// A brief message at the bottom of the window (not a toast): a dark bar that stays a few
// seconds; a new message replaces the one shown.
class MessageBar : public QWidget {
    Q_OBJECT
public:
    static inline std::chrono::milliseconds duration{4000};
    // Shows `message` at the bottom of the window of `context`.
    static MessageBar* show(QWidget* context, const QString& message);
    // The bar on screen in the window of `widget`, or none.
    static MessageBar* current(const QWidget* widget);
    QString message() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MessageBar(QWidget* window, const QString& message);
    void _place();
    QLabel* _label = nullptr;
};

// A range of days picked on a calendar in the window's modal layer: the first click
// sets the start, the second the end (earlier clicks swap). `earliest` and `latest`
// bound it; `initial` is shown picked. None when dismissed.
struct DateRangePicker {
    static QCoro::Task<std::optional<std::pair<QDate, QDate>>> pick(QWidget* context, QDate earliest, QDate latest,
                                                                    std::pair<QDate, QDate> initial);
};

} // namespace halvex
