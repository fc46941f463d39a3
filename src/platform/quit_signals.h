#pragma once

#include <QObject>

#include <functional>

namespace halvex::platform {

// Turns the system's requests to end the process (SIGTERM, SIGINT and SIGHUP on Linux,
// a closing console or ending session on Windows) into a call of `onQuit` on the event
// loop, so the application ends the way its own "Exit" does: the channel closed cleanly
// and exit code 0. Call once, after the application object exists; `owner` keeps the
// notifier alive.
void watchQuitSignals(QObject* owner, std::function<void()> onQuit);

} // namespace halvex::platform
