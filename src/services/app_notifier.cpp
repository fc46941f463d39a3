#include "services/app_notifier.h"

#include "services/display_text.h"
#include "services/tray_service.h"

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

QString AppNotifier::hostLinkedBody(const QString& name, const QString& machine)
{
    // The names come from the host itself: shown as text, without characters that could
    // hide or reorder what the user reads, and isolated from the sentence around them.
    QString who = isolatedOutsideText(cleanOutsideText(name).trimmed());
    const QString second = cleanOutsideText(machine).trimmed();
    if (!second.isEmpty())
        who += QStringLiteral(" (") + isolatedOutsideText(second) + QStringLiteral(")");
    return who + QStringLiteral(" can now send signing requests to your token. If you did not link it, remove it in "
                                "the Hosts tab.");
}

QCoro::Task<void> AppNotifier::hostLinked(QString name, QString machine)
{
    if (!_ready)
        co_await init();
    DesktopNotification n;
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.title = kHostLinkedTitle;
    n.body = hostLinkedBody(name, machine);
    n.silent = false;
    auto shown = _backend().show(n);
    const std::optional<QString> error = co_await shown;
    if (error) {
        qCritical().noquote() << "[Notify] host linked toast failed: " + *error;
        co_return;
    }
    qDebug().noquote() << "[Notify] host linked toast shown";
}

} // namespace halvex
