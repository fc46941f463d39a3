/*
 * Turns two Windows notifications into plain callbacks. Wake-ups arrive as window messages, which
 * a filter on the application object sees before Qt dispatches them; network changes arrive as a
 * signal of Qt's shared network information object. Both subscriptions end with the owner: the
 * first through a cleanup tied to its destruction, the second because the owner is the
 * connection's context.
 */
#include "platform/power_events.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QNetworkInformation>

#include <windows.h>

namespace halvex::platform {

namespace {

// Windows tells every top-level window of the process with WM_POWERBROADCAST;
// PBT_APMRESUMEAUTOMATIC comes on every wake, with or without a user.
class ResumeFilter : public QAbstractNativeEventFilter {
public:
    explicit ResumeFilter(std::function<void()> onResume)
        : _onResume(std::move(onResume))
    {
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_POWERBROADCAST && msg->wParam == PBT_APMRESUMEAUTOMATIC && _onResume)
            _onResume();
        // False lets the message travel on, so other filters and Qt's own handling still get it.
        return false;
    }

private:
    std::function<void()> _onResume;
};

} // namespace

void watchResume(QObject* owner, std::function<void()> onResume)
{
    auto* filter = new ResumeFilter(std::move(onResume));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    // Installing a filter does not hand over its ownership, so it is unregistered and freed here;
    // the application object may already be gone if the owner outlives it.
    QObject::connect(owner, &QObject::destroyed, [filter] {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
}

void watchNetworkBack(QObject* owner, std::function<void()> onBack)
{
    // Loaded on the first call and the result kept, so a failed load is not tried again.
    static const bool loaded = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    QNetworkInformation* info = loaded ? QNetworkInformation::instance() : nullptr;
    if (!info)
        return;
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, owner,
                     [onBack = std::move(onBack)](QNetworkInformation::Reachability reachability) {
                         if (reachability == QNetworkInformation::Reachability::Online
                             || reachability == QNetworkInformation::Reachability::Site
                             || reachability == QNetworkInformation::Reachability::Local)
                             onBack();
                     });
}

} // namespace halvex::platform
