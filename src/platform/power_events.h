#pragma once

#include <QObject>

#include <functional>

namespace halvex::platform {

// Calls `onResume` on the event loop when the computer wakes from sleep (logind's
// PrepareForSleep(false) on Linux; the power broadcast on Windows). Best effort: where the
// system offers no such signal nothing is called. `owner` bounds the subscription.
void watchResume(QObject* owner, std::function<void()> onResume);

// Calls `onBack` on the event loop when the computer's network comes (back) up, so that a
// connection waiting out its back-off can try again at once. Linux: NetworkManager's
// StateChanged on the system bus, any connected state; Windows: Qt's network information
// (the Network List Manager). Best effort: without such a source nothing is called.
void watchNetworkBack(QObject* owner, std::function<void()> onBack);

} // namespace halvex::platform
