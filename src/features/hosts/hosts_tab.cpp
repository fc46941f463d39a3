/*
 * Draws the list of linked hosts as clickable cards, one page at a time, with a spinner or a hint
 * when there is nothing to list. The shared HostList holds the records; its change notification
 * leads to _rebuild(), which compares a key of the present state with the one last built and
 * replaces the body only when they differ. A click on a card marks the host as seen and opens the
 * actions dialog on a copy of the record, and the dialog reloads through the tab. The tab attaches
 * to the list when constructed and detaches when destroyed, and these two calls must stay paired.
 */
#include "features/hosts/hosts_tab.h"

#include "features/hosts/host_actions_dialog.h"
#include "features/hosts/hosts_widgets.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/icons.h"
#include "widgets/pagination_bar.h"
#include "widgets/outside_label.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace halvex {

namespace {

// Written as 0xAARRGGBB, so the leading FF makes each colour opaque; paler shades are derived from
// these at the point of use.
constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kRed = 0xFFDC2626;
constexpr QRgb kAmber = 0xFFD97706;
constexpr QRgb kGreen = 0xFF16A34A;
constexpr QRgb kGrey = 0xFF64748B;
constexpr int kCardGap = 12;

QRgb statusColor(const HostRecord& host)
{
    return host.suspended() ? kAmber : kGreen;
}

// The host icon in a rounded square tinted with `color`.
QLabel* iconSquare(QRgb color, int size, int iconSize, QWidget* parent)
{
    auto* square = new QLabel(parent);
    square->setFixedSize(size, size);
    square->setAlignment(Qt::AlignCenter);
    square->setPixmap(iconPixmap(Icon::Hosts, argb(color), iconSize));
    square->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(tint(color, 0.12)));
    return square;
}

// The one colour given serves three times: in full for the text, at 0.35 for the border and at
// 0.12 for the background, so a status needs no palette of its own.
QLabel* pill(const QString& text, QRgb color, QWidget* parent)
{
    auto* label = textLabel(text, 11, QFont::Bold, color, parent);
    label->setObjectName(QStringLiteral("hostStatus"));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 9px; padding: 2px 9px;")
                             .arg(css(color), tint(color, 0.12), tint(color, 0.35)));
    return label;
}

} // namespace

// ---- _HostCard ----------------------------------------------------------------------

_HostCard::_HostCard(const HostRecord& host, bool isNew, QWidget* parent)
    : QAbstractButton(parent)
    , _host(host)
    , _isNew(isNew)
{
    setObjectName(QStringLiteral("hostCard"));
    // A button's children take the button's text colour by default; the card's labels
    // keep the colours they are given.
    setBackgroundRole(QPalette::Window);
    setForegroundRole(QPalette::WindowText);
    setCursor(Qt::PointingHandCursor);
    // The card can be reached with Tab as well as by click; keyPressEvent() depends on that focus
    // and paintEvent() marks it with a blue border.
    setFocusPolicy(Qt::StrongFocus);
    // As wide as the list, never wider: a long host name is cut, not the card.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    const QString status = host.suspended() ? QStringLiteral("SUSPENDED") : QStringLiteral("ACTIVE");
    // Read out as shown: without the characters that reorder or hide text.
    QString accessible = cleanOutsideText(host.displayName());
    if (!host.secondaryName().isEmpty())
        accessible += QStringLiteral(", ") + cleanOutsideText(host.secondaryName());
    // A host shown as "Desk" with the second name "PC-7" reads "Desk, PC-7, active", and ", newly
    // linked" follows when the card carries the badge.
    accessible += QStringLiteral(", ") + status.toLower();
    if (isNew)
        accessible += QStringLiteral(", newly linked");
    setAccessibleName(accessible);

    // Every widget from here to the chevron becomes a child of the card. The loop at the end finds
    // them through that parentage, so it has to stay last: a child added after it would take mouse
    // clicks itself instead of leaving them to the card.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(iconSquare(statusColor(host), 40, 20, this));

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    auto* name = new OutsideLabel(host.displayName(), this);
    name->setObjectName(QStringLiteral("hostName"));
    name->setFont(HalvexTheme::fontAt(15, QFont::DemiBold));
    QPalette palette = name->palette();
    palette.setColor(QPalette::WindowText, argb(colors::kInk));
    name->setPalette(palette);
    nameRow->addWidget(name);
    if (isNew) {
        auto* badge = textLabel(QStringLiteral("NEW"), 10, QFont::Bold, 0xFFFFFFFF, this);
        badge->setObjectName(QStringLiteral("hostNewBadge"));
        badge->setAccessibleName(QStringLiteral("Newly linked"));
        badge->setToolTip(QStringLiteral("Linked while Halvex User was running. Open it to check it is yours."));
        badge->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 7px; padding: 1px 7px;").arg(css(kBlue)));
        nameRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    // The stretch takes the spare width, which keeps the badge beside the name rather than at the
    // far edge.
    nameRow->addStretch(1);
    names->addLayout(nameRow);
    if (!host.secondaryName().isEmpty()) {
        auto* second = new OutsideLabel(host.secondaryName(), this);
        second->setObjectName(QStringLiteral("hostMachine"));
        second->setFont(monoFont(12));
        QPalette grey = second->palette();
        grey.setColor(QPalette::WindowText, argb(kGrey));
        second->setPalette(grey);
        names->addWidget(second);
    }
    row->addLayout(names, 1);

    // The certificate count is shown even when it is 0, while the blocked websites chip below is
    // left out for an empty list.
    auto* certs = hostsChip(Icon::Certificate, QString::number(host.certs().size()), kBlue, this);
    certs->setObjectName(QStringLiteral("hostCertChip"));
    certs->setAccessibleName(QString::number(host.certs().size()) + QStringLiteral(" certificates"));
    certs->setToolTip(QStringLiteral("Linked certificates"));
    row->addWidget(certs);
    if (!host.blockedSites().isEmpty()) {
        auto* blocked = hostsChip(Icon::Blocked, QString::number(host.blockedSites().size()), kRed, this);
        blocked->setObjectName(QStringLiteral("hostBlockedChip"));
        blocked->setAccessibleName(QString::number(host.blockedSites().size()) + QStringLiteral(" blocked websites"));
        blocked->setToolTip(QStringLiteral("Blocked websites"));
        row->addWidget(blocked);
    }
    row->addWidget(pill(status, statusColor(host), this));
    auto* chevron = new QLabel(this);
    chevron->setPixmap(iconPixmap(Icon::ChevronRight, argb(0xFF94A3B8), 18));
    row->addWidget(chevron);

    // The whole card takes the click.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void _HostCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 14, 14);
    QColor fill = Qt::white;
    // isDown() also covers a press from the keyboard, when the pointer may be elsewhere.
    if (underMouse() || isDown())
        fill = argb(0xFFF8FAFC);
    p.fillPath(path, fill);
    QColor border = argb(0x1A0B1E36);
    qreal width = 1;
    // The three tests run from weakest to strongest and the last match wins: focus over newly
    // linked over suspended. A new host that is suspended therefore gets the blue border, and its
    // suspension shows in the icon and the status pill.
    if (_host.suspended()) {
        border = argb(kAmber);
        border.setAlphaF(0.4);
        width = 1.5;
    }
    if (_isNew) {
        border = argb(kBlue);
        width = 2;
    }
    if (hasFocus()) {
        border = argb(kBlue);
        width = 2;
    }
    p.setPen(QPen(border, width));
    p.drawPath(path);
}

void _HostCard::keyPressEvent(QKeyEvent* event)
{
    // Enter opens the host as Space does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Ends in the same clicked signal as a mouse click, after a short visible press. Returning
        // without the base call leaves the event accepted, so the key does not travel on to the
        // parent widget.
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// ---- HostsTab -----------------------------------------------------------------------

HostsTab::HostsTab(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("hostsTab"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("hostsHeader"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(22, 20, 22, 0);
    headerRow->setSpacing(12);
    auto* icon = iconSquare(colors::kNavy, 40, 20, header);
    headerRow->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto* title = textLabel(QStringLiteral("Hosts"), 20, QFont::Bold, colors::kInk, header);
    title->setObjectName(QStringLiteral("hostsTitle"));
    titles->addWidget(title);
    _count = textLabel(QString(), 13, QFont::Normal, 0xFF475569, header);
    _count->setObjectName(QStringLiteral("hostsCount"));
    titles->addWidget(_count);
    headerRow->addLayout(titles, 1);
    column->addWidget(header);

    _bodySlot = new QVBoxLayout;
    _bodySlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_bodySlot, 1);

    // The header and _bodySlot must exist by now, because _rebuild() writes to _count and inserts
    // into the slot, and a notification may call it as soon as the connection is made.
    auto& list = HostList::instance();
    connect(&list, &HostList::changed, this, &HostsTab::_rebuild);
    // The list reloads every 20 s while the tab exists, on screen or not.
    list.attach();
    _rebuild();
    QCoro::connect(_load(false), this, [] {});
}

HostsTab::~HostsTab()
{
    // Disconnected before detach(), so that no notification sent during that call can start a
    // rebuild in a tab that is being destroyed.
    disconnect(&HostList::instance(), nullptr, this, nullptr);
    HostList::instance().detach();
}

QString HostsTab::countText(int count)
{
    // Only 1 takes the singular; an empty list reads "0 linked hosts".
    return count == 1 ? QStringLiteral("1 linked host") : QString::number(count) + QStringLiteral(" linked hosts");
}

QCoro::Task<void> HostsTab::_load(bool silent)
{
    // The tab rebuilds from the list's change notification.
    auto load = HostList::instance().load(silent);
    // The tab can be destroyed while the load is under way, so nothing after this line may touch a
    // member without a guard.
    co_await load;
}

void HostsTab::_setPage(int page)
{
    // Stored as given, since _rebuild() brings it into range. The page number is part of the state
    // key, so a real change of page always replaces the body.
    _page = page;
    _rebuild();
}

void HostsTab::_showHostActions(const HostRecord& host)
{
    HostList::instance().markSeen(host.hostId());
    // The lambda below is not a coroutine itself: it passes this pointer by value to
    // reloadThrough(), whose frame then keeps its own copy. With co_await in the lambda, the
    // capture would live only as long as the lambda object.
    QPointer<HostsTab> tab(this);
    // The dialog's reload is this tab's visible load, skipped once the tab is gone.
    _HostActionsDialog::Reload reload = [tab]() -> QCoro::Task<void> { return _HostActionsDialog::reloadThrough(tab); };
    auto* dialog = new _HostActionsDialog(host, std::move(reload), this);
    // The dialog's result is ignored because the dialog asks for a reload itself after each
    // change.
    QCoro::connect(runModal(dialog), this, [](int) {});
}

QByteArray HostsTab::_shownState() const
{
    // What the view shows: the records, their marks, whether it loads, the page.
    QByteArray state = QByteArray::number(_page) + (loading() ? "L" : "-");
    for (const HostRecord& host : hosts()) {
        state += QJsonDocument(host.json()).toJson(QJsonDocument::Compact);
        state += HostList::instance().isNew(host.hostId()) ? "N" : "-";
    }
    return state;
}

void HostsTab::_rebuild()
{
    // The background reload notifies every 20 s; the cards are only rebuilt when what
    // they show changed, so hover, focus and scroll position stay.
    const QList<HostRecord>& all = hosts();
    // The page survives reloads; a shorter list clamps it (to 0 when none is left).
    const int pageCount = int((all.size() + kPageSize - 1) / kPageSize);
    // The page count rounds up: if kPageSize were 10, 21 records would give 30 / 10 = 3 pages, and
    // a stored page of 5 would become 2. With no records the count is 0 and qMin gives -1, which
    // qMax lifts to 0. This must come before _shownState(), which records the page.
    _page = qMax(0, qMin(_page, pageCount - 1));
    const QByteArray state = _shownState();
    if (_body && state == _builtState)
        return;
    _builtState = state;

    _count->setText(countText(int(all.size())));

    if (_body) {
        // Hidden at once because deletion waits for the event loop, and the old body would
        // otherwise show beside the new one. It is not deleted directly since this call may come
        // from a signal of one of its own children, such as a page change.
        _body->hide();
        _body->deleteLater();
        _body = nullptr;
    }

    // The spinner is only for a load with nothing to show yet; during later loads the existing
    // cards stay in view.
    if (loading() && all.isEmpty()) {
        _body = new QWidget(this);
        _body->setObjectName(QStringLiteral("hostsLoading"));
        auto* center = new QVBoxLayout(_body);
        center->addStretch(1);
        center->addWidget(new Spinner(colors::kNavy, 28, _body), 0, Qt::AlignHCenter);
        center->addStretch(2);
    } else if (!all.isEmpty()) {
        QList<QWidget*> rows;
        const int first = _page * kPageSize;
        const int last = qMin(int(all.size()), first + kPageSize);
        for (int i = first; i < last; ++i) {
            // A copy, which the click handler captures in turn, so the handler does not depend on
            // the list's storage after a reload replaces the records.
            const HostRecord host = all.at(i);
            auto* card = new _HostCard(host, HostList::instance().isNew(host.hostId()));
            connect(card, &QAbstractButton::clicked, this, [this, host] { _showHostActions(host); });
            // The cards stand 12 apart.
            auto* holder = new QWidget;
            auto* holderLayout = new QVBoxLayout(holder);
            // The gap is the holder's bottom margin, and the last card on the page gets none.
            holderLayout->setContentsMargins(0, 0, 0, i + 1 < last ? kCardGap : 0);
            holderLayout->addWidget(card);
            rows << holder;
        }
        QPointer<HostsTab> self(this);
        _body = pagedBody(rows, [self](int page) { if (self) self->_setPage(page); }, _page, pageCount,
                          all.size() > kPageSize, this);
    } else {
        _body = new QWidget(this);
        _body->setObjectName(QStringLiteral("hostsEmpty"));
        auto* center = new QVBoxLayout(_body);
        center->setContentsMargins(40, 0, 40, 0);
        center->setSpacing(8);
        center->addStretch(1);
        auto* icon = new QLabel(_body);
        icon->setPixmap(iconPixmap(Icon::Hosts, argb(0xFF64748B), 40));
        center->addWidget(icon, 0, Qt::AlignHCenter);
        auto* title = textLabel(QStringLiteral("No linked hosts"), 16, QFont::DemiBold, colors::kInk, _body);
        title->setObjectName(QStringLiteral("hostsEmptyTitle"));
        center->addWidget(title, 0, Qt::AlignHCenter);
        auto* text = textLabel(QStringLiteral("Link a host PC from a certificate (Certificates → open a cert → Add host) "
                                              "and it will appear here."),
                               13, QFont::Normal, 0xFF475569, _body);
        text->setObjectName(QStringLiteral("hostsEmptyText"));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        center->addWidget(text);
        center->addStretch(2);
    }
    _bodySlot->addWidget(_body, 1);
}

} // namespace halvex
