#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace halvex {

// One desktop notification as it is handed to the system.
struct DesktopNotification {
    QString id;    // a fresh UUID (version 4) per notification
    QString title;
    QString body;
    bool silent = false;
};

// The desktop notification service of the running system. init() and show() yield an
// error text, or none on success; a click on a shown notification calls onClick.
class NotificationBackend {
public:
    virtual ~NotificationBackend() = default;
    virtual QCoro::Task<std::optional<QString>> init(QString appName) = 0;
    virtual QCoro::Task<std::optional<QString>> show(DesktopNotification notification) = 0;
    std::function<void()> onClick;
};

// The system's own backend: freedesktop notifications over D-Bus on Linux (the tray
// balloon where no notification service runs), the tray's message on Windows.
std::unique_ptr<NotificationBackend> makeSystemNotificationBackend();
// The tray icon's balloon message (TrayService's tray); fails while no icon is up.
std::unique_ptr<NotificationBackend> makeTrayBalloonBackend();

// The desktop notification that announces an incoming request; clicking it brings the
// window up.
class AppNotifier : public QObject {
    Q_OBJECT
public:
    static AppNotifier& instance();

    static inline const QString kAppName = QStringLiteral("Halvex User");

    bool ready() const { return _ready; }

    // Sets up the notification service. Never fails: a failure is logged and leaves
    // ready() false, and the next request tries again.
    QCoro::Task<void> init();
    // Announces a request; `totp` when a one-time code is asked for instead of a
    // signature. Never fails.
    QCoro::Task<void> signRequest(QString who, QString target, bool totp);

    // Whether notices other than signing requests (automatic answers, new hosts) are
    // shown: the settings' switch, on unless the user turned it off. Requests always are.
    static bool otherNoticesEnabled();
    static void setOtherNoticesEnabled(bool enabled);
    // Shows a notice other than a request, unless the user turned those off; returns
    // whether it was handed to the system. Never fails.
    QCoro::Task<bool> notice(QString title, QString body);

    // The notification's title and body.
    static QString title(bool totp);
    static QString body(const QString& who, const QString& target, bool totp);

    // Replaces the backend (tests); the system backend is made on first use otherwise.
    void setBackend(std::unique_ptr<NotificationBackend> backend);
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    AppNotifier() = default;
    NotificationBackend& _backend();

    std::unique_ptr<NotificationBackend> _impl;
    bool _ready = false;
};

} // namespace halvex
