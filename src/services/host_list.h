#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace halvex {

// One linked host as the back end lists it: the decoded JSON object, read with the
// value each missing key stands for.
class HostRecord {
public:
    HostRecord() = default;
    explicit HostRecord(QJsonObject json)
        : _json(std::move(json))
    {
    }

    const QJsonObject& json() const { return _json; }

    // "hostId" as text (the back end may send a number); "" when missing.
    QString hostId() const;
    // "machine"; "Host" when missing or blank.
    QString machine() const;
    // "hostName"; "" when missing.
    QString hostName() const;
    bool hasHostName() const;
    bool hasMachine() const;
    // Each entry of "certs" as text.
    QStringList certs() const;
    bool suspended() const;
    bool blockLocalApps() const;
    // Each entry of "blockedSites" as text, as the back end stores it.
    QStringList blockedSites() const;

    // The host name in title case when it is set and is not the machine name under
    // another case; the machine name otherwise.
    QString displayName() const;
    // The machine name shown beside a distinct host name; empty otherwise.
    QString secondaryName() const;

private:
    QJsonObject _json;
};

// The user's linked hosts, reloaded from the back end while a view shows them and every
// 20 seconds in the background, also while the window is hidden in the tray. A reload
// that finds a host the previous list of this session did not have reports it (a host
// the user did not link is the first sign of a stolen link code) and marks it new until
// the user opens it.
class HostList : public QObject {
    Q_OBJECT
public:
    static HostList& instance();

    const QList<HostRecord>& hosts() const { return _hosts; }
    // A visible load is under way.
    bool loading() const { return _loading; }
    // The host appeared in this session after the first list and was not opened since.
    bool isNew(const QString& hostId) const { return _new.contains(hostId); }
    void markSeen(const QString& hostId);
    // The back end has suspended the host: its record says so at once, without waiting
    // for the next reload.
    void noteSuspended(const QString& hostId);

    // A view that shows the list attaches while it exists; the periodic silent reload
    // runs while at least one is attached, whether it is on screen or not. When the last
    // one detaches the list is forgotten.
    void attach();
    void detach();
    bool isRunning() const { return _timer != nullptr; }

    // Reloads the list. A visible load (not silent) shows its progress and, when it
    // fails, leaves the list empty; a silent one that fails changes nothing. Gives
    // whether the back end answered with a list. The last load to finish wins.
    QCoro::Task<bool> load(bool silent = false);
    // Stops the reload and forgets the list, the marks and the loads under way.
    void clear();

    // Called for every host that appears in a reload after the first list of a session.
    using NewHostNotifier = std::function<void(const HostRecord& host)>;
    void setNewHostNotifier(NewHostNotifier notifier) { _notifier = std::move(notifier); }

    struct Timings {
        std::chrono::milliseconds reload{20000};
    };
    void setTimings(const Timings& timings) { _timings = timings; }
    const Timings& timings() const { return _timings; }

    // Decodes the body of "/ws/hosts": every object of "hosts", in order; none unless
    // the answer is an object with "ok" true and a "hosts" list.
    static std::optional<QList<HostRecord>> parse(const QByteArray& body);

Q_SIGNALS:
    void changed();

private:
    HostList();
    void _onSession();
    void _forget();
    void _noteNewHosts(const QList<HostRecord>& hosts);

    QList<HostRecord> _hosts;
    QByteArray _etag; // of _hosts, for a conditional reload
    bool _loading = false;
    QTimer* _timer = nullptr;
    int _views = 0;
    // Ids of the last list loaded in this session; none before the first.
    std::optional<QSet<QString>> _known;
    QSet<QString> _new;
    std::optional<qint64> _sessionUser;
    quint64 _generation = 0;
    Timings _timings;
    NewHostNotifier _notifier;
};

} // namespace halvex
