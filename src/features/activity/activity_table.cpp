/*
 * Builds a table of signing records from plain Qt widgets, with one button per record that paints
 * its own background and holds four cells. Header and rows are separate layouts that line up
 * because they share kStretch, the side margins and the spacing; a change to one must be made to
 * the other. The cells let mouse events through, so a click reaches the row, and the table then
 * emits recordOpened and opens the details. Records are copied in when the table is constructed,
 * so a different list needs a new table.
 */
#include "features/activity/activity_table.h"

#include "features/activity/activity_detail.h"
#include "features/activity/activity_format.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/icons.h"
#include "widgets/outside_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace halvex {

namespace {

constexpr QRgb kOddRow = 0xFFE0EFF6;  // first, third, ... row
constexpr QRgb kEvenRow = 0xFFB0C7D3; // second, fourth, ... row
constexpr QRgb kHeaderInk = 0xFF334155;
constexpr QRgb kInk = 0xFF0B1E36;
constexpr QRgb kMuted = 0xFF475569;
// Shares of the width left after margins and gaps. A row 378 wide keeps 378 - 28 - 30 = 320, split
// by 16 into 100, 80, 80 and 60.
constexpr std::array<int, 4> kStretch{5, 4, 4, 3};

QLabel* iconLabel(const QPixmap& pixmap, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setPixmap(pixmap);
    // Sized in logical pixels: a pixmap 32 pixels wide with a device ratio of 2 takes 16, so the
    // icon keeps its size on dense screens.
    l->setFixedSize(pixmap.deviceIndependentSize().toSize());
    return l;
}

// The rounded status badge: white fill, border and label in the status colour.
class Badge : public QWidget {
public:
    Badge(const StatusBadge& badge, QWidget* parent)
        : QWidget(parent)
        , _badge(badge)
    {
        // The font must be set before setFixedSize, because sizeHint measures the label with the
        // widget's current font.
        setFont(HalvexTheme::fontAt(10, QFont::Bold));
        setAccessibleName(badge.label);
        setObjectName(QStringLiteral("statusBadge"));
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override
    {
        // Leaves 9 pixels on each side of the text: a label 40 wide gives a badge of 58 by 20.
        return QSize(fontMetrics().horizontalAdvance(_badge.label) + 18, 20);
    }
    QString label() const { return _badge.label; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(_badge.color), 1));
        p.setBrush(Qt::white);
        // The half-pixel inset puts the 1-pixel border on whole pixels; without it, the outer half
        // of the stroke would be clipped at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, _badge.label);
    }

private:
    StatusBadge _badge;
};

// A column's width must come from kStretch alone, so the horizontal policy is Ignored; otherwise a
// long certificate name would widen its cell and push the row out of line with the header. Mouse
// transparency covers the children too.
QWidget* cellBox(QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return box;
}

} // namespace

// Uses just the first host value that isn't empty: with a mode label of "Signing", no profile,
// user "ana" and app "Editor", the result is "ana" alone. With nothing to show it is empty, and
// the row then adds no second line.
QString ActivityTable::subtitle(const SignRecord& r)
{
    QStringList parts;
    const QString label = modeBadge(r.mode).label;
    if (!label.isEmpty() && label.compare(QLatin1String("signing"), Qt::CaseInsensitive) != 0)
        parts << label;
    // The host's own name for itself, isolated so it cannot reorder the words beside it.
    if (!r.hostProfile.isEmpty())
        parts << isolatedOutsideText(r.hostProfile);
    else if (!r.hostUser.isEmpty())
        parts << isolatedOutsideText(r.hostUser);
    else if (!r.app.isEmpty())
        parts << isolatedOutsideText(r.app);
    return parts.join(QStringLiteral("  ·  "));
}

// Position counts from 0, so position 0, the first row, gets kOddRow.
ActivityRow::ActivityRow(const SignRecord& r, int position, bool compact, QWidget* parent)
    : QAbstractButton(parent)
    , _record(r)
    , _fill(position % 2 == 0 ? kOddRow : kEvenRow)
    , _compact(compact)
{
    setObjectName(QStringLiteral("activityRow"));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the row but a click doesn't focus it, so a clicked row isn't left in the darker
    // focus shade.
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(compact ? ActivityTable::kCompactRowHeight : ActivityTable::kRowHeight);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);

    // Certificate.
    QWidget* certCell = cellBox(this);
    auto* certRow = new QHBoxLayout(certCell);
    certRow->setContentsMargins(0, 0, 0, 0);
    certRow->setSpacing(8);
    certRow->addWidget(iconLabel(iconPixmap(Icon::Certificate, QColor::fromRgba(0xFF0066FF), 16), certCell));
    auto* names = new QVBoxLayout();
    names->setSpacing(1);
    QLabel* cert = plainLabel(r.cert.isEmpty() ? QStringLiteral("—") : r.cert, 13, QFont::DemiBold, kInk, certCell);
    cert->setObjectName(QStringLiteral("rowCert"));
    names->addWidget(cert);
    const QString sub = ActivityTable::subtitle(r);
    if (compact && !sub.isEmpty()) {
        QLabel* subLabel = plainLabel(QString(), 11, QFont::Normal, kMuted, certCell);
        // The text is already joined from isolated parts, so it is set as composed text. The cast
        // is unchecked and relies on plainLabel creating an OutsideLabel.
        static_cast<OutsideLabel*>(subLabel)->setComposedText(sub);
        subLabel->setObjectName(QStringLiteral("rowSubtitle"));
        names->addWidget(subLabel);
    }
    certRow->addLayout(names, 1);
    row->addWidget(certCell, kStretch[0]);

    // Website.
    QWidget* webCell = cellBox(this);
    auto* webRow = new QHBoxLayout(webCell);
    webRow->setContentsMargins(0, 0, 0, 0);
    webRow->setSpacing(6);
    QLabel* website = nullptr;
    // A website made only of spaces counts as empty and shows as "Local".
    if (r.website.trimmed().isEmpty()) {
        webRow->addWidget(iconLabel(activityIcon(ActivityIcon::Desktop, kMuted, 14), webCell));
        website = plainLabel(QStringLiteral("Local"), 12, QFont::Normal, kMuted, webCell);
        QFont italic = website->font();
        italic.setItalic(true);
        website->setFont(italic);
    } else {
        webRow->addWidget(iconLabel(iconPixmap(Icon::Globe, QColor::fromRgba(kMuted), 14), webCell));
        website = plainLabel(shortWebsite(r.website), 12, QFont::Normal, kInk, webCell);
    }
    website->setObjectName(QStringLiteral("rowWebsite"));
    const QString path = websitePath(r.website);
    if (path.isEmpty()) {
        webRow->addWidget(website, 1);
    } else {
        // The host is what the user must trust: it comes first and whole while the cell
        // holds it; the path after it is context, cut with "…" to the room left.
        webRow->setSpacing(0);
        website->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Restores the gap after the icon only; host and path then meet with no space and read as
        // one address.
        webRow->addSpacing(6);
        webRow->addWidget(website);
        QLabel* pathLabel = plainLabel(path, 12, QFont::Normal, kMuted, webCell);
        pathLabel->setObjectName(QStringLiteral("rowWebsitePath"));
        webRow->addWidget(pathLabel, 1);
    }
    row->addWidget(webCell, kStretch[1]);

    // Time.
    QLabel* time = plainLabel(tableTime(r.time), 12, QFont::Normal, kInk, this);
    time->setObjectName(QStringLiteral("rowTime"));
    // This label sits directly in the row, not in a cellBox, so it needs the attribute itself to
    // let clicks through.
    time->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(time, kStretch[2]);

    // Status.
    QWidget* statusCell = cellBox(this);
    auto* statusRow = new QHBoxLayout(statusCell);
    statusRow->setContentsMargins(0, 0, 0, 0);
    const StatusBadge badge = statusBadge(r.status);
    statusRow->addWidget(new Badge(badge, statusCell));
    // Takes the spare width, keeping the badge at the left under its title instead of centred in
    // the cell.
    statusRow->addStretch(1);
    row->addWidget(statusCell, kStretch[3]);

    // Read whole: the cells show their values cut to the column.
    setAccessibleName(QStringLiteral("%1, %2, %3, %4")
                          .arg(outsideFullText(cert), outsideFullText(website) + path, outsideFullText(time), badge.label));
}

QSize ActivityRow::sizeHint() const
{
    return QSize(400, _compact ? ActivityTable::kCompactRowHeight : ActivityTable::kRowHeight);
}

void ActivityRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor fill = QColor::fromRgba(_fill);
    // Hover and keyboard focus share one shade: darker(106) divides the brightness by 1.06, taking
    // a top channel of 246 to about 232.
    if (underMouse() || hasFocus())
        fill = fill.darker(106);
    p.fillRect(rect(), fill);
}

ActivityTable::ActivityTable(const QList<SignRecord>& records, bool compact, QWidget* parent)
    : QWidget(parent)
    , _records(records)
    , _compact(compact)
{
    setObjectName(QStringLiteral("activityTable"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("activityTableHeader"));
    header->setFixedHeight(kHeaderHeight);
    // A plain child widget doesn't fill its background by default; the fill keeps rows from
    // showing through when the header is pinned over them.
    header->setAutoFillBackground(true);
    QPalette pal = header->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(0xFFCFE0EA));
    header->setPalette(pal);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 0, 14, 0);
    headerRow->setSpacing(10);
    const QStringList titles{QStringLiteral("CERTIFICATE"), QStringLiteral("WEBSITE"), QStringLiteral("TIMESTAMP"),
                             QStringLiteral("STATUS")};
    for (int i = 0; i < titles.size(); ++i) {
        QLabel* t = plainLabel(titles.at(i), 11, QFont::Bold, kHeaderInk, header);
        headerRow->addWidget(t, kStretch[size_t(i)]);
    }
    column->addWidget(header);
    _header = header;

    for (int i = 0; i < records.size(); ++i) {
        auto* row = new ActivityRow(records.at(i), i, compact, this);
        // The signal goes out before the details open, and a keyboard press on a focused row takes
        // the same path.
        connect(row, &QAbstractButton::clicked, this, [this, row] {
            Q_EMIT recordOpened(row->record());
            showActivityDetail(this, row->record());
        });
        _rows << row;
        column->addWidget(row);
    }
}

// Hands the header to the caller, who must give it a new parent or delete it. Reparenting also
// hides it. A second call returns null, and a table of six compact rows shrinks from 310 to 276 in
// height.
QWidget* ActivityTable::takeHeader()
{
    QWidget* header = _header;
    if (header) {
        layout()->removeWidget(header);
        header->setParent(nullptr);
        _header = nullptr;
    }
    return header;
}

} // namespace halvex
