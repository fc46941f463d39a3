/*
 * Shows brief messages at the bottom of a window and lets the user pick a range of days in a modal
 * card. A bar is a direct child of its window and is found again by object name, which is how a
 * new message retires the old one. The picker is a coroutine: it puts a calendar card in a layer,
 * waits for the layer to close and returns the range if Apply closed it. The card keeps a first
 * and a last day; a click changes them, then calendar, summary and Apply button are redrawn from
 * that state.
 */
#include "features/activity/activity_widgets.h"

#include "features/activity/activity_format.h"
#include "theme.h"
#include "widgets/accessible_roles.h"
#include "widgets/modal_layer.h"

#include <QCalendarWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace halvex {

// ---- MessageBar ---------------------------------------------------------------------

namespace {
// Both the lookup key for current() and the selector in the bar's style sheet, where it is spelled
// out again; the two must match or the bar loses its background.
const char* const kBarName = "messageBar";
}

// Builds, places and shows the bar in one go, so show() only has to create it. The window owns the
// bar, and the event filter installed on it is how the bar learns of resizes and new siblings.
MessageBar::MessageBar(QWidget* window, const QString& message)
    : QWidget(window)
{
    setObjectName(QLatin1String(kBarName));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#messageBar { background: %1; border-radius: 8px; }").arg(css(0xF0323A46)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    _label = new QLabel(message, this);
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setFont(HalvexTheme::fontAt(13));
    setTextColor(_label, 0xFFFFFFFF);
    row->addWidget(_label);
    markAsNotice(this, message);
    window->installEventFilter(this);
    _place();
    raise();
    QWidget::show();
    // Once the views have laid out what they changed with the message (a new pagination
    // bar shows only then), its place is looked at again.
    QTimer::singleShot(0, this, &MessageBar::_place);
    // A second look for layouts that need more than one turn of the event loop to settle.
    QTimer::singleShot(50, this, &MessageBar::_place);
    // The bar is the timer's context, so a bar deleted earlier takes its pending timer with it.
    // The duration is read here: changing it later affects new bars, not this one.
    QTimer::singleShot(duration, this, &QObject::deleteLater);
}

QString MessageBar::message() const
{
    return _label->text();
}

MessageBar* MessageBar::current(const QWidget* widget)
{
    const QWidget* window = widget ? widget->window() : nullptr;
    if (!window)
        return nullptr;
    // Bars are parented straight to the window, so deeper levels need no search.
    return window->findChild<MessageBar*>(QLatin1String(kBarName), Qt::FindDirectChildrenOnly);
}

MessageBar* MessageBar::show(QWidget* context, const QString& message)
{
    if (!context || !context->window())
        return nullptr;
    QWidget* window = context->window();
    if (MessageBar* old = current(window)) {
        // deleteLater() leaves the old bar a child of the window until control returns to the
        // event loop. Without its name current() cannot return it in that time, and hiding it at
        // once keeps two bars from overlapping.
        old->setObjectName(QString());
        old->hide();
        old->deleteLater();
    }
    return new MessageBar(window, message);
}

void MessageBar::_place()
{
    QWidget* window = parentWidget();
    // Leaves 16 pixels on either side up to a width of 560: a window of 500 gives 468, one of 1000
    // gives 560. Below 152 the bar stays at 120.
    const int width = std::min(560, window->width() - 32);
    setFixedWidth(std::max(120, width));
    // The wrapped label's height depends on the width, so the size is adjusted after the width is
    // fixed and before height() is used for the position.
    adjustSize();
    // At the bottom of the window, but over a pagination bar there, never on it.
    int bottom = window->height() - 18;
    // Takes the highest of the bars found at any depth. In a window 700 high the bottom edge
    // starts at 682; a pagination bar at y 640 lifts it to 632, and a message 40 high then sits at
    // y 592. isVisibleTo() also counts a bar whose window is not on screen yet.
    for (const QWidget* pages : window->findChildren<QWidget*>(QStringLiteral("paginationBar")))
        if (pages->isVisibleTo(window))
            bottom = std::min(bottom, pages->mapTo(window, QPoint(0, 0)).y() - 8);
    move((window->width() - this->width()) / 2, bottom - height());
}

bool MessageBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place();
    // A new child is stacked above its siblings, so the bar has to be brought back to the front.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded)
        raise();
    // The window's events are only observed; passing them on lets the window handle them as usual.
    return QWidget::eventFilter(watched, event);
}

// ---- DateRangePicker -------------------------------------------------------------------

namespace {

// The calendar with its picked range drawn and the buttons.
class RangeContent : public QWidget {
public:
    // The initial range counts as finished, since _picking starts false: the first click begins a
    // new range instead of moving one end of the old one.
    RangeContent(ModalLayer* layer, QDate earliest, QDate latest, std::pair<QDate, QDate> initial)
        : _layer(layer)
        , _first(initial.first)
        , _last(initial.second)
    {
        setObjectName(QStringLiteral("dateRangePicker"));
        setAutoFillBackground(true);
        QPalette light = palette();
        light.setColor(QPalette::Window, Qt::white);
        light.setColor(QPalette::WindowText, QColor::fromRgba(0xFF0B1E36));
        setPalette(light);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(20, 18, 20, 18);
        column->setSpacing(12);
        QLabel* title = plainLabel(QStringLiteral("Choose a date range"), 16, QFont::Bold, 0xFF0B1E36, this, false);
        column->addWidget(title);
        _summary = plainLabel(QString(), 13, QFont::Medium, 0xFF475569, this, false);
        _summary->setObjectName(QStringLiteral("dateRangeSummary"));
        column->addWidget(_summary);
        calendar = new QCalendarWidget(this);
        calendar->setObjectName(QStringLiteral("dateRangeCalendar"));
        calendar->setDateRange(earliest, latest);
        calendar->setGridVisible(false);
        calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        // Set after the date range, which bounds the selection. It also decides the month shown at
        // first: that of the last day, or of the latest allowed day when there is none.
        calendar->setSelectedDate(_last.isValid() ? _last : latest);
        calendar->setStyleSheet(QStringLiteral(
            "QCalendarWidget QWidget { background: white; color: #0B1E36; alternate-background-color: white; }"
            "QCalendarWidget QToolButton { color: #0B1E36; font-weight: 600; }"
            "QCalendarWidget QAbstractItemView:disabled { color: #94A3B8; }"));
        // The application's look, not the stock one: weekends in the ink of every other
        // day (not red), the day names quiet.
        QTextCharFormat weekday;
        weekday.setForeground(QColor::fromRgba(0xFF0B1E36));
        for (const Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
            calendar->setWeekdayTextFormat(day, weekday);
        QTextCharFormat dayNames;
        dayNames.setForeground(QColor::fromRgba(0xFF64748B));
        dayNames.setFontWeight(QFont::DemiBold);
        calendar->setHeaderTextFormat(dayNames);
        calendar->setAccessibleName(QStringLiteral("Calendar"));
        // The calendar's own parts draw icons or nothing to name them by.
        for (const auto& [part, name] : {std::pair{"qt_calendar_prevmonth", "Previous month"},
                                         std::pair{"qt_calendar_nextmonth", "Next month"},
                                         std::pair{"qt_calendar_calendarview", "Days"}})
            if (auto* w = calendar->findChild<QWidget*>(QLatin1String(part)))
                w->setAccessibleName(QString::fromLatin1(name));
        column->addWidget(calendar, 1);
        connect(calendar, &QCalendarWidget::clicked, this, [this](QDate d) { choose(d); });

        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("dateRangeCancel"));
        _apply = new QPushButton(QStringLiteral("Apply"), this);
        _apply->setObjectName(QStringLiteral("dateRangeApply"));
        for (QPushButton* b : {cancel, _apply}) {
            b->setCursor(Qt::PointingHandCursor);
            b->setMinimumHeight(34);
        }
        cancel->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #1E293B; border: 1px solid #CBD5E1;"
                                             " border-radius: 8px; padding: 0 16px; }"));
        _apply->setStyleSheet(QStringLiteral("QPushButton { background: #012338; color: white; border: none;"
                                             " border-radius: 8px; padding: 0 18px; }"
                                             "QPushButton:disabled { background: #94A3B8; }"));
        buttons->addWidget(cancel);
        buttons->addWidget(_apply);
        column->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, layer, &ModalLayer::requestClose);
        // The result 1 stands for Apply; pick() tests for the same number, so the two change
        // together.
        connect(_apply, &QPushButton::clicked, layer, [layer] { layer->closeLayer(1); });
        layer->setDefaultButton(_apply);
        // Comes last because it uses the calendar, the summary and the Apply button, which must
        // all exist by now.
        paint();
    }

    // Clicks alternate between starting and finishing a range. Clicking the 12th and then the 5th
    // stores 12 with no end, then 12 and 5, which are swapped to 5 and 12; a third click starts
    // over. Clicking one day twice gives a range of that single day.
    void choose(QDate d)
    {
        if (!_picking) {
            _first = d;
            _last = QDate();
            _picking = true;
        } else {
            _last = d;
            if (_last < _first)
                std::swap(_first, _last);
            _picking = false;
        }
        paint();
    }

    std::pair<QDate, QDate> range() const { return {_first, _last}; }

    QCalendarWidget* calendar = nullptr;

private:
    void paint()
    {
        // A null date clears the formats of all days, so nothing of the previous range stays
        // painted. The passes below rely on order, as a later format replaces an earlier one for
        // the same day.
        calendar->setDateTextFormat(QDate(), QTextCharFormat());
        // Days that cannot be picked (past the latest, before the earliest) look it: as
        // far as a month's grid reaches beyond them.
        QTextCharFormat outOfRange;
        outOfRange.setForeground(QColor::fromRgba(0xFFB6C2D1));
        // 42 days are the six rows of seven that a month page shows. With the 31st of May as the
        // latest day, the 1st of June to the 12th of July turn grey.
        for (int i = 1; i <= 42; ++i) {
            calendar->setDateTextFormat(calendar->maximumDate().addDays(i), outOfRange);
            calendar->setDateTextFormat(calendar->minimumDate().addDays(-i), outOfRange);
        }
        QTextCharFormat inRange;
        inRange.setBackground(QColor::fromRgba(0xFFDBEAFE));
        QTextCharFormat end;
        end.setBackground(QColor::fromRgba(0xFF012338));
        end.setForeground(Qt::white);
        if (_first.isValid() && _last.isValid()) {
            // Both ends are included here and then painted over in the darker end format.
            for (QDate d = _first; d <= _last; d = d.addDays(1))
                calendar->setDateTextFormat(d, inRange);
            calendar->setDateTextFormat(_last, end);
        }
        // Outside the block above, so that the first click already shows while the last day is
        // still open.
        if (_first.isValid())
            calendar->setDateTextFormat(_first, end);
        const QString fmt = QStringLiteral("d MMM yyyy");
        _summary->setText(_last.isValid() ? QString(_first.toString(fmt) + QStringLiteral(" – ") + _last.toString(fmt))
                                          : QString(_first.toString(fmt) + QStringLiteral(" – pick the last day")));
        _apply->setEnabled(_first.isValid() && _last.isValid());
    }

    ModalLayer* _layer;
    // An invalid _last means that the range is only half picked. When both are valid after a
    // click, _first is not later than _last.
    QDate _first, _last;
    // True between the first and the second click of a range.
    bool _picking = false;
    QLabel* _summary = nullptr;
    QPushButton* _apply = nullptr;
};

} // namespace

QCoro::Task<std::optional<std::pair<QDate, QDate>>> DateRangePicker::pick(QWidget* context, QDate earliest,
                                                                           QDate latest,
                                                                           std::pair<QDate, QDate> initial)
{
    ModalOptions options;
    options.objectName = QStringLiteral("dateRangeLayer");
    options.maxWidth = 480;
    options.maxHeight = 560;
    options.cardColor = 0xFFFFFFFF;
    options.closeOnBarrierClick = true;
    auto* layer = new ModalLayer(context, options);
    // std::clamp requires that earliest is not later than latest; the caller has to ensure it.
    initial.first = std::clamp(initial.first, earliest, latest);
    initial.second = std::clamp(initial.second, earliest, latest);
    auto* content = new RangeContent(layer, earliest, latest, initial);
    layer->setContent(content);
    QPointer<RangeContent> alive(content);
    // Lives in the coroutine's frame, which is kept while pick() is suspended, so the handler
    // below can write to it by reference.
    std::optional<std::pair<QDate, QDate>> picked;
    // The range is read when Apply closes the layer, before runModal deletes it.
    QObject::connect(layer, &ModalLayer::finished, layer, [alive, &picked](int result) {
        // Any other result leaves the value empty, which is what the caller gets for a dismissed
        // picker.
        if (result == 1 && alive)
            picked = alive->range();
    });
    auto running = runModal(layer);
    co_await running;
    co_return picked;
}

} // namespace halvex
