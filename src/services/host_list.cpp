/*
 * Reads single hosts out of the back end's JSON and keeps the signed-in user's list of them
 * current. load() fetches the list, drops the answer if the account or _generation changed while
 * it waited, lets _noteNewHosts() compare it with the ids known before, then stores it and emits
 * changed(). attach() and detach() count the views and run the timer behind the silent loads.
 * _forget() clears what belongs to one account, for clear() and for a change of session.
 */
#include "services/host_list.h"

#include "services/auth_session.h"
#include "services/cert_registration.h"
#include "services/json_body.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

namespace halvex {

// ---- HostRecord ---------------------------------------------------------------------

QString HostRecord::hostId() const
{
    return jsonText(_json.value(QLatin1String("hostId"))).value_or(QString());
}

bool HostRecord::hasMachine() const
{
    return !jsonText(_json.value(QLatin1String("machine"))).value_or(QString()).trimmed().isEmpty();
}

QString HostRecord::machine() const
{
    // A blank machine name would leave the card without a name at all.
    return hasMachine() ? *jsonText(_json.value(QLatin1String("machine"))) : QStringLiteral("Host");
}

QString HostRecord::hostName() const
{
    return jsonText(_json.value(QLatin1String("hostName"))).value_or(QString());
}

bool HostRecord::hasHostName() const
{
    return !hostName().trimmed().isEmpty();
}

// Null entries are skipped and numbers become text: ["a", null, 7] gives "a" and "7". A value that
// is not an array gives an empty list.
static QStringList textList(const QJsonValue& value)
{
    QStringList out;
    if (!value.isArray())
        return out;
    for (const QJsonValue& v : value.toArray())
        if (auto t = jsonText(v))
            out << *t;
    return out;
}

QStringList HostRecord::certs() const
{
    return textList(_json.value(QLatin1String("certs")));
}

bool HostRecord::suspended() const
{
    // Only a JSON true counts; a missing key, the number 1 or the text "true" reads as false.
    return _json.value(QLatin1String("suspended")).toBool(false);
}

bool HostRecord::blockLocalApps() const
{
    return _json.value(QLatin1String("blockLocalApps")).toBool(false);
}

QStringList HostRecord::blockedSites() const
{
    return textList(_json.value(QLatin1String("blockedSites")));
}

QString HostRecord::displayName() const
{
    // Host name "pc-7" on machine "PC-7" shows "PC-7" here and nothing in secondaryName(); both
    // need the same test, or one name could appear twice.
    if (hasHostName() && hostName().compare(machine(), Qt::CaseInsensitive) != 0)
        return titleCaseName(hostName());
    return machine();
}

QString HostRecord::secondaryName() const
{
    if (hasHostName() && hostName().compare(machine(), Qt::CaseInsensitive) != 0)
        return machine();
    return QString();
}

// ---- HostList -----------------------------------------------------------------------

HostList& HostList::instance()
{
    static HostList* list = new HostList();
    return *list;
}

HostList::HostList()
{
    // Another account's hosts are never compared with this one's.
    connect(&AuthSession::instance(), &AuthSession::changed, this, &HostList::_onSession);
}

void HostList::_onSession()
{
    // _sessionUser is set by the first load that succeeds, so before that this does nothing; a
    // signal for the same account leaves the list alone.
    const auto user = AuthSession::instance().isLoggedIn() ? AuthSession::instance().userId() : std::nullopt;
    if (_sessionUser && user != _sessionUser) {
        _forget();
        Q_EMIT changed();
    }
}

void HostList::_forget()
{
    // The timer and the view count stay, so attached views go on reloading for the next account.
    // Nothing is emitted here; the callers do that afterwards.
    _hosts.clear();
    _etag.clear();
    _known.reset();
    _new.clear();
    _loading = false;
    _sessionUser.reset();
    ++_generation; // answers of loads started before are dropped
}

void HostList::attach()
{
    ++_views;
    if (_timer)
        return;
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, [this] { QCoro::connect(load(true), this, [](bool) {}); });
    _timer->start(_timings.reload);
}

void HostList::detach()
{
    if (_views > 0 && --_views == 0)
        clear();
}

void HostList::clear()
{
    if (_timer) {
        _timer->stop();
        // Deleted later, from the event loop, so that clear() can run inside the timer's own
        // timeout.
        _timer->deleteLater();
        _timer = nullptr;
    }
    _views = 0;
    _forget();
    Q_EMIT changed();
}

void HostList::markSeen(const QString& hostId)
{
    if (_new.remove(hostId))
        Q_EMIT changed();
}

void HostList::noteSuspended(const QString& hostId)
{
    for (HostRecord& host : _hosts) {
        if (host.hostId() != hostId || host.suspended())
            continue;
        QJsonObject json = host.json();
        json.insert(QStringLiteral("suspended"), true);
        host = HostRecord(std::move(json));
        // The list held is no longer the one the back end tagged.
        _etag.clear();
        // A slot may change _hosts, so nothing after this may use the reference into it.
        Q_EMIT changed();
        return;
    }
}

std::optional<QList<HostRecord>> HostList::parse(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject answer = doc.object();
    if (answer.value(QLatin1String("ok")) != QJsonValue(true) || !answer.value(QLatin1String("hosts")).isArray())
        return std::nullopt;
    QList<HostRecord> hosts;
    for (const QJsonValue& v : answer.value(QLatin1String("hosts")).toArray())
        if (v.isObject())
            hosts << HostRecord(v.toObject());
    return hosts;
}

QCoro::Task<bool> HostList::load(bool silent)
{
    auto& session = AuthSession::instance();
    if (!silent) {
        _loading = true;
        Q_EMIT changed();
    }
    const quint64 generation = _generation;
    const std::optional<qint64> user = session.isLoggedIn() ? session.userId() : std::nullopt;

    std::optional<QList<HostRecord>> loaded;
    QByteArray etag;
    if (user) {
        // With a list of this account held, the fetch is conditional: a 304 (no body)
        // says the list held is still the back end's.
        const QByteArray held = _sessionUser == user ? _etag : QByteArray();
        const QList<HostRecord> heldList = _hosts;
        const QString path = QStringLiteral("/ws/hosts");
        auto call = session.get(path, held);
        const HttpResponse response = co_await call;
        // A 304 counts only when a tag was sent; heldList is the list held when that tag was read,
        // even if _hosts was replaced during the wait.
        if (response.completed && response.status == 304 && !held.isEmpty()) {
            loaded = heldList;
            etag = held;
        } else if (response.completed) {
            loaded = parse(response.body);
            etag = response.etag;
        }
    }
    // Signed out, or another account signed in, while the answer was on its way.
    const std::optional<qint64> userNow = session.isLoggedIn() ? session.userId() : std::nullopt;
    // The account is compared as well because _onSession() does not raise _generation while
    // _sessionUser is unset.
    if (generation != _generation || userNow != user)
        co_return false;

    if (loaded) {
        // With _known unset, the first list of an account reports no host as new.
        if (_sessionUser != user) {
            _known.reset();
            _new.clear();
            _sessionUser = user;
        }
        _noteNewHosts(*loaded);
    }
    if (!silent || loaded) {
        _hosts = loaded.value_or(QList<HostRecord>());
        // A list emptied by a failure loses its tag, or a later 304 would confirm the empty list.
        _etag = loaded ? etag : QByteArray();
        if (!silent)
            _loading = false;
        Q_EMIT changed();
    }
    co_return loaded.has_value();
}

void HostList::_noteNewHosts(const QList<HostRecord>& hosts)
{
    QSet<QString> ids;
    for (const HostRecord& h : hosts)
        ids.insert(h.hostId());
    QList<HostRecord> appeared;
    // With ids 1 and 2 known, an answer with 2 and 3 reports 3; host 1 leaves _known and would be
    // reported if it came back.
    if (_known) {
        for (const HostRecord& h : hosts)
            if (!h.hostId().isEmpty() && !_known->contains(h.hostId()) && !_new.contains(h.hostId()))
                appeared << h;
    }
    _known = ids;
    // A removed host loses its mark.
    _new.intersect(ids);
    for (const HostRecord& h : appeared) {
        // Marked before the notifier runs, so isNew() is already true there, while hosts() still
        // gives the previous list.
        _new.insert(h.hostId());
        if (_notifier)
            _notifier(h);
    }
}

} // namespace halvex
