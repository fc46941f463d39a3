#pragma once

#include "widgets/flow_layout.h"
#include "widgets/spinner.h"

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
