/*
 * Keeps the signed-in user's sign history and its counts in memory and in step with the back end.
 * refresh() fetches counts and history side by side, then lets the counts of the records held
 * replace the fetched ones. Decoding runs on a worker through static functions that touch no
 * member; the result is swapped in after the await. start() creates the timer that repeats
 * refresh(), and setViewed() pauses or resumes it when refreshing is tied to visible views.
 * recordSign() shows a new record at once, then posts it and schedules a refresh. Listeners follow
 * all this through changed().
 */
#include "services/sign_history_service.h"

#include "services/auth_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <QHash>

#include <algorithm>
#include <utility>

namespace halvex {

namespace {

// A field that yields no text becomes an empty string, so a record never tells a missing field
// from an empty one.
QString text(const QJsonObject& o, QLatin1String key)
{
    return jsonText(o.value(key)).value_or(QString());
}

std::optional<QDateTime> dateOf(const QJsonObject& o, QLatin1String key)
{
    // Only strings are read as dates; a number, such as an epoch value, gives none.
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return parseIsoDateTime(v.toString());
}

// Starts both calls before waiting for either.
template <typename A, typename B>
QCoro::Task<void> both(A a, B b)
{
    // QCoro tasks run as soon as they are created, so both requests are already under way when the
    // arguments arrive here. Awaiting them one after the other only collects them, and the total
    // wait is that of the slower one.
    co_await std::move(a);
    co_await std::move(b);
}

} // namespace

namespace {

// Reads `count` decimal digits at `pos`; -1 when they are not all digits.
int digits(const QString& t, qsizetype pos, int count)
{
    // The bounds check lets callers ask for digits past the end of the text and get -1 instead of
    // reading out of range.
    if (pos + count > t.size())
        return -1;
    int v = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = t.at(pos + i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// The common form "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][Z|±HH[:]MM]" without the cost of
// Qt's general parser (a history holds many thousands of these).
std::optional<QDateTime> parseCommonIso(const QString& t)
{
    // The length test has to come first: it makes the fixed positions up to 15 valid for at(). A
    // refusal here is not final, as parseIsoDateTime() then tries Qt's reader.
    if (t.size() < 16 || t.at(4) != u'-' || t.at(7) != u'-' || (t.at(10) != u'T' && t.at(10) != u' ') || t.at(13) != u':')
        return std::nullopt;
    const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2), mi = digits(t, 14, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0)
        return std::nullopt;
    // `pos` is the first character not yet consumed. For "2024-05-06T07:08:09.25+0530" it goes
    // from 16 to 19 after the seconds and to 22 after the fraction, where the offset starts.
    qsizetype pos = 16;
    int sec = 0, ms = 0;
    if (pos < t.size() && t.at(pos) == u':') {
        sec = digits(t, pos + 1, 2);
        if (sec < 0)
            return std::nullopt;
        pos += 3;
        if (pos < t.size() && (t.at(pos) == u'.' || t.at(pos) == u',')) {
            ++pos;
            // The first three digits give the milliseconds: ".25" adds 2*100 and 5*10, which is
            // 250. Further digits are consumed but ignored, so ".123456" gives 123, cut off and
            // not rounded.
            int scale = 100, count = 0;
            while (pos < t.size() && t.at(pos).isDigit()) {
                if (count < 3)
                    ms += (t.at(pos).unicode() - u'0') * scale;
                scale /= 10;
                ++count;
                ++pos;
            }
            if (count == 0)
                return std::nullopt;
        }
    }
    const QDate date(y, mo, d);
    const QTime time(h, mi, sec, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // A text without a zone is taken as local time.
    if (pos == t.size())
        return QDateTime(date, time, Qt::LocalTime);
    if (t.at(pos) == u'Z' && pos + 1 == t.size())
        return QDateTime(date, time, Qt::UTC);
    if (t.at(pos) == u'+' || t.at(pos) == u'-') {
        const int sign = t.at(pos) == u'+' ? 1 : -1;
        const int oh = digits(t, pos + 1, 2);
        qsizetype mpos = pos + 3;
        if (mpos < t.size() && t.at(mpos) == u':')
            ++mpos;
        // The minutes may be left out: "+05" ends at `mpos` and gives 0. For "+0530" the offset is
        // 5*3600 + 30*60 = 19800 seconds. The check below also refuses text left over after the
        // minutes.
        const int om = mpos == t.size() ? 0 : digits(t, mpos, 2);
        if (oh < 0 || om < 0 || (mpos != t.size() && mpos + 2 != t.size()))
            return std::nullopt;
        return QDateTime(date, time, Qt::OffsetFromUTC, sign * (oh * 3600 + om * 60));
    }
    return std::nullopt;
}

} // namespace

std::optional<QDateTime> parseIsoDateTime(const QString& raw)
{
    QString t = raw.trimmed();
    // Ten characters are the length of a bare "YYYY-MM-DD"; anything shorter cannot hold a full
    // date.
    if (t.size() < 10)
        return std::nullopt;
    if (auto fast = parseCommonIso(t))
        return fast;
    // Anything else Qt's ISO reader accepts (such as a date alone).
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        return std::nullopt;
    return dt;
}

namespace {

// The location of a record, given as an object or as the JSON text of one; `cache`
// (optional) keeps the maps of texts already parsed, as a host's records repeat its
// location.
std::optional<QVariantMap> locationOf(const QJsonObject& o, QHash<QString, std::optional<QVariantMap>>* cache)
{
    const QJsonValue loc = o.value(QLatin1String("hostLocation"));
    if (loc.isObject())
        return loc.toObject().toVariantMap();
    if (!loc.isString())
        return std::nullopt;
    const QString text = loc.toString();
    if (cache) {
        const auto it = cache->constFind(text);
        // A hit may itself be an empty optional: texts that failed to parse are remembered too, so
        // a bad one that repeats is parsed only once.
        if (it != cache->constEnd())
            return *it;
    }
    std::optional<QVariantMap> map;
    if (!text.trimmed().isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        if (doc.isObject())
            map = doc.object().toVariantMap();
    }
    // The bound keeps a history of all different locations from growing the cache without end.
    // Once it is full, known texts are still found and new ones are parsed each time.
    if (cache && cache->size() < 4096)
        cache->insert(text, map);
    return map;
}

// Shared by SignRecord::fromJson(), which passes no cache for its single record, and by
// _decodeHistory(), which passes one for the whole list.
SignRecord recordFromJson(const QJsonObject& o, QHash<QString, std::optional<QVariantMap>>* locationCache)
{
    SignRecord r;
    r.sessionId = text(o, QLatin1String("sessionId"));
    r.status = text(o, QLatin1String("status"));
    r.mode = text(o, QLatin1String("mode"));
    r.cert = text(o, QLatin1String("cert"));
    r.host = text(o, QLatin1String("host"));
    r.hostProfile = text(o, QLatin1String("hostProfile"));
    r.hostUser = text(o, QLatin1String("hostUser"));
    r.hostEmail = text(o, QLatin1String("hostEmail"));
    r.app = text(o, QLatin1String("app"));
    r.website = text(o, QLatin1String("website"));
    r.algorithm = text(o, QLatin1String("algorithm"));
    r.docHash = text(o, QLatin1String("docHash"));
    r.ip = text(o, QLatin1String("ip"));
    r.mac = text(o, QLatin1String("mac"));
    r.error = text(o, QLatin1String("error"));
    r.time = dateOf(o, QLatin1String("time"));
    r.requestTime = dateOf(o, QLatin1String("requestTime"));
    r.hostLocation = locationOf(o, locationCache);
    return r;
}

} // namespace

SignRecord SignRecord::fromJson(const QJsonObject& o)
{
    return recordFromJson(o, nullptr);
}

// An exact match apart from case, narrower than categoryOf(): a status "completed" falls in the
// category "approved" but is not approved here.
bool SignRecord::isApproved() const
{
    return status.toLower() == QLatin1String("approved");
}

// The website wins over the app when a record names both; with neither, the request counts as
// local.
QString SignRecord::target() const
{
    if (!website.isEmpty())
        return websiteHost(website);
    if (!app.isEmpty())
        return app;
    return QStringLiteral("Local");
}

QString SignHistoryService::categoryOf(const QString& status)
{
    // Matched as substrings from top to bottom, and the first hit decides, so the order is part of
    // the rule: "Rejected: timed out" gives "timeout" because that needle comes before "reject".
    // Failures and errors are counted as "timeout" as well.
    static const std::pair<const char*, const char*> rules[] = {
        {"approv", "approved"}, {"complete", "approved"}, {"success", "approved"},
        {"timeout", "timeout"}, {"timed out", "timeout"}, {"expire", "timeout"},
        {"reject", "denied"},   {"den", "denied"},        {"fail", "timeout"},
        {"error", "timeout"},
    };
    const QString s = status.toLower();
    for (const auto& [needle, category] : rules)
        if (s.contains(QLatin1String(needle)))
            return QLatin1String(category);
    return QStringLiteral("other");
}

SignHistoryService& SignHistoryService::instance()
{
    // Allocated once and never deleted, so no destructor runs during static teardown at exit.
    static SignHistoryService* service = new SignHistoryService();
    return *service;
}

bool SignHistoryService::_hasSession() const
{
    const auto& s = AuthSession::instance();
    return s.token().has_value() && s.userId().has_value();
}

void SignHistoryService::start()
{
    // The task object is dropped on purpose: a QCoro coroutine runs on without it. Calling start()
    // again fetches again but keeps the existing timer.
    auto t = refresh();
    Q_UNUSED(t);
    if (!_refreshTimer) {
        _refreshTimer = new QTimer(this);
        connect(_refreshTimer, &QTimer::timeout, this, [this] {
            auto r = refresh();
            Q_UNUSED(r);
        });
    }
    _updateTimer();
}

// Tells whether the periodic timer is running, not whether a request is under way.
bool SignHistoryService::isRefreshing() const
{
    return _refreshTimer && _refreshTimer->isActive();
}

void SignHistoryService::_updateTimer()
{
    if (!_refreshTimer)
        return;
    const bool wanted = !_timings.onlyWhileViewed || !_viewers.isEmpty();
    // A running timer is left alone, as starting it again would restart its interval and repeated
    // view changes could keep putting off the next refresh.
    if (wanted && !_refreshTimer->isActive())
        _refreshTimer->start(_timings.refresh);
    else if (!wanted)
        _refreshTimer->stop();
}

void SignHistoryService::setViewed(QObject* view, bool shown)
{
    if (!view)
        return;
    if (shown) {
        // A view counts once however often it reports itself shown, which also keeps it to a
        // single `destroyed` connection.
        if (_viewers.contains(view))
            return;
        const bool first = _viewers.isEmpty();
        _viewers.insert(view);
        // A view deleted while shown removes itself, so no dangling pointer stays in the set and
        // keeps the timer running.
        connect(view, &QObject::destroyed, this, [this, view] { setViewed(view, false); });
        // A view appeared after a quiet spell: what it shows is fetched now.
        if (first && _refreshTimer && _timings.onlyWhileViewed) {
            auto r = refresh();
            Q_UNUSED(r);
        }
    } else {
        if (!_viewers.remove(view))
            return;
        // Without this, each hide and show of the same view would add another connection.
        disconnect(view, &QObject::destroyed, this, nullptr);
    }
    _updateTimer();
}

void SignHistoryService::stop()
{
    if (_refreshTimer) {
        _refreshTimer->stop();
        // Deferred deletion keeps the timer valid if stop() is reached from its own timeout
        // signal. The null pointer makes isRefreshing() false and lets a later start() create a
        // new timer.
        _refreshTimer->deleteLater();
        _refreshTimer = nullptr;
    }
}

// The set of viewers is kept, so a later start() resumes the timer at once for views still shown.
void SignHistoryService::clear()
{
    stop();
    _records.clear();
    _recordCounts.reset();
    _total = _approved = _denied = _timeout = 0;
    _loading = false;
    _loaded = false;
    // The tag must go together with the records: sent without the list it belongs to, it could
    // bring a 304 and leave the history empty.
    _etag.clear();
    Q_EMIT changed();
}

QCoro::Task<void> SignHistoryService::refresh()
{
    if (!_hasSession())
        co_return;
    // Only the first load is announced as loading; later refreshes leave the old data on display
    // until the new arrives.
    if (!_loaded) {
        _loading = true;
        Q_EMIT changed();
    }
    co_await both(_loadCounts(), _loadHistory());
    // Has to follow both calls, so that the counts of the records held win over the back end's
    // whichever answer came last.
    _recountFromRecords();
    _loading = false;
    _loaded = true;
    Q_EMIT changed();
}

// GET of `endpoint` for the signed-in user, decoded; none when the call failed or the
// answer is not a JSON object.
static QCoro::Task<std::optional<QJsonObject>> getObject(QString endpoint)
{
    const QString path = endpoint + QStringLiteral("?userId=") + QString::number(AuthSession::instance().userId().value_or(0));
    const HttpResponse r = co_await AuthSession::instance().get(path);
    // The HTTP status is not looked at here: an error answer with a JSON object as body is
    // returned like any other, and the caller judges its content.
    if (!r.completed)
        co_return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (!doc.isObject())
        co_return std::nullopt;
    co_return doc.object();
}

// Decodes a history answer into records, newest first, and counts them; none when the
// answer holds no list. Run on a worker: a long history takes a while to parse and sort.
std::optional<SignHistoryService::DecodedHistory> SignHistoryService::_decodeHistory(const QByteArray& body)
{
    QJsonArray items;
    {
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (!doc.isObject())
            return std::nullopt;
        const QJsonObject o = doc.object();
        // The list may be under any of three keys. The first that is present and not null is
        // taken, and if it is no array the whole answer is refused without trying the next.
        QJsonValue list = o.value(QLatin1String("items"));
        if (list.isUndefined() || list.isNull())
            list = o.value(QLatin1String("history"));
        if (list.isUndefined() || list.isNull())
            list = o.value(QLatin1String("records"));
        if (!list.isArray())
            return std::nullopt;
        items = list.toArray();
    }

    QList<SignRecord> records;
    records.reserve(items.size());
    // Local to this call, so decodings running at the same time on different workers share
    // nothing.
    QHash<QString, std::optional<QVariantMap>> locations;
    for (const QJsonValue& item : std::as_const(items))
        if (item.isObject())
            records.append(recordFromJson(item.toObject(), &locations));
    items = QJsonArray();
    // Newest first; a record without a time counts as the year 0 and goes last. The
    // instants are worked out once, not at every comparison.
    static const qint64 yearZero = QDateTime(QDate(0, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // Sorts small pairs of instant and index in place of whole records. Instants 100, 300 and none
    // give the indexes 1, 0, 2; the stable sort keeps records of the same instant in the order of
    // the answer.
    QList<std::pair<qint64, qsizetype>> order;
    order.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i)
        order.append({records[i].time ? records[i].time->toMSecsSinceEpoch() : yearZero, i});
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    DecodedHistory out;
    out.records.reserve(records.size());
    // Each index occurs exactly once in `order`, so no record is moved from twice.
    for (const auto& [instant, i] : order)
        out.records.append(std::move(records[i]));
    out.counts = _countRecords(out.records);
    return out;
}

QCoro::Task<void> SignHistoryService::_loadHistory()
{
    const QString path = QStringLiteral("/ws/sign-history?userId=")
        + QString::number(AuthSession::instance().userId().value_or(0));
    // Conditional: when nothing changed since the list held was fetched, the back end
    // answers 304 with no body and the list stays as it is.
    const QByteArray held = _records.isEmpty() && !_loaded ? QByteArray() : _etag;
    const HttpResponse r = co_await AuthSession::instance().get(path, held);
    if (!r.completed || r.status == 304)
        co_return;
    // The service may be destroyed while the worker decodes, so `self` is checked before any
    // member is touched again. The worker has its own copy of the body.
    QPointer<SignHistoryService> self(this);
    QFuture<std::optional<DecodedHistory>> decoding = QtConcurrent::run(&SignHistoryService::_decodeHistory, r.body);
    auto decoded = co_await decoding;
    // An answer that cannot be decoded changes nothing: the old records, counts and tag stay
    // together.
    if (!self || !decoded)
        co_return;
    // The list being replaced is freed on a worker: a long one takes a while.
    QList<SignRecord> old = std::exchange(_records, std::move(decoded->records));
    _recordCounts = decoded->counts;
    _etag = r.etag;
    if (old.size() > 1000)
        (void)QtConcurrent::run([dropped = std::move(old)]() mutable { dropped = QList<SignRecord>(); });
}

QCoro::Task<void> SignHistoryService::_loadCounts()
{
    const QString endpoint = QStringLiteral("/ws/sign-stats");
    const auto answer = co_await getObject(endpoint);
    if (!answer)
        co_return;
    const QJsonObject& o = *answer;
    const QJsonValue ok = o.value(QLatin1String("ok"));
    // Only a JSON `true` is accepted; otherwise the counts held stay as they are.
    if (!ok.isBool() || !ok.toBool())
        co_return;
    int* const targets[] = {&_total, &_approved, &_denied, &_timeout};
    const char* const keys[] = {"total", "approved", "denied", "timeout"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue v = o.value(QLatin1String(keys[i]));
        // A missing count keeps its old value and the rest are still read. With total 12 and
        // approved "x", the total becomes 12 and the loop ends, leaving the other three unchanged.
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isDouble())
            break; // a count that is not a number ends the update
        *targets[i] = static_cast<int>(v.toDouble());
    }
}

// Records of the category "other" are in none of the three counts, so these can add up to less
// than the total.
SignHistoryService::RecordCounts SignHistoryService::_countRecords(const QList<SignRecord>& records)
{
    RecordCounts counts;
    for (const SignRecord& r : records) {
        const QString c = categoryOf(r.status);
        if (c == QLatin1String("approved"))
            ++counts.approved;
        else if (c == QLatin1String("denied"))
            ++counts.denied;
        else if (c == QLatin1String("timeout"))
            ++counts.timeout;
    }
    return counts;
}

void SignHistoryService::_recountFromRecords()
{
    // With no records held, the counts from the back end are left standing.
    if (_records.isEmpty())
        return;
    // Counted only when no tally is at hand: _loadHistory() brings one along and recordSign()
    // keeps it up to date, so a long list is not walked at every refresh.
    if (!_recordCounts)
        _recordCounts = _countRecords(_records);
    _total = static_cast<int>(_records.size());
    _approved = _recordCounts->approved;
    _denied = _recordCounts->denied;
    _timeout = _recordCounts->timeout;
}

QCoro::Task<void> SignHistoryService::recordSign(JsonBody record)
{
    if (!_hasSession())
        co_return;
    QJsonObject asObject;
    for (const auto& [key, value] : record.members())
        asObject.insert(key, value);
    const SignRecord added = SignRecord::fromJson(asObject);
    // Put in front because the list is kept newest first.
    _records.prepend(added);
    // Without a tally there is nothing to adjust: _recountFromRecords() then counts the whole
    // list, new record included. Either way it is counted once.
    if (_recordCounts) {
        const QString c = categoryOf(added.status);
        _recordCounts->approved += c == QLatin1String("approved") ? 1 : 0;
        _recordCounts->denied += c == QLatin1String("denied") ? 1 : 0;
        _recordCounts->timeout += c == QLatin1String("timeout") ? 1 : 0;
    }
    _recountFromRecords();
    // Listeners see the record before the requests below are sent, so the display does not wait
    // for the network.
    Q_EMIT changed();

    auto& session = AuthSession::instance();
    JsonBody history{{QStringLiteral("userId"), static_cast<qint64>(session.userId().value_or(0))}};
    for (const auto& [key, value] : record.members())
        history.add(key, value);
    co_await session.post(QStringLiteral("/ws/sign-history"), history);

    // Built only after the first post has ended, so it carries the counts held at that moment.
    const JsonBody stats{{QStringLiteral("userId"), static_cast<qint64>(session.userId().value_or(0))},
                         {QStringLiteral("total"), _total},
                         {QStringLiteral("approved"), _approved},
                         {QStringLiteral("denied"), _denied},
                         {QStringLiteral("timeout"), _timeout}};
    co_await session.post(QStringLiteral("/ws/sign-stats"), stats);

    // The refresh replaces the record added here with the back end's own list. With `this` as
    // context, the call is dropped if the service is gone by then.
    QTimer::singleShot(_timings.afterRecord, this, [this] {
        auto t = refresh();
        Q_UNUSED(t);
    });
}

} // namespace halvex
