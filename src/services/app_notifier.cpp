#include "services/app_notifier.h"

#include "services/tray_service.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QUuid>

namespace halvex {

namespace {
class TrayBalloonBackend final : public NotificationBackend {
public:
    QCoro::Task<std::optional<QString>> init(QString) override
    {
        if (!_canShow())
            co_return QStringLiteral("no tray icon to show messages from");
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override
    {
        if (!_canShow())
            co_return QStringLiteral("no tray icon to show messages from");
        // The balloon's click arrives through the tray's own message-clicked event.
        TrayService::instance().tray()->showMessage(notification.title, notification.body);
        co_return std::nullopt;
    }

private:
    static bool _canShow()
    {
        const auto& tray = TrayService::instance();
        return tray.tray() && tray.trayUp() && tray.tray()->canShowMessages();
    }
};
} // namespace

std::unique_ptr<NotificationBackend> makeTrayBalloonBackend()
{
    return std::make_unique<TrayBalloonBackend>();
}

AppNotifier& AppNotifier::instance()
{
    static AppNotifier* notifier = new AppNotifier();
    return *notifier;
}

void AppNotifier::setBackend(std::unique_ptr<NotificationBackend> backend)
{
    _impl = std::move(backend);
    _ready = false;
    if (_impl)
        _impl->onClick = [] { TrayService::instance().onTrayEvent(TrayService::TrayEvent::MessageClicked); };
}

void AppNotifier::resetForTests()
{
    _impl.reset();
    _ready = false;
}

NotificationBackend& AppNotifier::_backend()
{
    if (!_impl)
        setBackend(makeSystemNotificationBackend());
    return *_impl;
}

QCoro::Task<void> AppNotifier::init()
{
    const std::optional<QString> error = co_await _backend().init(kAppName);
    if (error) {
        qCritical().noquote() << "[Notify] toast setup failed — notifications will not appear: " + *error;
        _ready = false;
    } else {
        _ready = true;
        qDebug().noquote() << "[Notify] toasts ready";
    }
    Q_EMIT changed();
}

QString AppNotifier::title(bool totp)
{
    return totp ? QStringLiteral("TOTP code requested") : QStringLiteral("Signature request");
}

QString AppNotifier::body(const QString& who, const QString& target, bool totp)
{
    if (totp)
        return who + QStringLiteral(" needs a one-time code for ") + target;
    QString text = who + QStringLiteral(" is requesting a signature");
    if (!target.isEmpty())
        text += QStringLiteral(" for ") + target;
    return text + QStringLiteral(". Open Halvex to review.");
}

QCoro::Task<void> AppNotifier::signRequest(QString who, QString target, bool totp)
{
    if (!_ready)
        co_await init();
    DesktopNotification n;
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.title = title(totp);
    n.body = body(who, target, totp);
    n.silent = false;
    const std::optional<QString> error = co_await _backend().show(n);
    if (error) {
        qCritical().noquote() << "[Notify] request toast failed: " + *error;
        co_return;
    }
    qDebug().noquote() << QStringLiteral("[Notify] ") + (totp ? QStringLiteral("code") : QStringLiteral("sign"))
                              + QStringLiteral(" request toast shown");
}

namespace {
const QString kOtherNoticesKey = QStringLiteral("notifications/others");
}

bool AppNotifier::otherNoticesEnabled()
{
    return platform::Preferences::instance().boolean(kOtherNoticesKey).value_or(true);
}

void AppNotifier::setOtherNoticesEnabled(bool enabled)
{
    auto& prefs = platform::Preferences::instance();
    prefs.setBoolean(kOtherNoticesKey, enabled);
    prefs.sync();
}

QCoro::Task<bool> AppNotifier::notice(QString title, QString body)
{
    if (!otherNoticesEnabled())
        co_return false;
    if (!_ready)
        co_await init();
    DesktopNotification n;
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.title = title;
    n.body = body;
    n.silent = true;
    const std::optional<QString> error = co_await _backend().show(n);
    if (error) {
        qCritical().noquote() << "[Notify] notice failed: " + *error;
        co_return false;
    }
    co_return true;
}

} // namespace halvex
