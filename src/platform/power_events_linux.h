#pragma once

#include <QDBusConnection>

#include "platform/power_events.h"

namespace halvex::platform {

// watchNetworkBack() on a given bus: NetworkManager's StateChanged from the service
// named org.freedesktop.NetworkManager there (tests use a stand-in on a session bus).
void watchNetworkBackOn(QDBusConnection bus, QObject* owner, std::function<void()> onBack);

} // namespace halvex::platform
