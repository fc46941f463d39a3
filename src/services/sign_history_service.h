#pragma once

#include "services/display_text.h" // websiteHost
#include "services/json_body.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QTimer;

namespace halvex {

// One entry of the signing history, as the back end keeps it.
class SignRecord {
public:
    static SignRecord fromJson(const QJsonObject& json);

    QString sessionId, status, mode, cert, host, hostProfile, hostUser, hostEmail, app, website,
        algorithm, docHash, ip, mac, error;
    std::optional<QDateTime> time;
    std::optional<QDateTime> requestTime;
    std::optional<QVariantMap> hostLocation;

    bool isApproved() const;
    // The website's host (with its port) without scheme or path; else the app; else "Local".
    QString target() const;
};


// Parses an ISO-8601 date-time text as the back end writes it; none when it is not one.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// The user's signing history and counts, kept fresh while the user is signed in, and
// the reporting of every outcome the application produces.
class SignHistoryService : public QObject {
    Q_OBJECT
public:
    static SignHistoryService& instance();

    int total() const { return _total; }
    int approved() const { return _approved; }
    int denied() const { return _denied; }
    int timeout() const { return _timeout; }
    const QList<SignRecord>& records() const { return _records; }
    bool loading() const { return _loading; }
    bool loaded() const { return _loaded; }
    bool isRunning() const { return _refreshTimer != nullptr; }

    // Refreshes now and, unless already running, every 25 seconds while a view that shows
    // the history is on screen (see setViewed); with none on screen the history is
    // fetched only after the application's own outcomes and when such a view appears.
    void start();
    // A view that shows the history appeared on screen (`shown`) or left it. The first
    // one to appear brings a refresh at once; a destroyed view counts as gone.
    void setViewed(QObject* view, bool shown);
    bool isViewed() const { return !_viewers.isEmpty(); }
    bool isRefreshing() const;
    void stop();
    // Stops, forgets the history and counts, notifies.
    void clear();
    QCoro::Task<void> refresh();
    // Reports one outcome: shown at once, posted to the back end, refreshed 2 s later.
    QCoro::Task<void> recordSign(JsonBody record);

    // "approved", "denied", "timeout" (every failed outcome) or "other".
    static QString categoryOf(const QString& status);

    struct Timings {
        std::chrono::milliseconds refresh{25000};
        std::chrono::milliseconds afterRecord{2000};
        // Refresh periodically only while a history view is on screen.
        bool onlyWhileViewed = true;
    };
    void setTimings(const Timings& t) { _timings = t; }

Q_SIGNALS:
    void changed();

private:
    SignHistoryService() = default;
    QCoro::Task<void> _loadHistory();
    QCoro::Task<void> _loadCounts();
    void _recountFromRecords();

    // The categories of a list of records, counted once per load (on the worker that
    // decodes them) rather than on the event loop after every refresh.
    struct RecordCounts {
        int approved = 0;
        int denied = 0;
        int timeout = 0;
    };
    static RecordCounts _countRecords(const QList<SignRecord>& records);
    struct DecodedHistory {
        QList<SignRecord> records;
        RecordCounts counts;
    };
    static std::optional<DecodedHistory> _decodeHistory(const QByteArray& body);
    bool _hasSession() const;
    void _updateTimer();

    int _total = 0;
    int _approved = 0;
    int _denied = 0;
    int _timeout = 0;
    QList<SignRecord> _records;
    // The counts of _records while they are known (cleared when the list changes).
    std::optional<RecordCounts> _recordCounts;
    bool _loading = false;
    bool _loaded = false;
    QTimer* _refreshTimer = nullptr;
    Timings _timings;
    QSet<QObject*> _viewers;
    QByteArray _etag; // of the list held, for a conditional fetch
};

} // namespace halvex
