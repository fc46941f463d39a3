/*
 * Draws the dashboard tab: count cards that wrap to the width, a pill for the request connection,
 * and a short table of recent records. When the sign history, the certificate registry or the
 * request service signals a change, _refresh() rereads them, sets the counts and has
 * _refreshRecent() rebuild the table. A resize takes another path: _layoutCards() places the cards
 * by hand, then the table is fitted to the height left over. Clicks leave through openTab(), after
 * a search is handed to the activity filter where the card has one.
 */
#include "features/overview/overview_tab.h"

#include "widgets/history_view_watch.h"
#include "features/activity/activity_format.h"
#include "features/activity/activity_table.h"
#include "features/activity/activity_widgets.h"
#include "features/shell/shell_hooks.h"
#include "services/activity_filter.h"
#include "services/cert_registry.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "theme.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

namespace {
constexpr QRgb kInk = 0xFF0B1E36;
constexpr QRgb kMuted = 0xFF64748B;

struct CardDef {
    const char* label;
    CountCard::Tint tint;
    Icon icon;
    const char* search; // null: the certificates tab
};
// Row order matters: _refresh() fills the cards by index from its counts array, so a row added or
// moved here needs the same change there. An extra row alone would make that loop read past the
// array.
const CardDef kCards[] = {
    {"SIGN REQUESTS", {0xFFFFFBEB, 0xFFD97706, 0xFFFDE68A}, Icon::Signature, ""},
    {"APPROVED", {0xFFECFDF5, 0xFF059669, 0xFFA7F3D0}, Icon::Success, "approved"},
    {"DENIED", {0xFFFEF2F2, 0xFFEF4444, 0xFFFECACA}, Icon::Failure, "denied"},
    {"TIMED OUT", {0xFFFFF7ED, 0xFFB45309, 0xFFFED7AA}, Icon::Clock, "timed out"},
    {"CERTIFICATES", {0xFFF0F9FF, 0xFF0284C7, 0xFFBAE6FD}, Icon::Certificate, nullptr},
};
} // namespace

// ---- CountCard ------------------------------------------------------------------------

CountCard::CountCard(const QString& label, Tint tint, int iconKind, QWidget* parent)
    : QAbstractButton(parent)
    , _label(label)
    , _tint(tint)
    , _iconKind(iconKind)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(OverviewTab::kCardHeight);
    setAccessibleName(label);
}

void CountCard::setCount(int count)
{
    _count = count;
    // The number is painted, not held in a child widget, so the accessible name has to carry it
    // for screen readers: label APPROVED and count 12 give "APPROVED 12".
    setAccessibleName(_label + QLatin1Char(' ') + QString::number(count));
    update();
}

void CountCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(hasFocus() || underMouse() ? _tint.border : 0xFFE2E8F0), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(r, 12, 12);

    const QRectF box(12, (height() - 36) / 2.0, 36, 36);
    p.setPen(QPen(QColor::fromRgba(_tint.border), 1));
    p.setBrush(QColor::fromRgba(_tint.background));
    p.drawRoundedRect(box, 9, 9);
    const QPixmap icon = iconPixmap(Icon(_iconKind), QColor::fromRgba(_tint.icon), 18);
    p.drawPixmap(QPointF(box.center().x() - 9, box.center().y() - 9), icon);

    // QRectF::right() is x + width, here 48, so the text starts at 58. A card 171 wide leaves 171
    // - 58 - 8 = 105 for it, and a longer label is elided to that width.
    const qreal x = box.right() + 10;
    const qreal w = width() - x - 8;
    p.setPen(QColor::fromRgba(kInk));
    p.setFont(HalvexTheme::fontAt(20, QFont::Bold));
    p.drawText(QRectF(x, 8, w, 26), Qt::AlignLeft | Qt::AlignVCenter, QString::number(_count));
    QFont small = HalvexTheme::fontAt(10, QFont::DemiBold);
    small.setCapitalization(QFont::AllUppercase);
    p.setFont(small);
    p.setPen(QColor::fromRgba(kMuted));
    const QString label = QFontMetrics(small).elidedText(_label, Qt::ElideRight, int(w));
    p.drawText(QRectF(x, 34, w, 16), Qt::AlignLeft | Qt::AlignVCenter, label);
}

// ---- OverviewTab ----------------------------------------------------------------------

int OverviewTab::columnsFor(int width)
{
    // Whole division: 829 gives 4 columns and 830 gives 5, while 300 gives 1 and is raised to 2.
    return std::clamp(width / 166, 2, 5);
}

int OverviewTab::rowsFor(int height, int records)
{
    // Only whole rows count: a height of 200 gives 166 / 40 = 4. At 60 the division gives 0, which
    // is raised to 1 so that a short area still shows a row; the last step lowers that to 0 when
    // there are no records.
    int rows = (height - ActivityTable::kHeaderHeight) / ActivityTable::kRowHeight;
    if (rows <= 0)
        rows = 1;
    return std::min(rows, records);
}

void OverviewTab::openActivity(const QString& search)
{
    // Applied even when the same search was handed over before.
    activityFilter().handOver(search);
    openTab(QStringLiteral("activity"));
}

OverviewTab::OverviewTab(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("overviewTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(iconPixmap(Icon::Overview, QColor::fromRgba(0xFF012338), 22));
    header->addWidget(icon);
    header->addWidget(plainLabel(QStringLiteral("Overview Dashboard"), 19, QFont::Bold, kInk, this, false));
    header->addStretch(1);
    _spinner = new Spinner(0xFF0066FF, 20, this);
    header->addWidget(_spinner);
    auto* pill = new QWidget(this);
    pill->setObjectName(QStringLiteral("listeningPill"));
    pill->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border and radius on the pill itself; without it the sheet would
    // also apply to the dot and the label inside.
    pill->setStyleSheet(QStringLiteral("#listeningPill { background: #DCFCE7; border: 1px solid #86EFAC; border-radius: 13px; }"));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(10, 4, 12, 4);
    pillRow->setSpacing(6);
    auto* dot = new QWidget(pill);
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: #16A34A; border-radius: 4px;"));
    pillRow->addWidget(dot);
    pillRow->addWidget(plainLabel(QStringLiteral("Listening for requests"), 12, QFont::DemiBold, 0xFF15803D, pill, false));
    pill->setAccessibleName(QStringLiteral("Listening for requests"));
    _listening = pill;
    header->addWidget(pill);
    column->addLayout(header);

    // This area has no layout: _layoutCards() sets each card's geometry and the area's fixed
    // height, because the column count depends on the width.
    _cardArea = new QWidget(this);
    _cardArea->setObjectName(QStringLiteral("overviewCards"));
    for (const CardDef& def : kCards) {
        auto* card = new CountCard(QString::fromLatin1(def.label), def.tint, int(def.icon), _cardArea);
        card->setObjectName(QStringLiteral("countCard"));
        const char* search = def.search;
        connect(card, &QAbstractButton::clicked, this, [search] {
            if (search)
                openActivity(QString::fromLatin1(search));
            else
                openTab(QStringLiteral("certificates")); // the search is left alone
        });
        _cards << card;
    }
    column->addWidget(_cardArea);

    auto* recentHeader = new QHBoxLayout();
    recentHeader->addWidget(plainLabel(QStringLiteral("Recent Signing Activity"), 15, QFont::Bold, kInk, this, false));
    recentHeader->addStretch(1);
    auto* viewAll = new QPushButton(QStringLiteral("View All"), this);
    viewAll->setObjectName(QStringLiteral("overviewViewAll"));
    viewAll->setFlat(true);
    viewAll->setCursor(Qt::PointingHandCursor);
    viewAll->setAccessibleName(QStringLiteral("View All"));
    viewAll->setStyleSheet(QStringLiteral("QPushButton { color: #0066FF; border: none; background: transparent; font-weight: 600; }"));
    connect(viewAll, &QPushButton::clicked, this, [] { openTab(QStringLiteral("activity")); });
    recentHeader->addWidget(viewAll);
    column->addLayout(recentHeader);

    _recentArea = new QWidget(this);
    _recentArea->setObjectName(QStringLiteral("overviewRecent"));
    _recentArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _recentArea->setMinimumHeight(ActivityTable::kHeaderHeight + ActivityTable::kRowHeight);
    _recentLayout = new QVBoxLayout(_recentArea);
    _recentLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_recentArea, 1);

    auto& history = SignHistoryService::instance();
    // Connected before start(), so a change signalled during that call already reaches _refresh().
    connect(&history, &SignHistoryService::changed, this, &OverviewTab::_refresh);
    connect(&CertRegistry::instance(), &CertRegistry::changed, this, &OverviewTab::_refresh);
    connect(&SignRequestService::instance(), &SignRequestService::changed, this, &OverviewTab::_refresh);
    history.start();
    // Kept fresh on a timer only while this view is on screen.
    watchHistoryView(this);
    // After the first frame: the registry's refresh.
    QTimer::singleShot(0, this, [this] {
        auto& registry = CertRegistry::instance();
        QCoro::connect(registry.refresh(), this, [] {});
    });
    _refresh();
}

OverviewTab::~OverviewTab()
{
    // The base class would drop these connections only after this class's members are gone.
    // Cutting them first keeps a late change signal from running _refresh() on a half-destroyed
    // tab.
    disconnect(&SignHistoryService::instance(), nullptr, this, nullptr);
    disconnect(&CertRegistry::instance(), nullptr, this, nullptr);
    disconnect(&SignRequestService::instance(), nullptr, this, nullptr);
}

bool OverviewTab::listening() const
{
    // isHidden() reports what _refresh() last set through setVisible(). isVisible() would also be
    // false while the whole tab is off screen.
    return !_listening->isHidden();
}

ActivityTable* OverviewTab::recentTable() const
{
    return _recent ? qobject_cast<ActivityTable*>(_recent.data()) : nullptr;
}

void OverviewTab::_refresh()
{
    auto& history = SignHistoryService::instance();
    _listening->setVisible(SignRequestService::instance().connected());
    _spinner->setVisible(history.loading() && !history.loaded());
    const int counts[] = {history.total(), history.approved(), history.denied(), history.timeout(),
                          int(CertRegistry::instance().registered().size())};
    for (int i = 0; i < _cards.size(); ++i)
        _cards.at(i)->setCount(counts[i]);
    // _refreshRecent() computes 0 or more rows, so -1 cannot match and its early return is passed
    // over. Records changed in place could keep the same data pointer, and without this the old
    // table would stay.
    _recentRows = -1; // rebuilt below
    _refreshRecent();
}

void OverviewTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _layoutCards();
    // The new card height moves the recent area only when the column layout runs again. Waiting
    // one turn of the event loop lets rowsFor() see the settled height.
    QTimer::singleShot(0, this, [this] { _refreshRecent(); });
}

void OverviewTab::_layoutCards()
{
    // Before the area has a width, its share is worked out from the tab: 44 is the left and right
    // margin of 22 each.
    const int width = _cardArea->width() > 0 ? _cardArea->width() : contentsRect().width() - 44;
    const int columns = columnsFor(width);
    // Example: 600 wide gives 3 columns and (600 - 22) / 3 = 192 per card. Five cards then take (5
    // + 2) / 3 = 2 rows, and the area becomes 2 * 60 + 11 = 131 high.
    const int cardWidth = (width - (columns - 1) * kGap) / columns;
    for (int i = 0; i < _cards.size(); ++i) {
        const int row = i / columns;
        const int col = i % columns;
        _cards.at(i)->setGeometry(col * (cardWidth + kGap), row * (kCardHeight + kGap), cardWidth, kCardHeight);
    }
    const int rows = int((_cards.size() + columns - 1) / columns);
    _cardArea->setFixedHeight(rows * kCardHeight + (rows - 1) * kGap);
}

void OverviewTab::_refreshRecent()
{
    auto& history = SignHistoryService::instance();
    const QList<SignRecord>& all = history.records();
    const int taken = int(std::min<qsizetype>(all.size(), kRecentTaken));
    // Example: 20 records are cut to 14, and a height of 300 fits 266 / 40 = 6 of them. Without
    // records rows is 0, and the empty box or the spinner is built below.
    const int rows = taken > 0 ? rowsFor(_recentArea->height(), taken) : 0;
    if (_recent && rows == _recentRows && all.constData() == _recentData && history.loaded() == _recentLoaded)
        return;
    _recentRows = rows;
    _recentData = all.constData();
    _recentLoaded = history.loaded();
    if (_recent) {
        _recentLayout->removeWidget(_recent);
        // removeWidget() only takes it out of the layout. It stays a visible child until the event
        // loop deletes it, so it is hidden now to keep it from showing beside its successor.
        _recent->hide();
        _recent->deleteLater();
    }
    QWidget* recent = nullptr;
    if (taken > 0) {
        auto* table = new ActivityTable(all.mid(0, rows), false, _recentArea);
        recent = table;
    } else if (history.loaded()) {
        auto* box = new QWidget(_recentArea);
        box->setObjectName(QStringLiteral("overviewEmpty"));
        box->setAttribute(Qt::WA_StyledBackground);
        box->setStyleSheet(QStringLiteral("#overviewEmpty { border: 1px solid #94A3B8; border-radius: 12px; }"));
        auto* c = new QVBoxLayout(box);
        auto* icon = new QLabel(box);
        icon->setPixmap(iconPixmap(Icon::Activity, QColor::fromRgba(kMuted), 30));
        icon->setAlignment(Qt::AlignCenter);
        c->addStretch(1);
        c->addWidget(icon);
        QLabel* text = plainLabel(QStringLiteral("No signing activity yet"), 14, QFont::DemiBold, kMuted, box, false);
        text->setAlignment(Qt::AlignCenter);
        c->addWidget(text);
        c->addStretch(1);
        recent = box;
    } else {
        recent = new QWidget(_recentArea);
        auto* c = new QVBoxLayout(recent);
        c->addWidget(new Spinner(0xFF0066FF, 24, recent), 0, Qt::AlignCenter);
    }
    _recent = recent;
    // A table keeps its own height at the top; the other two fill the area, so that their contents
    // can be centred.
    _recentLayout->addWidget(recent, 0, rows > 0 ? Qt::AlignTop : Qt::Alignment());
}

} // namespace halvex
