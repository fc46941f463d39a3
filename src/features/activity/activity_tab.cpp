/*
 * Shows the signing history as a searchable, filterable, paged table and exports the records that
 * match. When the history changes, an index is built over a snapshot of it, at once or on a
 * worker; _refresh then runs the query on that index and redraws header, chips and body. The
 * result, _shown, holds row numbers into the snapshot in _records, so a new index must be followed
 * by _refresh before _shown is read. The filter controls change _query and go back to the first
 * page, while paging redraws only the body. The coroutines hold a QPointer to the tab and test it
 * after each wait.
 */
#include "features/activity/activity_tab.h"

#include "widgets/history_view_watch.h"
#include "features/activity/activity_format.h"
#include "features/activity/activity_table.h"
#include "features/activity/activity_widgets.h"
#include "platform/preferences.h"
#include "services/activity_filter.h"
#include "services/sign_history_service.h"
#include "theme.h"
#include "widgets/field_action_focus.h"
#include "widgets/icons.h"
#include "widgets/pagination_bar.h"

#include <QAction>
#include <QDir>
#include <QTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>
#include <QtConcurrent/QtConcurrentRun>

namespace halvex {

namespace {

constexpr QRgb kInk = 0xFF0B1E36;
constexpr int kScrollGutter = 10; // room for the rows' scroll bar
constexpr QRgb kMuted = 0xFF475569;
constexpr QRgb kStatusSelected = 0xFF0066FF;
constexpr QRgb kDateSelected = 0xFF012338;

// `fill` counts only for a selected chip. Both looks have a border of one pixel, so selecting a
// chip does not change its frame.
QString chipStyle(bool selected, QRgb fill)
{
    if (selected)
        return QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %1; border-radius: 14px;"
                              " padding: 0 12px; font-weight: 600; }")
            .arg(css(fill));
    return QStringLiteral("QPushButton { background: white; color: #1E293B; border: 1px solid #CBD5E1;"
                          " border-radius: 14px; padding: 0 12px; } QPushButton:hover { border-color: #94A3B8; }");
}

// Leaves the colours to _refreshChips, which knows the selection. The height of 28 goes with the
// radius of 14 in chipStyle: together they give round ends.
QPushButton* chip(const QString& label, QWidget* parent)
{
    auto* b = new QPushButton(label, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(28);
    b->setFont(HalvexTheme::fontAt(12, QFont::Medium));
    b->setAccessibleName(label);
    return b;
}

// Pairs of label and key. The key is what the query stores and what the chip's object name ends
// in; _refreshChips finds a chip's key by its position in this list.
const QList<std::pair<QString, QString>>& statusKeys()
{
    static const QList<std::pair<QString, QString>> keys{{QStringLiteral("All"), QStringLiteral("all")},
                                                         {QStringLiteral("Approved"), QStringLiteral("approved")},
                                                         {QStringLiteral("Denied"), QStringLiteral("denied")},
                                                         {QStringLiteral("Failed"), QStringLiteral("failed")}};
    return keys;
}

// Works like statusKeys. "custom" is missing on purpose: that chip has a changing label and needs
// a range, so it is built and styled apart.
const QList<std::pair<QString, QString>>& dateKeys()
{
    static const QList<std::pair<QString, QString>> keys{{QStringLiteral("All time"), QStringLiteral("all")},
                                                         {QStringLiteral("Today"), QStringLiteral("today")},
                                                         {QStringLiteral("Yesterday"), QStringLiteral("yesterday")},
                                                         {QStringLiteral("Last 7 days"), QStringLiteral("7d")},
                                                         {QStringLiteral("Last 30 days"), QStringLiteral("30d")}};
    return keys;
}

const QString kExportFolderKey = QStringLiteral("activity_export_folder");

QString saveDialogStyle()
{
    // Each selector starts at QFileDialog, which keeps the rules to the dialog and its children.
    return QStringLiteral(
        "QFileDialog { background: #F4F8FC; color: #0B1E36; }"
        "QFileDialog QLabel { color: #475569; }"
        "QFileDialog QLineEdit, QFileDialog QComboBox { background: white; color: #0B1E36; border: 1px solid #CBD5E1;"
        " border-radius: 8px; padding: 5px 8px; min-height: 20px; }"
        "QFileDialog QComboBox QAbstractItemView { background: white; color: #0B1E36;"
        " selection-background-color: #DBEAFE; selection-color: #0B1E36; }"
        "QFileDialog QTreeView, QFileDialog QListView { background: white; color: #0B1E36; border: 1px solid #CBD5E1;"
        " border-radius: 8px; selection-background-color: #DBEAFE; selection-color: #0B1E36; }"
        "QFileDialog QHeaderView::section { background: #EEF2F6; color: #475569; border: none; padding: 4px 8px; }"
        "QFileDialog QToolButton { background: transparent; border: none; border-radius: 6px; padding: 3px; }"
        "QFileDialog QToolButton:hover { background: #E2E8F0; }"
        "QFileDialog QPushButton { background: white; color: #1E293B; border: 1px solid #CBD5E1; border-radius: 8px;"
        " padding: 6px 16px; min-height: 20px; }"
        "QFileDialog QPushButton:default { background: #012338; color: white; border: none; }"
        "QFileDialog QPushButton:disabled { color: #94A3B8; }");
}

void rememberExportFolder(const QString& folder)
{
    platform::Preferences::instance().setString(kExportFolderKey, folder);
}

// The system's save dialog, for exports; a test puts its own chooser in first. Opened
// without a nested event loop: the export waits for its answer like for any other.
void installSaveDialog(QWidget* context)
{
    // A chooser already in place stays, so a second tab does not replace the first one's.
    if (ActivityExport::hasPathChooser())
        return;
    // The chooser can outlive this tab; the dialog then opens without a parent.
    QPointer<QWidget> owner(context);
    // The arguments are taken by value so that the coroutine keeps its own copies while it waits.
    // The captured owner lives in the lambda, not in the coroutine, and is read only before the
    // wait.
    ActivityExport::setPathChooser([owner](QString title, QString name, QString extension)
                                       -> QCoro::Task<std::optional<QString>> {
        const QString folder = exportStartFolder();
        // The start path carries the proposed file name too, so the name field is filled in. For
        // "csv" the filter reads "CSV files (*.csv)".
        auto* dialog = new QFileDialog(owner ? owner->window() : nullptr, title, folder + QLatin1Char('/') + name,
                                       extension.toUpper() + QStringLiteral(" files (*.") + extension + QLatin1Char(')'));
        dialog->setObjectName(QStringLiteral("exportSaveDialog"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an ending gets this one: "march" becomes "march.csv".
        dialog->setDefaultSuffix(extension);
        // The platform's own dialog where one runs (Qt picks it; a style sheet does not
        // reach it); Qt's stand-in otherwise, in the application's light dialog look.
        dialog->setStyleSheet(saveDialogStyle());
        // The dialog is a child of the window and can be deleted with it during the wait, so it is
        // reached only through this pointer afterwards.
        QPointer<QFileDialog> alive(dialog);
        dialog->open();
        auto answered = qCoro(dialog, &QFileDialog::finished);
        const int result = co_await answered;
        std::optional<QString> picked;
        if (alive) {
            // Only an accepted choice is returned and remembered. After a cancel the result stays
            // empty and the stored folder is untouched.
            if (result == QDialog::Accepted && !alive->selectedFiles().isEmpty()) {
                picked = alive->selectedFiles().constFirst();
                rememberExportFolder(QFileInfo(*picked).absolutePath());
            }
            // Deleted later, not here, because the coroutine may be resumed from within the
            // dialog's own finished signal.
            alive->deleteLater();
        }
        co_return picked;
    });
}

// Returns the title label and hands the whole widget back through `box`, which must not be null.
// The stretches of 1 above and 2 below place the content a little above the middle.
QLabel* emptyState(const QString& title, const QString& text, QWidget* parent, QWidget** box)
{
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("activityEmpty"));
    auto* column = new QVBoxLayout(holder);
    column->addStretch(1);
    auto* icon = new QLabel(holder);
    icon->setPixmap(iconPixmap(Icon::Activity, QColor::fromRgba(0xFF64748B), 36));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    QLabel* t = plainLabel(title, 16, QFont::Bold, kInk, holder, false);
    t->setObjectName(QStringLiteral("activityEmptyTitle"));
    t->setAlignment(Qt::AlignCenter);
    column->addWidget(t);
    QLabel* body = plainLabel(text, 13, QFont::Normal, kMuted, holder, false);
    body->setObjectName(QStringLiteral("activityEmptyText"));
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    column->addWidget(body);
    column->addStretch(2);
    *box = holder;
    return t;
}

} // namespace

ActivityTab::ActivityTab(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("activityTab"));
    // Done before an export button exists, so an export has a chooser to ask.
    installSaveDialog(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 18, 22, 12);
    column->setSpacing(12);

    // Header: icon, title, count, search with its clear control, refresh.
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(iconPixmap(Icon::Activity, QColor::fromRgba(kDateSelected), 22));
    header->addWidget(icon);
    QLabel* title = plainLabel(QStringLiteral("Activity"), 19, QFont::Bold, kInk, this, false);
    header->addWidget(title);
    _count = plainLabel(QString(), 13, QFont::Medium, kMuted, this, false);
    _count->setObjectName(QStringLiteral("activityCount"));
    header->addWidget(_count);
    header->addStretch(1);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("activitySearch"));
    _search->setPlaceholderText(QStringLiteral("Search cert, host, website…"));
    _search->setAccessibleName(QStringLiteral("Search activity"));
    addFieldDecoration(_search, QIcon(activityIcon(ActivityIcon::Search, 0xFF64748B, 16)));
    _search->setMinimumWidth(200);
    _search->setMaximumWidth(320);
    _search->setFixedHeight(34);
    _search->setStyleSheet(QStringLiteral("QLineEdit { background: white; color: #0B1E36; border: 1px solid #CBD5E1;"
                                          " border-radius: 10px; padding: 0 8px; }"));
    header->addWidget(_search, 1);
    // textEdited is sent for typing only, not for setText. The tab can therefore fill the field
    // itself without running the search a second time.
    connect(_search, &QLineEdit::textEdited, this, &ActivityTab::_onSearchEdited);

    _clear = new QToolButton(this);
    _clear->setObjectName(QStringLiteral("activitySearchClear"));
    _clear->setIcon(iconOf(Icon::Close, QColor::fromRgba(kMuted), 16));
    _clear->setAccessibleName(QStringLiteral("Clear search"));
    _clear->setToolTip(QStringLiteral("Clear search"));
    _clear->setAutoRaise(true);
    _clear->setCursor(Qt::PointingHandCursor);
    header->addWidget(_clear);
    connect(_clear, &QToolButton::clicked, this, [this] {
        // Clearing the field from code sends no textEdited, so the handler is called by hand.
        _search->clear();
        _onSearchEdited(QString());
    });

    _refreshButton = new QToolButton(this);
    _refreshButton->setObjectName(QStringLiteral("activityRefresh"));
    _refreshButton->setIcon(QIcon(activityIcon(ActivityIcon::Refresh, kInk, 18)));
    _refreshButton->setToolTip(QStringLiteral("Refresh"));
    _refreshButton->setAccessibleName(QStringLiteral("Refresh"));
    _refreshButton->setAutoRaise(true);
    _refreshButton->setCursor(Qt::PointingHandCursor);
    header->addWidget(_refreshButton);
    connect(_refreshButton, &QToolButton::clicked, this, [] {
        auto& history = SignHistoryService::instance();
        // The service is the context here, not the tab: the refresh does not depend on this view
        // staying open, and its result arrives through the changed signal.
        QCoro::connect(history.refresh(), &history, [] {});
    });
    column->addLayout(header);

    // Filter bar: status chips, date chips, export buttons.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("activityFilterBar"));
    auto* flow = new FlowLayout(bar, 8);
    for (const auto& [label, key] : statusKeys()) {
        QPushButton* c = chip(label, bar);
        c->setObjectName(QStringLiteral("statusChip_") + key);
        // The key is copied into the lambda under its own name, as the loop's binding is gone by
        // the time the chip is clicked.
        connect(c, &QPushButton::clicked, this, [this, key = key] { setStatusFilter(key); });
        _statusChips << c;
        flow->addWidget(c);
    }
    // An empty widget as tall as a chip separates the groups, since the flow layout has one
    // spacing for all its items.
    auto* gap = new QWidget(bar);
    gap->setFixedSize(8, 28);
    flow->addWidget(gap);
    for (const auto& [label, key] : dateKeys()) {
        QPushButton* c = chip(label, bar);
        c->setObjectName(QStringLiteral("dateChip_") + key);
        connect(c, &QPushButton::clicked, this, [this, key = key] { setDateFilter(key); });
        _dateChips << c;
        flow->addWidget(c);
    }
    _customChip = chip(QStringLiteral("Custom range"), bar);
    _customChip->setObjectName(QStringLiteral("dateChip_custom"));
    _customChip->setIcon(QIcon(activityIcon(ActivityIcon::Calendar, kMuted, 14)));
    connect(_customChip, &QPushButton::clicked, this, [this] { QCoro::connect(_pickCustomRange(), this, [] {}); });
    flow->addWidget(_customChip);
    auto* gap2 = new QWidget(bar);
    gap2->setFixedSize(8, 28);
    flow->addWidget(gap2);
    // false comes first, which puts CSV before PDF.
    for (const bool pdf : {false, true}) {
        const QString label = pdf ? QStringLiteral("PDF") : QStringLiteral("CSV");
        auto* b = new QPushButton(QIcon(activityIcon(ActivityIcon::Download, 0xFFFFFFFF, 14)), label, bar);
        b->setObjectName(pdf ? QStringLiteral("exportPdf") : QStringLiteral("exportCsv"));
        b->setAccessibleName(QStringLiteral("Export ") + label);
        b->setToolTip(QStringLiteral("Export the filtered records as ") + label);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedHeight(28);
        b->setFont(HalvexTheme::fontAt(12, QFont::DemiBold));
        b->setStyleSheet(QStringLiteral("QPushButton { background: #0F766E; color: white; border: none; border-radius: 14px;"
                                        " padding: 0 12px; } QPushButton:disabled { background: #94A3B8; }"));
        connect(b, &QPushButton::clicked, this, [this, pdf] { QCoro::connect(exportRecords(pdf), this, [] {}); });
        _exportButtons << b;
        flow->addWidget(b);
    }
    column->addWidget(bar);

    // Takes all the height that is left. It holds the paged table, a placeholder, or the hidden
    // table together with a placeholder.
    _bodyHolder = new QVBoxLayout();
    _bodyHolder->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_bodyHolder, 1);

    // The history: loaded now and kept fresh by the service; this view only listens.
    auto& history = SignHistoryService::instance();
    connect(&history, &SignHistoryService::changed, this, &ActivityTab::_onHistoryChanged);
    connect(&activityFilter(), &ActivityFilter::changed, this, &ActivityTab::_onExternalFilter);
    // A filter set before this tab existed sends no signal now, so its value is fetched here. The
    // _refresh at the end of the constructor applies it.
    if (!activityFilter().value().isEmpty()) {
        _query.search = activityFilter().value();
        _search->setText(_query.search);
    }
    // Started after the connections are made, so that a change it reports straight away is heard.
    history.start();
    // Kept fresh on a timer only while this view is on screen.
    watchHistoryView(this);
    // The service may already hold records, for which no further signal need come. The first
    // drawing needs the widgets made above, hence its place at the end.
    _rebuildIndex();
    _refresh();
}

ActivityTab::~ActivityTab()
{
    // Cut here, while the members still exist; the base class would drop the connections only
    // after they are gone.
    disconnect(&activityFilter(), nullptr, this, nullptr);
    disconnect(&SignHistoryService::instance(), nullptr, this, nullptr);
}

void ActivityTab::setClock(std::function<QDateTime()> now)
{
    // An empty function brings back the system clock. The list is filtered again because ranges
    // such as "Today" depend on the time.
    _clock = std::move(now);
    _refresh();
}

QDateTime ActivityTab::_now() const
{
    return _clock ? _clock() : QDateTime::currentDateTime();
}

// Gives the matches of all pages in the order shown, as copies that stay valid when the filters
// change later.
QList<SignRecord> ActivityTab::filtered() const
{
    const QList<SignRecord>& all = _records;
    QList<SignRecord> out;
    out.reserve(_shown.size());
    for (qsizetype i : _shown)
        if (i < all.size())
            out.append(all.at(i));
    return out;
}

ActivityTable* ActivityTab::table() const
{
    // Null while a placeholder is shown instead. isHidden looks at the explicit hide in
    // _refreshBody, so a tab that is itself off screen still gives its table.
    return _paged && !_paged->isHidden() ? _table.data() : nullptr;
}

void ActivityTab::setStatusFilter(const QString& key)
{
    // The key is not checked here; one that is not in statusKeys leaves every status chip
    // unselected.
    _query.status = key;
    _page = 0;
    _refresh();
}

void ActivityTab::setDateFilter(const QString& key)
{
    // A custom range chosen earlier is kept when another key is set, and the picker offers it
    // again as its start.
    _query.date = key;
    _page = 0;
    _refresh();
}

void ActivityTab::setCustomRange(QDate first, QDate last)
{
    // The dates may come in either order: 10 March to 3 March is stored as 3 March to 10 March.
    if (last < first)
        std::swap(first, last);
    _query.customRange = std::make_pair(first, last);
    _query.date = QStringLiteral("custom");
    _page = 0;
    _refresh();
}

void ActivityTab::setPage(int page)
{
    // Any number is accepted, since _showPage brings it into range. The matches stay the same, so
    // no search is run.
    _page = page;
    _refreshBody();
}

QString ActivityTab::customLabel() const
{
    // The stored range alone is not enough: after a switch to "Today" it is still there, but the
    // chip must go back to its general name.
    if (!_query.customRange || _query.date != QLatin1String("custom"))
        return QStringLiteral("Custom range");
    const auto& [first, last] = *_query.customRange;
    // Day and month without leading zeros and without the year: 3 March to 10 April reads "3/3 –
    // 10/4".
    return QStringLiteral("%1/%2 – %3/%4").arg(first.day()).arg(first.month()).arg(last.day()).arg(last.month());
}

void ActivityTab::_onSearchEdited(const QString& text)
{
    _query.search = text;
    _page = 0;
    _refresh();
}

void ActivityTab::_onExternalFilter()
{
    const QString text = activityFilter().value();
    _query.search = text;
    // Equal text is left alone, because setText would move the cursor to the end.
    if (_search->text() != text)
        _search->setText(text);
    _page = 0;
    _refresh();
}

void ActivityTab::_onHistoryChanged()
{
    // A refresh keeps the page; it is put back into range when drawn.
    _rebuildIndex();
    _refresh();
}

void ActivityTab::_rebuildIndex()
{
    const QList<SignRecord>& all = SignHistoryService::instance().records();
    // Same address and size mean the same list. This holds because a shared copy is kept in
    // _records or by the running build: a change in the service must then move to new storage, and
    // the old address cannot be reused meanwhile.
    if (all.constData() == _indexedData && all.size() == _indexedSize)
        return;
    _indexedData = all.constData();
    _indexedSize = all.size();
    // Numbers this build. A later one raises the member, which is how a result that arrives late
    // is recognised.
    const quint64 generation = ++_indexGeneration;
    // A long history takes a while to index (some 100 ms for 50,000 records): on a
    // worker, with a copy of the list (shared, not copied record by record).
    if (all.size() <= kIndexOnLoop) {
        // Ready on return, so the _refresh that both callers make next already shows the new
        // records.
        _useIndex(all, ActivityIndex(all), generation);
        return;
    }
    QList<SignRecord> records = all;
    QPointer<ActivityTab> self(this);
    // The worker sees only its own copy of the list and touches neither the tab nor the service.
    // Until it is done, the previous snapshot and index stay in use together.
    QFuture<ActivityIndex> building = QtConcurrent::run([records] { return ActivityIndex(records); });
    // Giving `this` as context runs the continuation on the tab's thread, where widgets may be
    // touched.
    building.then(this, [self, generation, records](ActivityIndex index) {
        // If builds 5 and 6 overlap and 5 ends last, its result is dropped, so older records
        // cannot replace newer ones.
        if (!self || generation != self->_indexGeneration)
            return;
        self->_useIndex(records, std::move(index), generation);
        // The callers' own _refresh ran long before this point, so the new index needs another.
        self->_refresh();
    });
}

// Records, index and number are exchanged in one go, because the row numbers the index gives out
// are positions in exactly this list. _shown still belongs to the previous list until _refresh
// runs.
void ActivityTab::_useIndex(QList<SignRecord> records, ActivityIndex index, quint64 generation)
{
    _indexInUse = generation;
    _records = std::move(records);
    _index = std::move(index);
}

void ActivityTab::_refresh()
{
    const QDateTime now = _now();
    // Compared trimmed and in lower case, so a trailing space or another case does not count as a
    // new search.
    const QString before = _shownQuery.search.trimmed().toLower();
    const QString after = _query.search.trimmed().toLower();
    // Typing one more letter only narrows what is shown: only those records are searched.
    const bool narrowing = _shownGeneration == _indexInUse && _shownDay == now.date() && !before.isEmpty()
        && after.contains(before) && _shownQuery.status == _query.status && _shownQuery.date == _query.date
        && _shownQuery.customRange == _query.customRange;
    // From "ban" to "bank" the shown rows are searched again; from "bank" back to "ban", or with
    // another status, the whole index is. The generation must match because old row numbers mean
    // nothing in a new list, and the day because "Today" moves at midnight.
    _shown = narrowing ? _index.refine(_shown, after) : _index.filter(_query, now);
    // These three describe what _shown was made from, and the next call decides by them whether it
    // may narrow.
    _shownQuery = _query;
    _shownGeneration = _indexInUse;
    _shownDay = now.date();
    _refreshHeader();
    _refreshChips();
    _refreshBody();
}

void ActivityTab::_refreshHeader()
{
    auto& history = SignHistoryService::instance();
    // Every record the service holds, whatever the filters.
    _count->setText(QString::number(history.records().size()) + QStringLiteral(" signs"));
    // Looks at the text as typed: a single space finds nothing special, yet it can be cleared.
    _clear->setVisible(!_query.search.isEmpty());
    _refreshButton->setEnabled(!history.loading());
}

void ActivityTab::_refreshChips()
{
    // A style sheet is applied only when it changes: setting one re-polishes the chip.
    const auto style = [](QPushButton* chip, const QString& sheet) {
        if (chip->styleSheet() != sheet)
            chip->setStyleSheet(sheet);
    };
    // Chip and key are matched by position, so the chips must be created in the order of the list.
    for (int i = 0; i < _statusChips.size(); ++i)
        style(_statusChips.at(i), chipStyle(statusKeys().at(i).second == _query.status, kStatusSelected));
    for (int i = 0; i < _dateChips.size(); ++i)
        style(_dateChips.at(i), chipStyle(dateKeys().at(i).second == _query.date, kDateSelected));
    if (_customChip->text() != customLabel())
        _customChip->setText(customLabel());
    style(_customChip, chipStyle(_query.date == QLatin1String("custom"), kDateSelected));
    // Both buttons are disabled during an export, whichever of them started it.
    for (QPushButton* b : std::as_const(_exportButtons))
        b->setEnabled(!_exporting);
}

void ActivityTab::_refreshBody()
{
    // Placeholders are built anew on each call. The old one leaves the layout and the tab at once
    // and is deleted when control is back in the event loop.
    if (_other) {
        _bodyHolder->removeWidget(_other);
        _other->hide();
        _other->setParent(nullptr);
        _other->deleteLater();
    }
    auto& history = SignHistoryService::instance();
    // The spinner is for the first load only; a later refresh leaves the current rows on screen.
    if (history.loading() && !history.loaded()) {
        auto* box = new QWidget(this);
        box->setObjectName(QStringLiteral("activityLoading"));
        auto* c = new QVBoxLayout(box);
        c->addStretch(1);
        c->addWidget(new Spinner(0xFF0066FF, 28, box), 0, Qt::AlignCenter);
        c->addStretch(2);
        _other = box;
    } else if (!_shown.isEmpty()) {
        _showPage();
        return;
    } else if (history.records().isEmpty()) {
        QWidget* box = nullptr;
        emptyState(QStringLiteral("No signing activity yet"),
                   QStringLiteral("When a certificate signs a document — remotely, or with a host PIN/TOTP — it will "
                                  "appear here."),
                   this, &box);
        _other = box;
    } else {
        QWidget* box = nullptr;
        emptyState(QStringLiteral("No matches"), QStringLiteral("Try a different search term."), this, &box);
        _other = box;
    }
    // Hidden and not deleted: the scroll area and its connections are used again when there are
    // matches, and table() returns null meanwhile.
    if (_paged)
        _paged->hide();
    _bodyHolder->addWidget(_other);
}

// Needs at least one match, which _refreshBody checks first: with none there would be 0 pages and
// the clamp below would get an upper limit of -1. The frame is built once; later calls exchange
// only the rows, the header and, when needed, the page bar.
void ActivityTab::_showPage()
{
    if (!_paged) {
        // As the shared paged body: the rows in a scrolling column, the bar under it.
        _paged = new QWidget(this);
        _paged->setObjectName(QStringLiteral("activityPaged"));
        _pagedColumn = new QVBoxLayout(_paged);
        _pagedColumn->setContentsMargins(0, 0, 0, 0);
        _pagedColumn->setSpacing(10);
        auto* tableColumn = new QVBoxLayout;
        tableColumn->setContentsMargins(0, 0, 0, 0);
        tableColumn->setSpacing(0);
        _pagedColumn->addLayout(tableColumn, 1);
        // The header stays put over the rows; rows and header leave the same gutter on
        // the right for the scroll bar, shown only when the rows do not all fit, so the
        // columns line up and never move.
        _pagedHeader = new QHBoxLayout;
        _pagedHeader->setContentsMargins(0, 0, kScrollGutter, 0);
        tableColumn->addLayout(_pagedHeader);
        auto* scrolling = new QHBoxLayout;
        scrolling->setContentsMargins(0, 0, 0, 0);
        scrolling->setSpacing(0);
        auto* scroll = new QScrollArea(_paged);
        scroll->setFocusPolicy(Qt::NoFocus); // Tab goes from row to row, scrolled into view
        scroll->setObjectName(QStringLiteral("activityPagedScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The area's own bar is switched off but still does the scrolling arithmetic; a separate
        // bar beside the area mirrors it, so its place can stay reserved.
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _pagedBar = new QScrollBar(Qt::Vertical, _paged);
        _pagedBar->setObjectName(QStringLiteral("activityPagedScrollBar"));
        _pagedBar->setFixedWidth(kScrollGutter);
        QSizePolicy keepRoom = _pagedBar->sizePolicy();
        // Keeps the width when the bar is hidden. Without it the rows would grow by the gutter and
        // no longer line up with the header.
        keepRoom.setRetainSizeWhenHidden(true);
        _pagedBar->setSizePolicy(keepRoom);
        _pagedBar->hide();
        QScrollBar* inner = scroll->verticalScrollBar();
        connect(inner, &QScrollBar::rangeChanged, _pagedBar, [bar = _pagedBar, inner](int min, int max) {
            bar->setRange(min, max);
            bar->setPageStep(inner->pageStep());
            bar->setSingleStep(inner->singleStep());
            bar->setVisible(max > min);
        });
        // The two bars drive each other. This does not go round in circles, since setting a value
        // a bar already has sends no signal.
        connect(inner, &QScrollBar::valueChanged, _pagedBar, &QScrollBar::setValue);
        connect(_pagedBar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        auto* list = new QWidget(scroll);
        list->setObjectName(QStringLiteral("activityPagedRows"));
        list->setAttribute(Qt::WA_TranslucentBackground);
        list->setStyleSheet(QStringLiteral("#activityPagedRows { background: transparent; }"));
        _pagedRows = new QVBoxLayout(list);
        _pagedRows->setContentsMargins(0, 0, 0, 0);
        _pagedRows->setSpacing(0);
        // The stretch stays last and the table goes in at position 0, so a short page sits at the
        // top.
        _pagedRows->addStretch(1);
        scroll->setWidget(list);
        scroll->viewport()->setAutoFillBackground(false);
        scrolling->addWidget(scroll, 1);
        scrolling->addWidget(_pagedBar);
        tableColumn->addLayout(scrolling, 1);
        _bodyHolder->addWidget(_paged);
    }
    // Rounds up: if a page held 10 rows, 21 matches would give (21 + 9) / 10 = 3 pages.
    const int pages = int((_shown.size() + kPageSize - 1) / kPageSize);
    // Corrects a page that no longer exists: page index 4 becomes 2 when a refresh leaves three
    // pages.
    _page = std::clamp(_page, 0, pages - 1);
    QList<SignRecord> rows;
    // Widened before multiplying, so the start row is not computed in int. The last page ends with
    // _shown and may be shorter.
    for (qsizetype i = qsizetype(_page) * kPageSize; i < _shown.size() && rows.size() < kPageSize; ++i)
        rows.append(_records.at(_shown.at(i)));
    if (_table) {
        _pagedRows->removeWidget(_table);
        _table->hide();
        _table->setParent(nullptr);
        _table->deleteLater();
    }
    _table = new ActivityTable(rows, true, nullptr);
    // takeAt hands over the layout item but not its widget, so each is disposed of separately. The
    // old header was taken out of its table and would not go away with it.
    while (QLayoutItem* old = _pagedHeader->takeAt(0)) {
        if (QWidget* w = old->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete old;
    }
    // The header moves out of the table to a place above the scroll area, where it does not scroll
    // with the rows.
    _pagedHeader->addWidget(_table->takeHeader());
    _pagedRows->insertWidget(0, _table);

    // 0 stands for no bar, when everything fits on one page.
    const int barPages = _shown.size() > kPageSize ? pages : 0;
    // A bar that still shows the right page and count is kept, so a refresh that changes only rows
    // does not replace it.
    if (_page != _barPage || barPages != _barPages) {
        _barPage = _page;
        _barPages = barPages;
        if (_bar) {
            _pagedColumn->removeWidget(_bar);
            _bar->hide();
            _bar->setParent(nullptr);
            _bar->deleteLater();
        }
        if (barPages > 0) {
            QPointer<ActivityTab> self(this);
            _bar = paginationBar([self](int page) {
                // After the click: the bar that was clicked is replaced.
                QTimer::singleShot(0, self, [self, page] {
                    if (self)
                        self->setPage(page);
                });
            }, _page, pages, _paged);
            _pagedColumn->addWidget(_bar);
        }
    }
    _paged->show();
}

QCoro::Task<void> ActivityTab::_pickCustomRange()
{
    QPointer<ActivityTab> self(this);
    const QDateTime now = _now();
    const QDate latest = now.date();
    // The picker reaches back to 1 January three years ago: on 15 June 2025 that is 1 January
    // 2022.
    const QDate earliest(latest.year() - 3, 1, 1);
    // Starts with the last custom range if there is one, otherwise with the date seven days back
    // (604800 seconds) up to today.
    std::pair<QDate, QDate> initial = _query.customRange
        ? *_query.customRange
        : std::make_pair(now.addSecs(-604800).date(), latest);
    auto picking = DateRangePicker::pick(this, earliest, latest, initial);
    const auto picked = co_await picking;
    // The tab may have been closed while the picker was open, so no member is touched before this
    // test. A cancelled pick changes nothing.
    if (!self || !picked)
        co_return;
    setCustomRange(picked->first, picked->second);
}

QCoro::Task<void> ActivityTab::exportRecords(bool pdf)
{
    QPointer<ActivityTab> self(this);
    // A second call during an export ends here without a message, even when it does not come from
    // a disabled button.
    if (_exporting)
        co_return;
    // Taken before the wait, as is the summary below: filters changed during the save affect
    // neither the file nor the count in the message.
    const QList<SignRecord> records = filtered();
    if (records.isEmpty()) {
        MessageBar::show(this, QStringLiteral("Nothing to export — no records match the current filters"));
        co_return;
    }
    _exporting = true;
    _refreshChips();
    const QString summary = _query.summary();
    auto saving = ActivityExport::save(records, pdf, summary);
    const ActivityExport::Outcome outcome = co_await saving;
    // Without the tab there is no flag to reset and nowhere to show the message; the save itself
    // has already ended.
    if (!self)
        co_return;
    // Reset whatever the outcome, so a failed or cancelled export can be tried again.
    _exporting = false;
    _refreshChips();
    QString message;
    switch (outcome.kind) {
    case ActivityExport::Outcome::Kind::Saved:
        message = QStringLiteral("Saved ") + QString::number(records.size())
            + (records.size() == 1 ? QStringLiteral(" record") : QStringLiteral(" records")) + QStringLiteral(" to ")
            + QDir::toNativeSeparators(outcome.path);
        break;
    case ActivityExport::Outcome::Kind::Failed:
        message = QStringLiteral("Export failed: ") + outcome.error;
        break;
    case ActivityExport::Outcome::Kind::Cancelled:
    // An outcome without a file is reported like a cancel.
    case ActivityExport::Outcome::Kind::Nothing:
        message = QStringLiteral("Export cancelled");
        break;
    }
    MessageBar::show(this, message);
}

QString exportStartFolder()
{
    const std::optional<QString> last = platform::Preferences::instance().string(kExportFolderKey);
    // A remembered folder that is gone, such as one on an unplugged drive, is passed over but not
    // forgotten, so it is offered again once it is back. The documents folder comes next and the
    // home folder last.
    if (last && !last->isEmpty() && QDir(*last).exists())
        return *last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QDir(documents).exists())
        return documents;
    return QDir::homePath();
}

} // namespace halvex
