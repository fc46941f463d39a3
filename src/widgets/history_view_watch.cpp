#include "widgets/history_view_watch.h"

#include "services/sign_history_service.h"

#include <QEvent>
#include <QWidget>

namespace halvex {

namespace {

class HistoryViewWatch : public QObject {
public:
    explicit HistoryViewWatch(QWidget* view)
        : QObject(view)
    {
        view->installEventFilter(this);
        if (view->isVisible())
            SignHistoryService::instance().setViewed(view, true);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            SignHistoryService::instance().setViewed(watched, true);
        else if (event->type() == QEvent::Hide)
            SignHistoryService::instance().setViewed(watched, false);
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void watchHistoryView(QWidget* view)
{
    if (view)
        new HistoryViewWatch(view);
}

} // namespace halvex
