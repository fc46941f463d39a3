#pragma once

#include "services/sign_history_service.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace halvex {

// Which records of the signing history a view or an export shows: an outcome, a date
// window and a search text. The activity tab and `halvex-cli activity export` use the
// same rules.
struct ActivityQuery {
    // "all", "approved", "denied" or "failed" (every failed outcome: the "timeout" category).
    QString status = QStringLiteral("all");
    // "all", "today", "yesterday", "7d", "30d" or "custom".
    QString date = QStringLiteral("all");
    // Both days inclusive; kept while another date window is chosen.
    std::optional<std::pair<QDate, QDate>> customRange;
    // As typed; compared trimmed and in lower case.
    QString search;

    // The one-line description of the filters, e.g. "Last 7 days · status: denied ·
    // search: \"acme\"", or "All records".
    QString summary() const;
};

// The instants a date window spans, worked out from `now`'s calendar day: days are whole
// local days, so a day on which the clocks change is still one day.
struct DateWindow {
    bool all = true;
    QDateTime from; // inclusive; invalid: no lower bound
    QDateTime until; // exclusive; invalid: no upper bound
};
DateWindow dateWindowOf(const ActivityQuery& query, const QDateTime& now);

bool matchesStatus(const QString& statusFilter, const QString& category);
bool inDateWindow(const std::optional<QDateTime>& time, const DateWindow& window);
// `needle` trimmed and lower-cased already; empty passes everything.
bool matchesSearch(const SignRecord& record, const QString& needle);

// The records that pass `query`, in their order.
QList<SignRecord> filterRecords(const QList<SignRecord>& records, const ActivityQuery& query, const QDateTime& now);

// What filtering needs of each record, worked out once per history rather than on every
// keystroke: its category, its instant, and its searchable fields in lower case, all in
// one text searched in one pass.
class ActivityIndex {
public:
    ActivityIndex() = default;
    explicit ActivityIndex(const QList<SignRecord>& records);

    qsizetype size() const { return _category.size(); }
    // The positions of the records that pass `query`, in order.
    QList<qsizetype> filter(const ActivityQuery& query, const QDateTime& now) const;
    // Of `candidates` (positions that passed a query), those whose fields hold `search`
    // too: what typing one more letter needs, without going over every record again.
    QList<qsizetype> refine(const QList<qsizetype>& candidates, const QString& search) const;

private:
    bool _passes(qsizetype i, char status, qint64 from, qint64 until, bool all) const;

    QList<char> _category; // 'a'pproved, 'd'enied, 't'imeout, 'o'ther
    QList<qint64> _msecs;  // the instant; kNoTime without one
    // Every record's searchable fields in lower case: fields end with U+0000, records
    // with U+0001, so no match runs from one field into the next.
    QString _text;
    QList<qsizetype> _starts; // where each record begins in _text
};

} // namespace halvex
