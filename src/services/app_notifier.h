#pragma once

#include <QObject>
#include <QHash>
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
    QString replaces; // the id of a notification shown earlier that this one updates in place
};

// The desktop notification service of the running system. init() and show() yield an
// error text, or none on success; a click on a shown notification calls onClick.
class NotificationBackend {
public:
    virtual ~NotificationBackend() = default;
    virtual QCoro::Task<std::optional<QString>> init(QString appName) = 0;
    virtual QCoro::Task<std::optional<QString>> show(DesktopNotification notification) = 0;
    // Takes a shown notification down (also one whose show is still under way); nothing
    // where the system cannot.
    virtual QCoro::Task<void> close(QString id)
    {
        Q_UNUSED(id);
        co_return;
    }
    std::function<void()> onClick;
    // A notification of ours has gone from the desktop: its id and the freedesktop reason
    // (1 expired, 2 dismissed by the user, 3 closed on our request, 4 other).
    std::function<void(const QString& id, uint reason)> onClosed;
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
    // signature. With a `key` (the request's session id) retract() can take it down.
    // Never fails.
    QCoro::Task<void> signRequest(QString who, QString target, bool totp, QString key = QString());
    // Takes down the notification announced under `key`: its request was answered,
    // withdrawn or has expired. Never fails.
    QCoro::Task<void> retract(QString key);
    // Shows, or updates in place, the one notification of a burst of automatic answers
    // (`key` names the burst): `count` requests from `who` signed with (or denied for)
    // `certName`. Never fails.
    QCoro::Task<void> autoAnswered(QString key, bool approved, int count, QString who, QString certName);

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
    static QString autoTitle(bool approved);
    static QString autoBody(bool approved, int count, const QString& who, const QString& certName);

    // Announces a host newly linked to the account, by its display name and, when it
    // differs, its machine name; nothing while the other notices are turned off. Never
    // fails.
    QCoro::Task<void> hostLinked(QString name, QString machine);
    static inline const QString kHostLinkedTitle = QStringLiteral("New host linked");
    static QString hostLinkedBody(const QString& name, const QString& machine);

    // Replaces the backend (tests); the system backend is made on first use otherwise.
    void setBackend(std::unique_ptr<NotificationBackend> backend);
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    AppNotifier() = default;
    NotificationBackend& _backend();

    QCoro::Task<void> _showBurst(QString key);

    std::unique_ptr<NotificationBackend> _impl;
    bool _ready = false;
    QHash<QString, QString> _byKey; // key -> the id of the notification shown for it
    // The latest state of each burst whose notification is being shown or updated: one
    // show at a time per burst, the last state wins.
    struct BurstState {
        bool approved = false;
        int count = 0;
        QString who;
        QString certName;
    };
    struct Burst {
        bool showing = false;
        std::optional<BurstState> next;
    };
    QHash<QString, Burst> _bursts;
};

} // namespace halvex
