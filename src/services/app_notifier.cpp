/*
 * Turns request, automatic-answer and host events into desktop notifications through one
 * replaceable backend. The backend is made on first use, and an announcement made while ready() is
 * false runs init() first, then tries to show whatever init() gave. _byKey links a caller's key to
 * the id of its latest notification, so that retract() can close it and a burst can update it in
 * place. Errors from the backend end in the log, or in the false that notice() returns, not in
 * exceptions.
 */
#include "services/app_notifier.h"

#include "services/display_text.h"
#include "services/tray_service.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QUuid>

namespace halvex {

namespace {
// Shows messages through the tray icon that TrayService holds. It keeps no state of its own: each
// call looks at the tray again, so an icon that appears after a failed init() can be used by the
// next show(). Only the title and the body reach the balloon; id, silent and replaces have no
// effect here, and close() stays the base class's no-op.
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
        // The pointer is tested first, because the last test calls through it.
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
    // Allocated once and not deleted, so no destructor runs for it during static destruction at
    // exit.
    static AppNotifier* notifier = new AppNotifier();
    return *notifier;
}

// Ids in _byKey belong to the backend that showed them, so they are dropped with it, and ready()
// falls back to false until init() has run on the new one. A null backend is allowed: the next
// _backend() call then makes the system's.
void AppNotifier::setBackend(std::unique_ptr<NotificationBackend> backend)
{
    _impl = std::move(backend);
    _ready = false;
    _byKey.clear();
    if (_impl) {
        _impl->onClick = [] { TrayService::instance().onTrayEvent(TrayService::TrayEvent::MessageClicked); };
        // Gone from the desktop (dismissed, timed out or taken down): nothing to update or
        // retract any more.
        _impl->onClosed = [this](const QString& id, uint) {
            // The map runs from key to id, so finding an id means a walk over the values. If a
            // burst has moved on to a newer id, the close of the older one matches nothing and the
            // key stays.
            for (auto it = _byKey.begin(); it != _byKey.end();) {
                if (it.value() == id)
                    it = _byKey.erase(it);
                else
                    ++it;
            }
        };
    }
}

void AppNotifier::resetForTests()
{
    _impl.reset();
    _ready = false;
    _byKey.clear();
    _bursts.clear();
}

NotificationBackend& AppNotifier::_backend()
{
    // Going through setBackend() is what gives the system backend its onClick and onClosed
    // handlers.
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
    // Emitted after success and failure alike, since either may have altered ready().
    Q_EMIT changed();
}

QString AppNotifier::title(bool totp)
{
    return totp ? QStringLiteral("TOTP code requested") : QStringLiteral("Signature request");
}

QString AppNotifier::body(const QString& whoText, const QString& targetText, bool totp)
{
    // The host names itself and its target: each value is cleaned and isolated, so it
    // cannot reorder the sentence around it.
    const QString who = isolatedOutsideText(whoText);
    const QString target = isolatedOutsideText(targetText);
    if (totp)
        return who + QStringLiteral(" needs a one-time code for ") + target;
    // With who "PC1" and target "Tool" this gives "PC1 is requesting a signature for Tool. Open
    // Halvex to review."; a blank target leaves out " for Tool". The blank test reads the raw
    // text, not the isolated one.
    QString text = who + QStringLiteral(" is requesting a signature");
    if (!targetText.trimmed().isEmpty())
        text += QStringLiteral(" for ") + target;
    return text + QStringLiteral(". Open Halvex to review.");
}

QString AppNotifier::autoTitle(bool approved)
{
    return approved ? QStringLiteral("Signed automatically") : QStringLiteral("Denied automatically");
}

QString AppNotifier::autoBody(bool approved, int count, const QString& whoText, const QString& certText)
{
    const QString who = isolatedOutsideText(whoText);
    const QString certName = isolatedOutsideText(certText);
    // arg() runs on this literal alone. The outside names are joined with +, so a "%1" inside a
    // name stays plain text. A count of 1 gives "1 request", 3 gives "3 requests".
    const QString requests = count == 1 ? QStringLiteral("1 request") : QStringLiteral("%1 requests").arg(count);
    if (approved)
        return QStringLiteral("Signed ") + requests + QStringLiteral(" from ") + who + QStringLiteral(" with ") + certName
            + QStringLiteral(", as you approved the last one.");
    return QStringLiteral("Denied ") + requests + QStringLiteral(" from ") + who + QStringLiteral(" for ") + certName
        + QStringLiteral(", as you rejected the last one.");
}

QCoro::Task<void> AppNotifier::retract(QString key)
{
    // take() forgets the key before the close is awaited, so a second retract() for it finds an
    // empty id and returns.
    const QString id = _byKey.take(key);
    if (id.isEmpty())
        co_return;
    auto closing = _backend().close(id);
    co_await closing;
}

// Stores the newest state and lets a single _showBurst() loop per key deliver it. If counts 1, 2
// and 3 arrive while the show of 1 is pending, 3 overwrites 2 and the user sees 1, then 3.
QCoro::Task<void> AppNotifier::autoAnswered(QString key, bool approved, int count, QString who, QString certName)
{
    Burst& burst = _bursts[key];
    burst.next = BurstState{approved, count, who, certName};
    // A show under way takes the latest state when it is done.
    if (burst.showing)
        co_return;
    // The reference into _bursts is not used after this point: the loop may erase the entry, and
    // other keys may rehash the table while it is suspended.
    burst.showing = true;
    auto showing = _showBurst(key);
    co_await showing;
}

QCoro::Task<void> AppNotifier::_showBurst(QString key)
{
    if (!_ready)
        co_await init();
    for (;;) {
        // Looked up afresh in each round, because an iterator kept across a co_await could be
        // stale.
        auto it = _bursts.find(key);
        if (it == _bursts.end())
            co_return; // reset meanwhile
        if (!it->next) {
            // Erasing the entry also drops its showing flag, so the next autoAnswered() starts a
            // new loop. Nothing is awaited between the test and the erase, so no state can slip in
            // and be lost.
            _bursts.erase(it);
            co_return;
        }
        const BurstState state = *it->next;
        it->next.reset();
        DesktopNotification n;
        n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        n.title = autoTitle(state.approved);
        n.body = autoBody(state.approved, state.count, state.who, state.certName);
        // The first of a burst is heard; its updates are not.
        n.silent = state.count > 1;
        // Empty when the key has no notification, which makes this a new one. The id outlives the
        // loop, so a later answer under the same key still updates the notification until it is
        // closed.
        n.replaces = _byKey.value(key);
        auto shown = _backend().show(n);
        const std::optional<QString> error = co_await shown;
        if (error) {
            qCritical().noquote() << "[Notify] automatic answer toast failed: " + *error;
            // The failed state is not tried again; the loop goes on to a newer one if there is
            // one, and otherwise ends.
            continue;
        }
        // Recorded only after success, so that until then the key still names the notification
        // shown before.
        _byKey.insert(key, n.id);
        qDebug().noquote() << QStringLiteral("[Notify] automatic answer toast shown (%1)").arg(state.count);
    }
}

// Does not consult otherNoticesEnabled(): requests are announced whatever that switch says.
QCoro::Task<void> AppNotifier::signRequest(QString who, QString target, bool totp, QString key)
{
    if (!_ready)
        co_await init();
    DesktopNotification n;
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.title = title(totp);
    n.body = body(who, target, totp);
    n.silent = false;
    // Known before the show completes, so that a retract that comes first still finds it.
    if (!key.isEmpty())
        _byKey.insert(key, n.id);
    auto shown = _backend().show(n);
    const std::optional<QString> error = co_await shown;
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

// False means either that the switch is off or that the backend reported an error. Title and body
// go out as given, so text from a host has to be cleaned by the caller, as hostLinkedBody() does.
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

QString AppNotifier::hostLinkedBody(const QString& name, const QString& machine)
{
    // The names come from the host itself: shown as text, without characters that could
    // hide or reorder what the user reads, and isolated from the sentence around them.
    QString who = isolatedOutsideText(cleanOutsideText(name).trimmed());
    // Cleaned before it is trimmed and tested, so a machine name with nothing left after cleaning
    // adds no empty brackets. Name "PC" and machine "box7" give "PC (box7) can now send ...".
    const QString second = cleanOutsideText(machine).trimmed();
    if (!second.isEmpty())
        who += QStringLiteral(" (") + isolatedOutsideText(second) + QStringLiteral(")");
    return who + QStringLiteral(" can now send signing requests to your token. If you did not link it, remove it in "
                                "the Hosts tab.");
}

QCoro::Task<void> AppNotifier::hostLinked(QString name, QString machine)
{
    // A new host is one of the "other" notices the settings can turn off.
    if (!otherNoticesEnabled())
        co_return;
    if (!_ready)
        co_await init();
    DesktopNotification n;
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n.title = kHostLinkedTitle;
    n.body = hostLinkedBody(name, machine);
    // Heard, unlike notice(), although the same switch turns both off.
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
