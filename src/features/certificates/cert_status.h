#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// The rules the certificate views share: how many days a certificate has left, the
// status texts and colours built on them, the date form, and the labels of name
// attributes and key usages. Pure functions; the views call them with the present moment.
namespace halvex::certview {

inline constexpr QRgb kGreen = 0xFF16A34A;
inline constexpr QRgb kAmber = 0xFFD97706;
inline constexpr QRgb kRed = 0xFFDC2626;
inline constexpr QRgb kGrey = 0xFF94A3B8;
inline constexpr QRgb kInk = 0xFF0B1E36;

// Whole days from `now` until `end`, truncated toward zero (so a certificate that ended
// a few hours ago has 0 days, like one that ends in a few hours).
qint64 daysLeft(const QDateTime& end, const QDateTime& now);
// Past its end: the instant comparison, which the day count cannot tell in the first
// day after the end.
bool isPast(const QDateTime& end, const QDateTime& now);

// Day, month as two digits and the year in full, "dd/MM/yyyy", from the date-time's own
// fields (a certificate's times are UTC and stay UTC); "—" for none.
QString fmtDate(const std::optional<QDateTime>& when);

struct StatusLook {
    QString text;
    QRgb color = kGrey;
    bool operator==(const StatusLook&) const = default;
};

// The token details' "Expires" row: "Expired (date)" once past, else "N days (date)"
// green above 60 days, amber from 31 to 60, red below; "—" in grey without an end.
StatusLook tokenExpiry(const std::optional<QDateTime>& notAfter, const QDateTime& now);
// The certificates tab's pill: "Expired" once past, "N left" red up to 30 days and amber
// up to 60, else "Valid"; none without an end date.
std::optional<StatusLook> tabStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now);
// The detail dialog's hero pill: "Expired" once past, else "Valid · N days left" amber
// up to 30 days and green above; none without an end date.
std::optional<StatusLook> heroStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now);
// The detail dialog's "Status" row: "Expired" once past, else "N days left" green above
// 30 days and amber otherwise; none without an end date.
std::optional<StatusLook> validityStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now);

// The label of a name attribute by its key (dotted identifier or short name, any case);
// an unknown key upper-cased.
QString attributeLabel(const QString& key);
// Labels of key usages and extended key usages by their upper-case identifiers; any
// other identifier through humanize.
QString kuLabel(const QString& usage);
QString ekuLabel(const QString& usage);
// "SOME_USAGE_NAME" → "Some Usage Name".
QString humanize(const QString& identifier);
// The first "CN=" value of a distinguished-name text, trimmed; "" when none.
QString cnInText(const QString& dn);

} // namespace halvex::certview

namespace halvex::certview {
// The present moment as the certificate views see it (UTC); tests set another clock.
QDateTime now();
void setClock(std::function<QDateTime()> clock);
} // namespace halvex::certview
