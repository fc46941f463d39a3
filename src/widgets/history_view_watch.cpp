#include "widgets/history_view_watch.h"

#include "services/sign_history_service.h"
#include "widgets/on_screen.h"

#include <QPointer>
#include <QWidget>

namespace halvex {

void watchHistoryView(QWidget* view)
{
    if (!view)
        return;
    // The service forgets a destroyed view by itself.
    QPointer<QWidget> guarded(view);
    watchOnScreen(view, [guarded](bool onScreen) {
        if (guarded)
            SignHistoryService::instance().setViewed(guarded, onScreen);
    });
}

} // namespace halvex
