#include "platform/power_events.h"
#include "platform/power_events_linux.h"

#include <QDBusConnection>

namespace halvex::platform {

namespace {

// Receives logind's signal; a plain QObject so QtDBus can deliver to a slot.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    SleepWatcher(std::function<void()> onResume, QObject* parent)
        : QObject(parent)
        , _onResume(std::move(onResume))
    {
    }

public Q_SLOTS:
    void prepareForSleep(bool goingToSleep)
    {
        if (!goingToSleep && _onResume)
            _onResume();
    }

private:
    std::function<void()> _onResume;
};

// Receives NetworkManager's state changes. Qt's own network information is not used on
// Linux: Qt loads every one of its back ends to pick one, and the GLib one maps GIO and
// GObject (about 2 MB resident) and starts GIO's threads for the life of the process;
// NetworkManager answers on the system bus that QtDBus already reaches.
class NetworkWatcher : public QObject {
    Q_OBJECT
public:
    NetworkWatcher(std::function<void()> onBack, QObject* parent)
        : QObject(parent)
        , _onBack(std::move(onBack))
    {
    }

public Q_SLOTS:
    void stateChanged(uint state)
    {
        // NM_STATE_CONNECTED_LOCAL (50), _SITE (60), _GLOBAL (70).
        if (state >= 50 && _onBack)
            _onBack();
    }

private:
    std::function<void()> _onBack;
};

} // namespace

void watchNetworkBackOn(QDBusConnection bus, QObject* owner, std::function<void()> onBack)
{
    if (!bus.isConnected())
        return;
    auto* watcher = new NetworkWatcher(std::move(onBack), owner);
    bus.connect(QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
                QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("StateChanged"), watcher,
                SLOT(stateChanged(uint)));
}

void watchNetworkBack(QObject* owner, std::function<void()> onBack)
{
    watchNetworkBackOn(QDBusConnection::systemBus(), owner, std::move(onBack));
}

void watchResume(QObject* owner, std::function<void()> onResume)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    auto* watcher = new SleepWatcher(std::move(onResume), owner);
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), watcher,
                SLOT(prepareForSleep(bool)));
}

} // namespace halvex::platform

#include "power_events_linux.moc"
