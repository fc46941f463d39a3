// Desktop notifications on Linux: the freedesktop notification service on the session
// bus, whose default action (a click on the notification) brings the window up. Where no
// notification service runs, the tray icon's balloon stands in.
//
// QtDBus comes to the core with the keychain library on Linux; the module-prefixed
// includes find its headers under the Qt include root.

#include "services/app_notifier.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QDebug>
#include <QHash>
#include <QSet>
#include <QVariantMap>

#include <qcoro/qcorosignal.h>

namespace halvex {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;

QCoro::Task<QDBusMessage> callAsync(QDBusMessage message)
{
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher.reply();
}

class FreedesktopNotifications final : public QObject, public NotificationBackend {
    Q_OBJECT
public:
    QCoro::Task<std::optional<QString>> init(QString appName) override
    {
        _appName = appName;
        _useBalloon = false;
        const std::optional<QString> busError = co_await _connectToService();
        if (!busError)
            co_return std::nullopt;
        // No notification service: the tray balloon, when there is a tray.
        const std::optional<QString> balloonError = co_await _balloon->init(appName);
        if (balloonError)
            co_return *busError + QStringLiteral("; ") + *balloonError;
        qDebug().noquote() << "[Notify] no notification service (" + *busError + ") — using the tray balloon";
        _useBalloon = true;
        co_return std::nullopt;
    }

    QCoro::Task<std::optional<QString>> show(DesktopNotification notification) override
    {
        if (_useBalloon)
            co_return co_await _balloon->show(notification);
        if (!_listen())
            co_return QStringLiteral("cannot listen to the notification service");

        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        hints.insert(QStringLiteral("suppress-sound"), notification.silent);
        const QStringList actions{QStringLiteral("default"), QStringLiteral("Open Halvex User")};
        // The host names itself and its target: where the service reads markup in the body,
        // those names are shown as text, never as markup or links.
        const QString body = _bodyMarkup ? notification.body.toHtmlEscaped() : notification.body;
        // An update keeps the service's id of the notification it replaces.
        const uint replaces = notification.replaces.isEmpty() ? 0 : _shown.key(notification.replaces, 0);
        call << _appName << replaces << QString() << notification.title << body << actions << hints << int(-1);
        _showing.insert(notification.id);
        const QDBusMessage reply = co_await callAsync(call);
        _showing.remove(notification.id);
        const bool closeAtOnce = _closeWanted.remove(notification.id);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            co_return reply.errorMessage().isEmpty() ? QStringLiteral("no answer from the notification service")
                                                     : reply.errorMessage();
        const uint serviceId = reply.arguments().constFirst().toUInt();
        _shown.insert(serviceId, notification.id);
        // Taken down while the service was still showing it.
        if (closeAtOnce)
            co_await _closeOnService(serviceId);
        co_return std::nullopt;
    }

    QCoro::Task<void> close(QString id) override
    {
        if (_useBalloon)
            co_return;
        const uint serviceId = _shown.key(id, 0);
        if (serviceId == 0) {
            if (_showing.contains(id))
                _closeWanted.insert(id);
            co_return;
        }
        co_await _closeOnService(serviceId);
    }

private Q_SLOTS:
    void _onActionInvoked(uint id, const QString& action)
    {
        if (!_shown.contains(id))
            return;
        if (action == QLatin1String("default") && onClick)
            onClick();
    }
    void _onClosed(uint id, uint reason)
    {
        const QString ours = _shown.take(id);
        if (!ours.isEmpty() && onClosed)
            onClosed(ours, reason);
    }

private:
    QCoro::Task<void> _closeOnService(uint serviceId)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        call << serviceId;
        const QDBusMessage reply = co_await callAsync(call);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning().noquote() << "[Notify] closing a notification failed: " + reply.errorMessage();
    }

    QCoro::Task<std::optional<QString>> _connectToService()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            co_return QStringLiteral("no D-Bus session bus");
        // One round trip both finds the service and tells whether it reads markup.
        const QDBusMessage caps = co_await callAsync(
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")));
        if (caps.type() != QDBusMessage::ReplyMessage)
            co_return caps.errorMessage().isEmpty() ? QStringLiteral("no notification service on the session bus")
                                                    : caps.errorMessage();
        _bodyMarkup = !caps.arguments().isEmpty()
            && caps.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
        co_return std::nullopt;
    }

    // Listens for clicks on our notifications; done before the first one is shown, so
    // the start-up does not wait for it.
    bool _listen()
    {
        if (_listening)
            return true;
        // The service's signals come from its unique name; listen to any sender on the
        // well-known path and interface.
        QDBusConnection bus = QDBusConnection::sessionBus();
        _listening = bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                 SLOT(_onActionInvoked(uint, QString)));
        bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(_onClosed(uint, uint)));
        return _listening;
    }

    QString _appName;
    bool _listening = false;
    bool _useBalloon = false;
    bool _bodyMarkup = false;
    std::unique_ptr<NotificationBackend> _balloon = makeTrayBalloonBackend();
    QHash<uint, QString> _shown; // the service's id -> our notification id
    QSet<QString> _showing;      // ours whose Notify call is under way
    QSet<QString> _closeWanted;  // of those, the ones to take down as soon as they are up
};

} // namespace

std::unique_ptr<NotificationBackend> makeSystemNotificationBackend()
{
    return std::make_unique<FreedesktopNotifications>();
}

} // namespace halvex

#include "app_notifier_linux.moc"
