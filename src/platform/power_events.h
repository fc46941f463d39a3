#pragma once

#include <QObject>

#include <functional>

namespace halvex::platform {

// Calls `onResume` on the event loop when the computer wakes from sleep (logind's
// PrepareForSleep(false) on Linux; the power broadcast on Windows). Best effort: where the
// system offers no such signal nothing is called. `owner` bounds the subscription.
void watchResume(QObject* owner, std::function<void()> onResume);

} // namespace halvex::platform
