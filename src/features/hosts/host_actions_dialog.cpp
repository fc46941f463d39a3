/*
 * Lets the user suspend one host, block local apps or websites for it, and remove it. The dialog
 * copies the host's state into _suspended, _blockLocalApps and _blocked; _refresh and
 * _rebuildSites carry these to the widgets, and changes go to the back end through _post. After a
 * success _reload is run so that the opener can renew its own data. _busy allows one change at a
 * time: handlers test it, and _refresh disables the switches and the remove buttons. After a wait,
 * coroutines that use the dialog test both their QPointer and isClosed() before touching it.
 */
#include "features/hosts/host_actions_dialog.h"

#include "features/hosts/hosts_tab.h"
#include "features/hosts/hosts_widgets.h"
#include "services/auth_session.h"
#include "services/cert_registration.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/icons.h"
#include "widgets/outside_label.h"
#include "widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvex {

namespace {

constexpr QRgb kAmber = 0xFFD97706;
constexpr QRgb kRed = 0xFFDC2626;
constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kGrey = 0xFF64748B;
constexpr QRgb kSoft = 0xFF475569;
// The most of a host's name a sentence shows.
constexpr int kSentenceName = 48;

ModalOptions dialogOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("hostActionsDialog");
    options.barrierOpacity = 0.54;
    options.maxWidth = 520;
    options.maxHeight = 680;
    options.closeOnBarrierClick = false;
    options.scroll = true;
    return options;
}

QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = textLabel(text, 11, QFont::Bold, kGrey, parent);
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    label->setFont(font);
    return label;
}

} // namespace

// Reloads the given tab, or finishes at once if the tab is gone. It completes only when the tab's
// load has, which _runRemoveHost relies on if this is the reload it was given.
QCoro::Task<void> _HostActionsDialog::reloadThrough(QPointer<HostsTab> tab)
{
    if (!tab)
        co_return;
    auto load = tab->_load(false);
    co_await load;
}

// The initialisers after _host read the member, because the parameter has been moved from. Members
// are set up in the order of their declaration, so _host must stay declared before the three that
// read it.
_HostActionsDialog::_HostActionsDialog(HostRecord host, Reload reload, QWidget* context)
    : ModalLayer(context, dialogOptions())
    , _host(std::move(host))
    , _reload(std::move(reload))
    , _suspended(_host.suspended())
    , _blockLocalApps(_host.blockLocalApps())
    , _blocked(_host.blockedSites())
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("hostActionsContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(22, 20, 22, 22);
    column->setSpacing(0);

    // Header: icon, names, close.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new QLabel(content);
    icon->setFixedSize(44, 44);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(iconPixmap(Icon::Hosts, argb(_host.suspended() ? kAmber : colors::kSuccess), 22));
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;")
                            .arg(tint(_host.suspended() ? kAmber : colors::kSuccess, 0.12)));
    header->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new OutsideLabel(_host.displayName(), content);
    name->setObjectName(QStringLiteral("hostActionsName"));
    name->setFont(HalvexTheme::fontAt(17, QFont::Bold));
    setTextColor(name, colors::kInk);
    names->addWidget(name);
    const QString secondary = _host.secondaryName();
    // Without a secondary name the line shows a fixed text in the normal font; the monospaced font
    // is kept for a real one.
    auto* sub = new OutsideLabel(secondary.isEmpty() ? QStringLiteral("Halvex account") : secondary, content);
    sub->setObjectName(QStringLiteral("hostActionsSubtitle"));
    sub->setFont(secondary.isEmpty() ? HalvexTheme::fontAt(12.5) : monoFont(12.5));
    setTextColor(sub, kGrey);
    names->addWidget(sub);
    header->addLayout(names, 1);
    auto* close = new QToolButton(content);
    close->setObjectName(QStringLiteral("hostActionsClose"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setIcon(iconOf(Icon::Close, argb(kSoft), 18));
    close->setIconSize(QSize(18, 18));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QToolButton::clicked, this, [this] { requestClose(); });
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);

    // Linked certificates.
    if (!_host.certs().isEmpty()) {
        column->addSpacing(20);
        auto* certCaption = caption(QStringLiteral("LINKED CERTIFICATES"), content);
        certCaption->setObjectName(QStringLiteral("hostLinkedCertsCaption"));
        column->addWidget(certCaption);
        column->addSpacing(8);
        auto* chips = new QWidget(content);
        chips->setObjectName(QStringLiteral("hostLinkedCerts"));
        auto* flow = new FlowLayout(chips, 7);
        for (const QString& cert : _host.certs())
            flow->addWidget(hostsChip(Icon::Certificate, titleCaseName(cert), kBlue, chips));
        column->addWidget(chips);
    }

    // The two switches.
    column->addSpacing(20);
    // _toggleRow fills in the switch and line pointers, so both rows must exist before the signals
    // are connected below and before _refresh runs.
    column->addWidget(_toggleRow(QStringLiteral("Suspend host"), kAmber, &_suspendSwitch, &_suspendLine,
                                 QStringLiteral("suspendSwitch")));
    column->addSpacing(10);
    column->addWidget(_toggleRow(QStringLiteral("Block local apps"), kRed, &_localAppsSwitch, &_localAppsLine,
                                 QStringLiteral("blockLocalAppsSwitch")));
    // Whatever turned it (a click, Space, a screen reader's toggle action), the switch sends
    // the new state; the dialog puts the system's state back on it without sending anything.
    connect(_suspendSwitch, &ToggleSwitch::switchedByUser, this, [this](bool on) { _toggleSuspend(on); });
    connect(_localAppsSwitch, &ToggleSwitch::switchedByUser, this, [this](bool on) { _toggleBlockLocalApps(on); });

    // Blocked websites.
    column->addSpacing(22);
    column->addWidget(caption(QStringLiteral("BLOCKED WEBSITES"), content));
    column->addSpacing(4);
    auto* explain = textLabel(QStringLiteral("Sign requests from this host for these websites will be auto-rejected."),
                              12.5, QFont::Normal, kSoft, content);
    explain->setWordWrap(true);
    column->addWidget(explain);
    column->addSpacing(10);
    auto* addRow = new QHBoxLayout;
    addRow->setSpacing(8);
    _siteField = new QLineEdit(content);
    _siteField->setObjectName(QStringLiteral("blockSiteField"));
    _siteField->setAccessibleName(QStringLiteral("Website to block"));
    _siteField->setPlaceholderText(QStringLiteral("e.g. example.com"));
    _siteField->setMaxLength(2048);
    _siteField->setFont(HalvexTheme::fontAt(13.5));
    _siteField->setStyleSheet(QStringLiteral("QLineEdit { background: #F1F5F9; color: %1; border: 1px solid #E2E8F0;"
                                             " border-radius: 9px; padding: 8px 12px; }"
                                             "QLineEdit:focus { border: 1.5px solid %2; }")
                                  .arg(css(colors::kInk), css(kBlue)));
    connect(_siteField, &QLineEdit::returnPressed, this, [this] { _addSite(); });
    addRow->addWidget(_siteField, 1);
    _addButton = new QToolButton(content);
    _addButton->setObjectName(QStringLiteral("blockSiteAdd"));
    _addButton->setAccessibleName(QStringLiteral("Block website"));
    _addButton->setToolTip(QStringLiteral("Block website"));
    _addButton->setIcon(iconOf(Icon::Plus, Qt::white, 18));
    _addButton->setIconSize(QSize(18, 18));
    _addButton->setFixedSize(38, 38);
    _addButton->setCursor(Qt::PointingHandCursor);
    _addButton->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 9px; }"
                                             "QToolButton:hover { background: %2; }")
                                  .arg(css(colors::kNavy), tint(colors::kNavy, 0.85)));
    connect(_addButton, &QToolButton::clicked, this, [this] { _addSite(); });
    addRow->addWidget(_addButton);
    column->addLayout(addRow);
    column->addSpacing(8);
    // This layout stays for the dialog's life as the place of the list; _rebuildSites swaps the
    // single widget in it.
    _sitesColumn = new QVBoxLayout;
    _sitesColumn->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_sitesColumn);

    // Removing the host.
    column->addSpacing(22);
    _removeButton = hostsButton(QStringLiteral("Remove host"), kRed, true, QStringLiteral("removeHostButton"), content);
    _removeButton->setIcon(iconOf(Icon::Trash, Qt::white, 16));
    connect(_removeButton, &QPushButton::clicked, this, [this] { _removeHost(); });
    column->addWidget(_removeButton);

    setContent(content);
    // With the focus on the close button, a key pressed right after opening cannot flip a switch
    // or start the removal.
    setInitialFocus(close);
    // Its messages show over the dimmed window, at the bottom of the layer.
    markOverlayHost(this);
    // The order matters: _refresh searches _sites for its buttons, and _sites does not exist until
    // the first _rebuildSites. _refresh then gives the switches and their still empty lines their
    // first state.
    _rebuildSites();
    _refresh();
}

// Builds one switch with its title and a line of explanation, and hands the switch and the line
// back through the two pointers. The line starts empty because its text depends on the state,
// which _refresh writes. The row has no parent until the caller adds it to a layout.
QWidget* _HostActionsDialog::_toggleRow(const QString& title, QRgb color, ToggleSwitch** toggle, QLabel** line,
                                        const QString& name)
{
    auto* row = new QWidget;
    // The other names derive from this one: "suspendSwitch" names the switch itself,
    // "suspendSwitchRow" the row and "suspendSwitchLine" the text. The style sheet below selects
    // by the row's name, so the suffix must be the same in both places.
    row->setObjectName(name + QStringLiteral("Row"));
    row->setAttribute(Qt::WA_StyledBackground);
    row->setStyleSheet(QStringLiteral("#%1Row { background: %2; border: 1px solid %3; border-radius: 12px; }")
                           .arg(name, tint(color, 0.06), tint(color, 0.22)));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 12, 10);
    layout->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = textLabel(title, 14, QFont::DemiBold, color, row);
    texts->addWidget(heading);
    *line = textLabel(QString(), 12.5, QFont::Normal, kSoft, row);
    (*line)->setObjectName(name + QStringLiteral("Line"));
    texts->addWidget(*line);
    layout->addLayout(texts, 1);
    *toggle = new ToggleSwitch(color, row);
    (*toggle)->setObjectName(name);
    (*toggle)->setAccessibleName(title);
    layout->addWidget(*toggle);
    return row;
}

// Writes the fields to the widgets and reads nothing back, so a field must be set before this is
// called; otherwise a switch the user has just flipped jumps back to the old value.
void _HostActionsDialog::_refresh()
{
    _suspendSwitch->showState(_suspended);
    _localAppsSwitch->showState(_blockLocalApps);
    _suspendLine->setText(_suspended ? QStringLiteral("Signing is paused for this host")
                                     : QStringLiteral("Temporarily stop all signing"));
    _localAppsLine->setText(_blockLocalApps ? QStringLiteral("Only web signers allowed")
                                            : QStringLiteral("Allow desktop apps (Adobe, etc.)"));
    _suspendSwitch->setEnabled(!_busy);
    _localAppsSwitch->setEnabled(!_busy);
    _removeButton->setEnabled(!_busy);
    // Finds the buttons by the object name _rebuildSites gives them, so the two must agree. The
    // site field and its add button are not disabled here; _addSite ignores a call while busy and
    // leaves the typed text standing.
    for (QToolButton* remove : _sites->findChildren<QToolButton*>(QStringLiteral("unblockSite")))
        remove->setEnabled(!_busy);
}

void _HostActionsDialog::_rebuildSites()
{
    if (_sites) {
        // deleteLater acts only once control is back in the event loop, so the old list is hidden
        // now or it would show together with the new one.
        _sites->hide();
        _sites->deleteLater();
    }
    _sites = new QWidget;
    _sites->setObjectName(QStringLiteral("blockedSites"));
    auto* column = new QVBoxLayout(_sites);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (_blocked.isEmpty()) {
        auto* none = textLabel(QStringLiteral("No websites blocked."), 12.5, QFont::Normal, 0xFF94A3B8, _sites);
        none->setObjectName(QStringLiteral("noBlockedSites"));
        column->addWidget(none);
    }
    for (const QString& site : _blocked) {
        auto* row = new QWidget(_sites);
        row->setObjectName(QStringLiteral("blockedSiteRow"));
        row->setAttribute(Qt::WA_StyledBackground);
        row->setStyleSheet(QStringLiteral("#blockedSiteRow { background: #F8FAFC; border: 1px solid #E2E8F0;"
                                          " border-radius: 9px; }"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 6, 6, 6);
        layout->setSpacing(8);
        auto* globe = new QLabel(row);
        globe->setPixmap(iconPixmap(Icon::Blocked, argb(kRed), 15));
        layout->addWidget(globe);
        // Shown by the host the address names; removed as the back end listed it.
        auto* label = new OutsideLabel(websiteHost(site), row);
        label->setObjectName(QStringLiteral("blockedSite"));
        label->setFont(HalvexTheme::fontAt(13.5, QFont::Medium));
        setTextColor(label, colors::kInk);
        layout->addWidget(label, 1);
        auto* remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("unblockSite"));
        // Taken from the label, so the tooltip and the accessible name use the same form of the
        // address as the row.
        const QString shown = label->fullText();
        remove->setAccessibleName(QStringLiteral("Unblock ") + shown);
        remove->setToolTip(plainToolTip(QStringLiteral("Unblock ") + shown));
        remove->setIcon(iconOf(Icon::Close, argb(kSoft), 16));
        remove->setIconSize(QSize(16, 16));
        remove->setAutoRaise(true);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setEnabled(!_busy);
        // Captures the entry of _blocked and not the shown host: the request and the later
        // removeAll both need the exact stored string.
        connect(remove, &QToolButton::clicked, this, [this, site] { _removeSite(site); });
        layout->addWidget(remove);
        column->addWidget(row);
    }
    _sitesColumn->addWidget(_sites);
}

// For changes of the flag alone. Code that also alters other state after an answer sets _busy
// directly and calls _refresh once at the end.
void _HostActionsDialog::_setBusy(bool busy)
{
    _busy = busy;
    _refresh();
}

// Puts the two ids every host call carries before the action's own members. User 7, host "h1" and
// an extra of site "example.com" with action "add" give userId 7, hostId "h1", site "example.com",
// action "add"; an empty extra leaves just the two ids.
JsonBody _HostActionsDialog::postBody(qint64 userId, const QString& hostId, const JsonBody& extra)
{
    JsonBody body{{QStringLiteral("userId"), QJsonValue(userId)}, {QStringLiteral("hostId"), hostId}};
    for (const auto& member : extra.members())
        body.add(member.first, member.second);
    return body;
}

// Returns the answer only if it is a JSON object whose "ok" is the boolean true. A missing user
// id, an incomplete call, an unreadable body and a refusal all give nullopt, so callers cannot
// tell them apart and show one message per action. The parameters are taken by value because the
// coroutine may outlive the caller's strings, and no member is read after the wait.
QCoro::Task<std::optional<QJsonObject>> _HostActionsDialog::_post(QString path, JsonBody extra)
{
    auto& session = AuthSession::instance();
    const std::optional<qint64> userId = session.userId();
    // Without a user id no request is sent, and the caller sees an ordinary failure.
    if (!userId)
        co_return std::nullopt;
    const JsonBody body = postBody(*userId, _hostId(), extra);
    auto call = session.post(path, body);
    const HttpResponse response = co_await call;
    if (!response.completed)
        co_return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    if (!doc.isObject() || doc.object().value(QLatin1String("ok")) != QJsonValue(true))
        co_return std::nullopt;
    co_return doc.object();
}

// ---- switches -----------------------------------------------------------------------

void _HostActionsDialog::_toggleSuspend(bool value)
{
    QCoro::connect(_runToggle(Toggle::Suspend, value), this, [] {});
}

void _HostActionsDialog::_toggleBlockLocalApps(bool value)
{
    QCoro::connect(_runToggle(Toggle::BlockLocalApps, value), this, [] {});
}

QCoro::Task<void> _HostActionsDialog::_runToggle(Toggle toggle, bool value)
{
    if (_busy) {
        _refresh(); // the user flipped the switch; it shows the state again
        co_return;
    }
    // One coroutine serves both switches; this flag picks the field, the path and the JSON key,
    // which have to belong together.
    const bool suspend = toggle == Toggle::Suspend;
    (suspend ? _suspended : _blockLocalApps) = value;
    // The new value is already in its field here, because _setBusy calls _refresh, which shows
    // that field on the switch. In the other order the switch would flip back for as long as the
    // request runs.
    _setBusy(true);
    QPointer<_HostActionsDialog> self(this);
    const QString path = suspend ? QStringLiteral("/ws/host/suspend") : QStringLiteral("/ws/host/block-local-apps");
    const QString key = suspend ? QStringLiteral("suspended") : QStringLiteral("blockLocalApps");
    JsonBody extra{{key, value}};
    auto call = _post(path, extra);
    const std::optional<QJsonObject> answer = co_await call;
    // The layer can be closed and yet not destroyed, so the pointer alone is not enough; the
    // pointer is tested first because isClosed() needs a living object.
    if (!self || isClosed())
        co_return;
    _busy = false;
    if (answer) {
        _refresh();
        // Not awaited: the dialog can be used again while the reload is still running.
        QCoro::connect(_reload(), this, [] {});
        co_return;
    }
    (suspend ? _suspended : _blockLocalApps) = !value;
    // Shows the value just put back. Turning suspension on sets _suspended to true at once; if the
    // call fails it returns to false, and the switch and its line follow. No other toggle could
    // change it meanwhile, as _busy was set.
    _refresh();
    showErrorToast(this, QStringLiteral("Could not update"));
}

// ---- websites -----------------------------------------------------------------------

void _HostActionsDialog::_addSite()
{
    // Surrounding blanks are cut off before the test, so a field holding only spaces sends
    // nothing.
    const QString site = _siteField->text().trimmed();
    if (site.isEmpty() || _busy)
        return;
    QCoro::connect(_runAddSite(site), this, [] {});
}

QCoro::Task<void> _HostActionsDialog::_runAddSite(QString site)
{
    _setBusy(true);
    QPointer<_HostActionsDialog> self(this);
    JsonBody extra{{QStringLiteral("site"), site}, {QStringLiteral("action"), QStringLiteral("add")}};
    auto call = _post(QStringLiteral("/ws/host/block-site"), extra);
    const std::optional<QJsonObject> answer = co_await call;
    if (!self || isClosed())
        co_return;
    // Cleared before _rebuildSites, which reads it to decide whether the new remove buttons are
    // enabled.
    _busy = false;
    if (!answer) {
        // The field is not cleared on this path, so the user can correct the address or try again.
        _refresh();
        showErrorToast(this, QStringLiteral("Could not block site"));
        co_return;
    }
    // The back end may answer with its own form of the address, and that form is kept because a
    // later removal must send it. If "example.com/a" is typed and "example.com" comes back, the
    // row stands for "example.com". Without a usable "site" in the answer the typed text is kept.
    const QString stored = jsonText(answer->value(QLatin1String("site"))).value_or(site);
    // An exact comparison: an address already in the list gets no second row, but still counts as
    // a success and clears the field.
    if (!_blocked.contains(stored)) {
        _blocked << stored;
        _rebuildSites();
    }
    _siteField->clear();
    _refresh();
    QCoro::connect(_reload(), this, [] {});
}

void _HostActionsDialog::_removeSite(const QString& site)
{
    if (_busy)
        return;
    // The coroutine takes its own copy of the string, since the one passed in belongs to the row's
    // button, which goes when the list is rebuilt.
    QCoro::connect(_runRemoveSite(site), this, [] {});
}

QCoro::Task<void> _HostActionsDialog::_runRemoveSite(QString site)
{
    _setBusy(true);
    QPointer<_HostActionsDialog> self(this);
    JsonBody extra{{QStringLiteral("site"), site}, {QStringLiteral("action"), QStringLiteral("remove")}};
    auto call = _post(QStringLiteral("/ws/host/block-site"), extra);
    const std::optional<QJsonObject> answer = co_await call;
    if (!self || isClosed())
        co_return;
    _busy = false;
    // Unlike the switches, the list changes only after the back end has agreed, so there is
    // nothing to put back on failure.
    if (answer) {
        _blocked.removeAll(site);
        _rebuildSites();
        QCoro::connect(_reload(), this, [] {});
    }
    // A failure leaves the row; nothing is said.
    _refresh();
}

// ---- removing the host --------------------------------------------------------------

QString _HostActionsDialog::removalName(const HostRecord& host)
{
    // The back end always sends "hostName", often empty: a blank one would name nobody.
    if (host.hasHostName())
        return titleCaseName(host.hostName());
    // The machine's name stands in when there is no host name; with neither, fixed words keep the
    // question readable.
    if (host.hasMachine())
        return titleCaseName(host.machine());
    return titleCaseName(QStringLiteral("this host"));
}

QString _HostActionsDialog::removalText(const HostRecord& host)
{
    // A very long name is cut inside the sentence (the dialog's header names it whole):
    // a word wider than the box cannot wrap.
    QString name = cleanOutsideText(removalName(host));
    // The cut leaves room for the ellipsis: a name of 60 characters becomes 47 plus the ellipsis,
    // 48 in all, while one of exactly 48 stays whole. Cleaning comes before, so the length is that
    // of the text shown; isolation comes after, so nothing it adds can be cut off.
    if (name.size() > kSentenceName)
        name = name.left(kSentenceName - 1) + QChar(0x2026);
    return QStringLiteral("“") + isolatedOutsideText(name)
        + QStringLiteral("” will be unlinked from all certificates and stop receiving signing requests. Its past sign "
                         "history is kept.");
}

void _HostActionsDialog::_removeHost()
{
    if (_busy)
        return;
    QCoro::connect(_runRemoveHost(), this, [] {});
}

QCoro::Task<void> _HostActionsDialog::_runRemoveHost()
{
    QPointer<_HostActionsDialog> self(this);
    auto ask = confirmInLayer(this, QStringLiteral("Remove host?"), removalText(_host), QStringLiteral("Cancel"),
                              QStringLiteral("Remove"), QStringLiteral("removeHostConfirm"));
    const bool yes = co_await ask;
    // The question can stay open for long: by the time it is answered the dialog may be gone or
    // closed, or another change may be running. _busy is set only after this, so the wait for the
    // user does not block the controls.
    if (!yes || !self || isClosed() || _busy)
        co_return;
    _setBusy(true);
    // No extra members: the two ids added by postBody say all this call needs.
    auto call = _post(QStringLiteral("/ws/host/remove"), JsonBody());
    const std::optional<QJsonObject> answer = co_await call;
    if (!self || isClosed())
        co_return;
    if (answer) {
        // Awaited here, unlike after the other changes, so the dialog closes only when the reload
        // is done. _busy stays set on this path, which keeps the controls of a host already
        // removed disabled meanwhile.
        auto reload = _reload();
        co_await reload;
        // The reload is a further wait in which the dialog can be closed or destroyed, so both
        // tests are made again before closing it.
        if (self && !isClosed())
            closeLayer(1);
        co_return;
    }
    // After a refusal the dialog stays open with its controls enabled again, so the removal can be
    // retried.
    _setBusy(false);
    showErrorToast(this, QStringLiteral("Could not remove"));
}

} // namespace halvex
