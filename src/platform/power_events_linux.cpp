#include "platform/power_events.h"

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

} // namespace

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
