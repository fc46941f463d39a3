/*
 * Selects sign records by status, date window and search text, in two ways that share
 * dateWindowOf. filterRecords walks the records and returns copies. ActivityIndex packs six fields
 * of each record into one lower-case text, beside lists of categories and times, and returns
 * positions; these refer to the list it was built from, so a changed list needs a new index.
 * filter answers a whole query, while refine narrows given positions by search text alone.
 */
#include "services/activity_query.h"

#include <QHash>
#include <QStringList>
#include <QStringMatcher>

#include <algorithm>

#include <limits>

namespace halvex {

namespace {

// One letter per category lets the index compare a character instead of a string. The letters must
// agree with statusCode; 'o' is never asked for, so such records show only under "all".
char categoryCode(const QString& status)
{
    const QString c = SignHistoryService::categoryOf(status);
    if (c == QLatin1String("approved"))
        return 'a';
    if (c == QLatin1String("denied"))
        return 'd';
    if (c == QLatin1String("timeout"))
        return 't';
    return 'o';
}

} // namespace

QString ActivityQuery::summary() const
{
    QStringList parts;
    if (date == QLatin1String("today"))
        parts << QStringLiteral("Today");
    else if (date == QLatin1String("yesterday"))
        parts << QStringLiteral("Yesterday");
    else if (date == QLatin1String("7d"))
        parts << QStringLiteral("Last 7 days");
    else if (date == QLatin1String("30d"))
        parts << QStringLiteral("Last 30 days");
    else if (date == QLatin1String("custom") && customRange)
        parts << customRange->first.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" to ")
                + customRange->second.toString(QStringLiteral("yyyy-MM-dd"));
    // A date value not listed above, or "custom" without a range, adds no part. The result reads
    // like "Today · status: denied".
    if (status != QLatin1String("all"))
        parts << QStringLiteral("status: ") + status;
    const QString trimmed = search.trimmed();
    if (!trimmed.isEmpty())
        parts << QStringLiteral("search: \"") + trimmed + QLatin1Char('"');
    return parts.isEmpty() ? QStringLiteral("All records") : parts.join(QStringLiteral(" · "));
}

DateWindow dateWindowOf(const ActivityQuery& query, const QDateTime& now)
{
    DateWindow w;
    const QString& d = query.date;
    if (d == QLatin1String("all"))
        return w;
    // From here on a record needs a time: even a window with neither bound set leaves out records
    // without one.
    w.all = false;
    const QDate today = now.toLocalTime().date();
    if (d == QLatin1String("today")) {
        w.from = today.startOfDay();
    } else if (d == QLatin1String("yesterday")) {
        w.from = today.addDays(-1).startOfDay();
        w.until = today.startOfDay();
    } else if (d == QLatin1String("7d")) {
        // Today is one of the seven days: on 10 March, six days back gives 4 March.
        w.from = today.addDays(-6).startOfDay();
    } else if (d == QLatin1String("30d")) {
        w.from = today.addDays(-29).startOfDay();
    } else if (d == QLatin1String("custom")) {
        if (query.customRange) {
            w.from = query.customRange->first.startOfDay();
            // The bound is exclusive, so it is the start of the day after the last one: 1 to 3
            // March ends at 4 March 00:00.
            w.until = query.customRange->second.addDays(1).startOfDay();
        }
    }
    return w;
}

bool matchesStatus(const QString& statusFilter, const QString& category)
{
    if (statusFilter == QLatin1String("all"))
        return true;
    // The filter value and the category differ in name here: "failed" selects the category
    // "timeout". Unknown filter values match nothing.
    if (statusFilter == QLatin1String("failed"))
        return category == QLatin1String("timeout");
    return (statusFilter == QLatin1String("approved") || statusFilter == QLatin1String("denied"))
        && category == statusFilter;
}

bool inDateWindow(const std::optional<QDateTime>& time, const DateWindow& window)
{
    if (window.all)
        return true;
    if (!time)
        return false;
    // An invalid bound leaves that side open. The lower bound belongs to the window, the upper one
    // does not.
    if (window.from.isValid() && *time < window.from)
        return false;
    if (window.until.isValid() && !(*time < window.until))
        return false;
    return true;
}

// The needle must already be trimmed and in lower case, as filterRecords passes it; only the
// fields are lowered here.
bool matchesSearch(const SignRecord& r, const QString& needle)
{
    if (needle.isEmpty())
        return true;
    for (const QString* field : {&r.cert, &r.host, &r.hostProfile, &r.website, &r.mode, &r.status})
        if (field->toLower().contains(needle))
            return true;
    return false;
}

QList<SignRecord> filterRecords(const QList<SignRecord>& records, const ActivityQuery& query, const QDateTime& now)
{
    const DateWindow window = dateWindowOf(query, now);
    const QString needle = query.search.trimmed().toLower();
    QList<SignRecord> out;
    for (const SignRecord& r : records) {
        if (matchesStatus(query.status, SignHistoryService::categoryOf(r.status)) && inDateWindow(r.time, window)
            && matchesSearch(r, needle))
            out.append(r);
    }
    return out;
}

namespace {
// Marks a record without a time; filter keeps its lowest bound one above this value.
constexpr qint64 kNoTime = std::numeric_limits<qint64>::min();
// Ends a field inside the index text. Searches holding either separator are refused, so a hit
// cannot run from one field or record into the next.
constexpr char16_t kFieldEnd = u'\u0000';
constexpr char16_t kRecordEnd = u'\u0001';

char statusCode(const QString& filter)
{
    if (filter == QLatin1String("approved"))
        return 'a';
    if (filter == QLatin1String("denied"))
        return 'd';
    if (filter == QLatin1String("failed"))
        return 't';
    if (filter == QLatin1String("all"))
        return '*';
    return '-'; // matches nothing
}
} // namespace

ActivityIndex::ActivityIndex(const QList<SignRecord>& records)
{
    _category.reserve(records.size());
    _msecs.reserve(records.size());
    // One entry more than there are records: the last is the end of the text, so record i always
    // runs from entry i to entry i + 1.
    _starts.reserve(records.size() + 1);
    qsizetype length = 0;
    for (const SignRecord& r : records)
        length += r.cert.size() + r.host.size() + r.hostProfile.size() + r.website.size() + r.mode.size()
            + r.status.size() + 6;
    _text.reserve(length);
    // A history repeats a handful of status texts.
    QHash<QString, char> categories;
    for (const SignRecord& r : records) {
        auto it = categories.constFind(r.status);
        if (it == categories.constEnd())
            it = categories.insert(r.status, categoryCode(r.status));
        _category.append(*it);
        _msecs.append(r.time ? r.time->toMSecsSinceEpoch() : kNoTime);
        _starts.append(_text.size());
        for (const QString* field : {&r.cert, &r.host, &r.hostProfile, &r.website, &r.mode, &r.status}) {
            _text += *field;
            _text += QChar(kFieldEnd);
        }
        // The last field's separator becomes the record's end, so a record takes exactly six extra
        // characters, as counted for the reserve.
        _text.back() = QChar(kRecordEnd);
    }
    _starts.append(_text.size());
    // Lower case in one go; per field only when that would change the length (a few
    // letters lower-case to two characters), which would move the record starts.
    QString lower = _text.toLower();
    if (lower.size() == _text.size()) {
        _text = std::move(lower);
    } else {
        // Only the text and the starts are built again; categories and times do not depend on the
        // letters' length.
        QString rebuilt;
        rebuilt.reserve(lower.size());
        _starts.clear();
        for (const SignRecord& r : records) {
            _starts.append(rebuilt.size());
            for (const QString* field : {&r.cert, &r.host, &r.hostProfile, &r.website, &r.mode, &r.status}) {
                rebuilt += field->toLower();
                rebuilt += QChar(kFieldEnd);
            }
            rebuilt.back() = QChar(kRecordEnd);
        }
        _starts.append(rebuilt.size());
        _text = std::move(rebuilt);
    }
}

QList<qsizetype> ActivityIndex::refine(const QList<qsizetype>& candidates, const QString& search) const
{
    const QString needle = search.trimmed().toLower();
    if (needle.isEmpty())
        return candidates;
    QList<qsizetype> out;
    if (needle.contains(QChar(kFieldEnd)) || needle.contains(QChar(kRecordEnd)))
        return out;
    const QStringMatcher matcher(needle, Qt::CaseSensitive);
    const QStringView text(_text);
    for (qsizetype i : candidates) {
        // Positions outside the index are passed over. Three records have four starts, so i = 3
        // fails with 4 >= 4.
        if (i < 0 || i + 1 >= _starts.size())
            continue;
        const QStringView record = text.mid(_starts.at(i), _starts.at(i + 1) - _starts.at(i));
        if (matcher.indexIn(record) >= 0)
            out.append(i);
    }
    return out;
}

bool ActivityIndex::_passes(qsizetype i, char status, qint64 from, qint64 until, bool all) const
{
    if (status != '*' && _category.at(i) != status)
        return false;
    if (!all) {
        const qint64 t = _msecs.at(i);
        if (t == kNoTime || t < from || t >= until)
            return false;
    }
    return true;
}

QList<qsizetype> ActivityIndex::filter(const ActivityQuery& query, const QDateTime& now) const
{
    const DateWindow window = dateWindowOf(query, now);
    // An open side becomes the widest value, so _passes needs no extra case for it.
    const qint64 from = window.from.isValid() ? window.from.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min() + 1;
    const qint64 until = window.until.isValid() ? window.until.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    const char status = statusCode(query.status);
    const QString needle = query.search.trimmed().toLower();
    QList<qsizetype> out;
    if (status == '-')
        return out;
    if (needle.isEmpty()) {
        for (qsizetype i = 0; i < size(); ++i)
            if (_passes(i, status, from, until, window.all))
                out.append(i);
        return out;
    }
    // A separator in the needle would match across fields.
    if (needle.contains(QChar(kFieldEnd)) || needle.contains(QChar(kRecordEnd)))
        return out;
    // One pass over the whole text; after a hit, on to the next record.
    const QStringMatcher matcher(needle, Qt::CaseSensitive);
    qsizetype pos = 0;
    while ((pos = matcher.indexIn(_text, pos)) >= 0) {
        // Finds the record holding the hit: with starts 0, 40 and 95 and a hit at 50, the first
        // start beyond it is entry 2, so the record is 1.
        const qsizetype i = std::upper_bound(_starts.cbegin(), _starts.cend(), pos) - _starts.cbegin() - 1;
        if (_passes(i, status, from, until, window.all))
            out.append(i);
        // Skipping to the next start lists a record once however often it matches, and keeps the
        // result in ascending order. After the last record this is the end of the text, where the
        // search finds nothing and the loop ends.
        pos = _starts.at(i + 1);
    }
    return out;
}

} // namespace halvex
