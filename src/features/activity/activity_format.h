#pragma once

#include "widgets/icons.h"
#include "widgets/view_style.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QPixmap>
#include <QString>

#include <optional>

class QLabel;
class QWidget;

namespace halvex {

// How a record's signing mode is presented: colour, icon and label.
struct ModeBadge {
    enum class Kind { Totp, Pin, Desktop, Mobile, Bulk, Signing };
    QRgb color;
    Kind kind;
    QString label;
    // The badge's icon in its colour (or `color` when given).
    QPixmap icon(int size, std::optional<QRgb> color = std::nullopt) const;
};
ModeBadge modeBadge(const QString& mode);

// The colour of a status: green approved, dark amber timed out, red denied, orange
// failed, amber anything else.
QRgb statusColor(const QString& status);

// The activity table's status badge: "APPROVED", "TIMED OUT", "DENIED", "FAILED" or
// "PENDING" with its colour.
struct StatusBadge {
    QString label;
    QRgb color;
};
StatusBadge statusBadge(const QString& status);

// "05/03/2024  9:07 AM" (two spaces), as the table shows times; "—" without one.
QString tableTime(const std::optional<QDateTime>& time);
// "05/03/2025  1:07:09 PM", as the detail dialog shows times; "—" without one.
QString detailTime(const std::optional<QDateTime>& time);
// "05/03/2024 9:07 AM" (one space), as the usage section shows times; "—" without one.
QString usageTime(const std::optional<QDateTime>& time);

// The website in short: its real host and port (websiteHost), without a leading "www.".
QString shortWebsite(const QString& website);

// A label for text from outside: plain text (never rich text), cleaned, on one line cut
// with an ellipsis when `elide`, the whole value in the tooltip when it was cut.
QLabel* plainLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent,
                   bool elide = true);

// The few line icons only the activity views draw, tinted at use.
enum class ActivityIcon { Search, Refresh, MapPin, Mobile, Desktop, Layers, Calendar, Download };
QPixmap activityIcon(ActivityIcon icon, QRgb color, int size);

} // namespace halvex
