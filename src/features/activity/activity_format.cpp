/*
 * Turns the raw values of signing records into what the activity views draw: badges, colours, date
 * texts, short website names, labels and icons. Modes and statuses arrive as free text and are
 * matched by lower-case substrings, where the first match wins, so the order of the tests is part
 * of the result. The functions work on their arguments alone, except activityIcon, which keeps
 * every pixmap it has drawn in a static cache and so belongs on the GUI thread.
 */
#include "features/activity/activity_format.h"

#include "services/display_text.h"
#include "theme.h"
#include "widgets/outside_label.h"

#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace halvex {

namespace {

// The search is case-sensitive: callers lower `s` first, and the needles must be written in lower
// case.
bool containsAny(const QString& s, std::initializer_list<const char*> needles)
{
    for (const char* n : needles)
        if (s.contains(QLatin1String(n)))
            return true;
    return false;
}

} // namespace

// The more specific words are tested first. "Remote-Desktop" holds both "desktop" and "remote" and
// must come out as Desktop; with those two tests swapped it would become Mobile.
ModeBadge modeBadge(const QString& mode)
{
    const QString m = mode.toLower();
    if (m.contains(QLatin1String("totp")))
        return {0xFF7C3AED, ModeBadge::Kind::Totp, QStringLiteral("Host TOTP")};
    if (m.contains(QLatin1String("pin")))
        return {0xFF0284C7, ModeBadge::Kind::Pin, QStringLiteral("Host PIN")};
    if (m.contains(QLatin1String("desktop")))
        return {0xFF0891B2, ModeBadge::Kind::Desktop, QStringLiteral("Remote (desktop)")};
    if (m.contains(QLatin1String("remote")))
        return {0xFF0066FF, ModeBadge::Kind::Mobile, QStringLiteral("Remote (mobile)")};
    if (m.contains(QLatin1String("bulk")))
        return {0xFF0891B2, ModeBadge::Kind::Bulk, QStringLiteral("Bulk")};
    // An unknown mode is shown as it was written, in its own case and not the lowered copy; an
    // empty one reads "Signing".
    return {0xFF475569, ModeBadge::Kind::Signing, mode.isEmpty() ? QStringLiteral("Signing") : mode};
}

QPixmap ModeBadge::icon(int size, std::optional<QRgb> tint) const
{
    // A tint replaces the badge's colour for this one pixmap; the badge itself keeps its colour.
    const QColor c = QColor::fromRgba(tint.value_or(color));
    switch (kind) {
    case Kind::Totp:
        return iconPixmap(Icon::Code, c, size);
    case Kind::Pin:
        return iconPixmap(Icon::Lock, c, size);
    case Kind::Desktop:
        return activityIcon(ActivityIcon::Desktop, c.rgba(), size);
    case Kind::Mobile:
        return activityIcon(ActivityIcon::Mobile, c.rgba(), size);
    case Kind::Bulk:
        return activityIcon(ActivityIcon::Layers, c.rgba(), size);
    case Kind::Signing:
        break;
    }
    return iconPixmap(Icon::Signature, c, size);
}

// The groups are tried from top to bottom, so a text that fits two takes the upper one: "Timeout
// error" is dark amber, not orange. An empty or unknown status falls through to amber.
QRgb statusColor(const QString& status)
{
    const QString s = status.toLower();
    if (containsAny(s, {"approv", "complete", "success"}))
        return 0xFF16A34A;
    if (containsAny(s, {"timeout", "timed out", "expire"}))
        return 0xFFB45309;
    if (containsAny(s, {"reject", "den"}))
        return 0xFFDC2626;
    if (containsAny(s, {"fail", "error"}))
        return 0xFFEA580C;
    return 0xFFD97706;
}

// Uses the same needles, order and colours as statusColor. Change the two together, or one record
// shows two different colours.
StatusBadge statusBadge(const QString& status)
{
    const QString s = status.toLower();
    if (containsAny(s, {"approv", "complete", "success"}))
        return {QStringLiteral("APPROVED"), 0xFF16A34A};
    if (containsAny(s, {"timeout", "timed out", "expire"}))
        return {QStringLiteral("TIMED OUT"), 0xFFB45309};
    if (containsAny(s, {"reject", "den"}))
        return {QStringLiteral("DENIED"), 0xFFDC2626};
    if (containsAny(s, {"fail", "error"}))
        return {QStringLiteral("FAILED"), 0xFFEA580C};
    return {QStringLiteral("PENDING"), 0xFFD97706};
}

namespace {
QString twelveHour(const QTime& t, bool seconds)
{
    // Hours 0 and 12 both leave remainder 0 and must read 12: 00:05 gives "12:05 AM", 12:05 gives
    // "12:05 PM" and 13:05 gives "1:05 PM".
    const int h = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    QString s = QString::number(h) + QLatin1Char(':') + QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
    if (seconds)
        s += QLatin1Char(':') + QStringLiteral("%1").arg(t.second(), 2, 10, QLatin1Char('0'));
    return s + (t.hour() < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString dayText(const QDate& d)
{
    // A fixed day-first pattern, independent of the system's locale.
    return d.toString(QStringLiteral("dd/MM/yyyy"));
}
} // namespace

// The calendar fields are used as parsed (a UTC time stays UTC): no conversion.
QString tableTime(const std::optional<QDateTime>& time)
{
    // A missing time and one that could not be parsed look the same to the reader.
    if (!time || !time->isValid())
        return QStringLiteral("—");
    return dayText(time->date()) + QStringLiteral("  ") + twelveHour(time->time(), false);
}

QString detailTime(const std::optional<QDateTime>& time)
{
    if (!time || !time->isValid())
        return QStringLiteral("—");
    return dayText(time->date()) + QStringLiteral("  ") + twelveHour(time->time(), true);
}

QString usageTime(const std::optional<QDateTime>& time)
{
    if (!time || !time->isValid())
        return QStringLiteral("—");
    return dayText(time->date()) + QLatin1Char(' ') + twelveHour(time->time(), false);
}

QString shortWebsite(const QString& website)
{
    // The real host and port, as everywhere a website is named in short: never the
    // user-info part ("https://bank.example@evil.example" is evil.example), and a host
    // that mixes scripts in its ASCII form. A leading "www." says nothing and goes.
    QString w = websiteHost(website);
    if (w.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        w.remove(0, 4);
    return w;
}

QLabel* plainLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent, bool elide)
{
    if (!elide) {
        // No name of its own: the bus reads the text, and follows it when it changes.
        return textLabel(text, px, weight, color, parent);
    }
    // Takes the room its cell gives it and no more, so a long value never widens its row.
    auto* outside = new OutsideLabel(text, parent);
    outside->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outside->setFont(HalvexTheme::fontAt(px, weight));
    setTextColor(outside, color);
    return outside;
}

QPixmap activityIcon(ActivityIcon icon, QRgb color, int size)
{
    // Drawn once per icon, colour and size: tables draw the same few many times.
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // The ratio is part of the key, so a change of screen scaling draws a new pixmap instead of
    // stretching an old one. Entries stay until the program ends, which suits a small set of
    // colours and sizes.
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1/%2/%3/%4").arg(int(icon)).arg(color).arg(size).arg(dpr);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    const char* shape = "";
    switch (icon) {
    case ActivityIcon::Search:
        shape = R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5"/>)";
        break;
    case ActivityIcon::Refresh:
        shape = R"(<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4.5H15"/>)";
        break;
    case ActivityIcon::MapPin:
        shape = R"(<path d="M12 21s-6.5-6.1-6.5-11a6.5 6.5 0 0 1 13 0c0 4.9-6.5 11-6.5 11z"/><circle cx="12" cy="10" r="2.4"/>)";
        break;
    case ActivityIcon::Mobile:
        shape = R"(<rect x="7" y="3" width="10" height="18" rx="2"/><path d="M11 18h2"/>)";
        break;
    case ActivityIcon::Desktop:
        shape = R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/>)";
        break;
    case ActivityIcon::Layers:
        shape = R"(<path d="M12 4l8.5 4.5L12 13 3.5 8.5z"/><path d="M3.5 12.5L12 17l8.5-4.5"/><path d="M3.5 16.5L12 21l8.5-4.5"/>)";
        break;
    case ActivityIcon::Calendar:
        shape = R"(<rect x="3.5" y="5" width="17" height="15.5" rx="2"/><path d="M3.5 10h17M8 3v4M16 3v4"/>)";
        break;
    case ActivityIcon::Download:
        shape = R"(<path d="M12 4v11M7.5 10.5L12 15l4.5-4.5"/><path d="M4.5 17.5v2h15v-2"/>)";
        break;
    }
    // The colour goes in as #RRGGBB, without its alpha, so the strokes are opaque. The shapes are
    // laid out on the 24 by 24 grid of the view box.
    const QString svg = QStringLiteral(
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='%1' stroke-width='2' "
        "stroke-linecap='round' stroke-linejoin='round'>%2</svg>")
                            .arg(QColor::fromRgba(color).name(), QString::fromLatin1(shape));
    QSvgRenderer renderer(svg.toUtf8());
    // The pixmap is made in device pixels and gets its ratio only after painting: size 16 at ratio
    // 2 is drawn on 32 by 32 pixels and still takes up 16 in a layout.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    renderer.render(&p);
    // Painting has to end before the pixmap is changed and shared with the cache.
    p.end();
    pixmap.setDevicePixelRatio(dpr);
    cache.insert(key, pixmap);
    return pixmap;
}

} // namespace halvex
