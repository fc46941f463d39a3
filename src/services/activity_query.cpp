#include "services/activity_query.h"

#include <QStringList>

#include <limits>

namespace halvex {

namespace {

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

bool statusPasses(const QString& filter, char category)
{
    if (filter == QLatin1String("all"))
        return true;
    if (filter == QLatin1String("failed"))
        return category == 't';
    if (filter == QLatin1String("approved"))
        return category == 'a';
    if (filter == QLatin1String("denied"))
        return category == 'd';
    return false;
}

const QString& separator()
{
    static const QString s(QChar(u'\0'));
    return s;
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
    w.all = false;
    const QDate today = now.toLocalTime().date();
    if (d == QLatin1String("today")) {
        w.from = today.startOfDay();
    } else if (d == QLatin1String("yesterday")) {
        w.from = today.addDays(-1).startOfDay();
        w.until = today.startOfDay();
    } else if (d == QLatin1String("7d")) {
        w.from = today.addDays(-6).startOfDay();
    } else if (d == QLatin1String("30d")) {
        w.from = today.addDays(-29).startOfDay();
    } else if (d == QLatin1String("custom")) {
        if (query.customRange) {
            w.from = query.customRange->first.startOfDay();
            w.until = query.customRange->second.addDays(1).startOfDay();
        }
    }
    return w;
}

bool matchesStatus(const QString& statusFilter, const QString& category)
{
    if (statusFilter == QLatin1String("all"))
        return true;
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
    if (window.from.isValid() && *time < window.from)
        return false;
    if (window.until.isValid() && !(*time < window.until))
        return false;
    return true;
}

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

ActivityIndex::ActivityIndex(const QList<SignRecord>& records)
{
    _entries.reserve(records.size());
    for (const SignRecord& r : records) {
        Entry e;
        e.category = categoryCode(r.status);
        e.hasTime = r.time.has_value();
        e.msecs = r.time ? r.time->toMSecsSinceEpoch() : 0;
        e.haystack.reserve(r.cert.size() + r.host.size() + r.hostProfile.size() + r.website.size() + r.mode.size()
                           + r.status.size() + 5);
        e.haystack += r.cert.toLower();
        for (const QString* field : {&r.host, &r.hostProfile, &r.website, &r.mode, &r.status}) {
            e.haystack += separator();
            e.haystack += field->toLower();
        }
        _entries.append(std::move(e));
    }
}

QList<qsizetype> ActivityIndex::filter(const ActivityQuery& query, const QDateTime& now) const
{
    const DateWindow window = dateWindowOf(query, now);
    const qint64 from = window.from.isValid() ? window.from.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    const qint64 until = window.until.isValid() ? window.until.toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
    const QString needle = query.search.trimmed().toLower();
    // The separator never matches inside a field: a needle holding it matches nothing,
    // as no single field can hold it.
    const bool impossible = needle.contains(separator());
    QList<qsizetype> out;
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        const Entry& e = _entries.at(i);
        if (!statusPasses(query.status, e.category))
            continue;
        if (!window.all && (!e.hasTime || e.msecs < from || e.msecs >= until))
            continue;
        if (!needle.isEmpty() && (impossible || !e.haystack.contains(needle)))
            continue;
        out.append(i);
    }
    return out;
}

} // namespace halvex
