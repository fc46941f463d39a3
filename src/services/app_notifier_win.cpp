#include "services/app_notifier.h"

namespace halvex {

// On Windows the tray icon's own message is the notification; a click on it brings the
// window up through the tray's message-clicked event.
std::unique_ptr<NotificationBackend> makeSystemNotificationBackend()
{
    return makeTrayBalloonBackend();
}

} // namespace halvex
