/*
 * Builds the settings page as a scrolling column of cards and keeps them in step with the platform
 * settings, the token service and the latest module check. The constructor creates the widgets,
 * fills the three module sections and queues a first check for when the event loop runs. After
 * that, clicks store a choice, redraw what it concerns and start a coroutine, while
 * TokenService::changed redraws the module in use. checkAgain fills _lastCheck and _checked, which
 * _showFound turns into rows. The page can be destroyed while a coroutine waits, so each one holds
 * a QPointer to it and tests that before touching a member again.
 */
#include "features/settings/settings_page.h"

#include "features/shell/page_frame.h"
#include "platform/autostart.h"
#include "platform/token_modules.h"
#include "services/display_text.h"
#include "services/app_notifier.h"
#include "services/token/token_service.h"
#include "theme.h"
#include "widgets/copy_button.h"
#include "widgets/icons.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

namespace {

// The limit applies to the card column, not the window: with 1000 pixels to share, the column
// takes 620 and 190 stay free on each side.
constexpr int kCardWidth = 620;

QLabel* text(const QString& value, HalvexTheme::Text style, QWidget* parent, QRgb color = 0)
{
    return themeText(value, style, parent, color);
}

// A card with its title and an optional line under it.
QFrame* card(const QString& objectName, const QString& title, const QString& note, QWidget* parent, QVBoxLayout** body)
{
    auto* c = new QFrame(parent);
    c->setObjectName(objectName);
    c->setProperty("halvexCard", true);
    c->setAccessibleName(title);
    // The layout is installed on the card itself, so a caller that gets it through body can reach
    // the card with parentWidget() and use that as the parent of what it adds.
    auto* column = new QVBoxLayout(c);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(8);
    auto* heading = text(title, HalvexTheme::Text::TitleLarge, c);
    column->addWidget(heading);
    if (!note.isEmpty()) {
        auto* n = text(note, HalvexTheme::Text::BodyMedium, c);
        n->setWordWrap(true);
        column->addWidget(n);
    }
    *body = column;
    return c;
}

// The label doubles as the accessible name, while objectName is a fixed identifier that does not
// change with the wording. Without secondary, only padding and font size are set here and the
// colours are left to the style the button inherits.
QPushButton* smallButton(const QString& label, const QString& objectName, QWidget* parent, bool secondary = false)
{
    auto* b = new QPushButton(label, parent);
    b->setObjectName(objectName);
    b->setAccessibleName(label);
    b->setCursor(Qt::PointingHandCursor);
    // The arguments fill the markers in order: %1 is the background, %2 the text colour and %3 the
    // background under the pointer.
    if (secondary)
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 7px 14px; font-size: 13px; background: %1; color: %2; }"
                                        "QPushButton:hover { background: %3; }")
                             .arg(css(0xFF1E293B), css(colors::kText), css(0xFF334155)));
    else
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 7px 14px; font-size: 13px; }"));
    return b;
}

// Fills a style sheet with three colours: text, the outline when off, and the primary colour. The
// last one goes into every %3, so the fill, its border and the hover border always match.
QString checkboxStyle()
{
    // A box that shows on the dark card in both states: outlined when off, filled with
    // the primary colour when on.
    return QStringLiteral("QCheckBox { color: %1; spacing: 10px; background: transparent; }"
                          "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid %2; border-radius: 5px;"
                          " background: transparent; }"
                          "QCheckBox::indicator:checked { background: %3; border-color: %3; }"
                          "QCheckBox::indicator:hover { border-color: %3; }")
        .arg(css(colors::kText), css(colors::kTextMuted), css(colors::kPrimary));
}

// A check box whose ticked state shows a tick, not only a filled box, so that it does
// not depend on telling two colours apart.
class TickedCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // The base class paints the styled box and label first; the tick must come after it, or the
    // filled indicator would cover it.
    void paintEvent(QPaintEvent* event) override
    {
        QCheckBox::paintEvent(event);
        if (!isChecked())
            return;
        QStyleOptionButton option;
        initStyleOption(&option);
        // Asks the style where it put the indicator, so the tick follows the box if its size or
        // position changes in the style sheet.
        const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
        QPainterPath tick;
        // The three points are fractions of the box, which lets the tick scale with it. In a box
        // 20 by 20 at the origin they are (5.2, 10.4), (8.6, 14) and (15, 6.4): down to the low
        // corner, then up to the right.
        tick.moveTo(box.left() + box.width() * 0.26, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        tick.lineTo(box.left() + box.width() * 0.75, box.top() + box.height() * 0.32);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(tick);
    }
};

// Empties a row layout before it is filled again. An already empty layout is fine, since takeAt
// then returns null at once.
void clearRows(QVBoxLayout* rows)
{
    // takeAt hands the item over to the caller, and deleting an item does not delete its widget,
    // so both need their own release. The index stays 0 because the remaining items move up after
    // each removal.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        // The widget goes through deleteLater, so a row is not destroyed while one of its own
        // event handlers may still be running; the layout item has no events and can go at once.
        delete item;
    }
}

// One module path in full with its copy button.
QWidget* pathRow(const QString& path, const QString& note, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("modulePathRow"));
    row->setAccessibleName(path);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    // Only this label gets the text with break marks in it. The accessible name, the tooltip and
    // the copy button are given the plain path, because the marks are extra characters that would
    // make it a different path.
    auto* shown = text(SettingsPage::breakablePath(path), HalvexTheme::Text::BodyLarge, row);
    shown->setObjectName(QStringLiteral("modulePath"));
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setFont(QFont(QStringLiteral("monospace"), 10));
    shown->setToolTip(plainToolTip(path));
    line->addWidget(shown, 1);
    // With an empty note no label is made, and the copy button follows the path directly.
    if (!note.isEmpty()) {
        // The token's own label: cleaned like any text from the token.
        auto* n = text(cleanOutsideText(note), HalvexTheme::Text::BodySmall, row);
        n->setObjectName(QStringLiteral("modulePathNote"));
        line->addWidget(n);
    }
    auto* copy = new CopyButton(path, row);
    copy->setObjectName(QStringLiteral("copyModulePath"));
    copy->setAccessibleName(QStringLiteral("Copy ") + path);
    // Aligned to the top so that the button stays beside the first line when a long path wraps
    // over several.
    line->addWidget(copy, 0, Qt::AlignTop);
    return row;
}

} // namespace

// Returns a reference to the one function object the whole process shares. Assigning to it
// replaces the picker for every page, and the replacement stays until something else is assigned.
std::function<QString(QWidget*)>& SettingsPage::moduleChooser()
{
    static std::function<QString(QWidget*)> chooser = [](QWidget* parent) {
#if defined(Q_OS_WIN)
        const QString filter = QStringLiteral("PKCS#11 modules (*.dll);;All files (*)");
        const QString start = QStringLiteral("C:/Windows/System32");
#else
        // The second pattern is there for libraries with a version after the suffix: a name ending
        // in .so.2 does not match *.so but does match *.so.*.
        const QString filter = QStringLiteral("PKCS#11 modules (*.so *.so.*);;All files (*)");
        const QString start = QStringLiteral("/usr/lib");
#endif
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a PKCS#11 module"), start, filter);
    };
    return chooser;
}

// Shared and replaceable in the same way as moduleChooser. The picker only returns a path;
// saveDiagnostics does the writing.
std::function<QString(QWidget*)>& SettingsPage::diagnosticsSaver()
{
    static std::function<QString(QWidget*)> saver = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Save diagnostics"),
                                            QDir::homePath() + QStringLiteral("/halvex-user-diagnostics.txt"),
                                            QStringLiteral("Text files (*.txt)"));
    };
    return saver;
}

// Adds a zero-width space after each slash and backslash, which gives a word-wrapping label a
// place to break without showing anything. For /usr/lib that makes 10 characters out of 8. The
// result is for display only and must not be used to open or store a file.
QString SettingsPage::breakablePath(const QString& path)
{
    QString shown = path;
    shown.replace(u'/', QStringLiteral("/\u200B"));
    shown.replace(u'\\', QStringLiteral("\\\u200B"));
    return shown;
}

// Cards are built from top to bottom. Each body pointer is null until card() sets it, so the
// contents of a card can be created only after its addCard call.
SettingsPage::SettingsPage(QWidget* parent)
    : QWidget(parent)
{
    setPageBackground(this, QStringLiteral("settingsPage"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 16);
    column->setSpacing(10);

    column->addLayout(pageTopRow(this, QStringLiteral("Settings")));

    auto* scroll = pageScrollArea(this, QStringLiteral("settingsScroll"), QStringLiteral("Settings"));
    auto* holder = new QWidget(scroll);
    holder->setAutoFillBackground(false);
    // The cards share one centred column, as wide as the window allows up to kCardWidth.
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 4, 0, 8);
    auto* cardColumn = new QWidget(holder);
    cardColumn->setMaximumWidth(kCardWidth);
    centre->addStretch(0);
    // The column has the only stretch, so it grows first; once it reaches its maximum width, the
    // spacers on both sides share what is left.
    centre->addWidget(cardColumn, 1);
    centre->addStretch(0);
    auto* cards = new QVBoxLayout(cardColumn);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(14);

    auto addCard = [&](QFrame* c) { cards->addWidget(c); };

    // ---- token ------------------------------------------------------------------------
    QVBoxLayout* token = nullptr;
    addCard(card(QStringLiteral("settingsTokenCard"), QStringLiteral("Token"),
                 QStringLiteral("Other signing applications can use the same PKCS#11 module: copy its path from here."),
                 cardColumn, &token));
    auto* tokenCard = token->parentWidget();
    token->addWidget(text(QStringLiteral("In use"), HalvexTheme::Text::TitleMedium, tokenCard));
    // The rows have a layout of their own inside the card, so that clearRows can empty it on a
    // redraw without touching the headings around it.
    _inUseRows = new QVBoxLayout();
    _inUseRows->setSpacing(2);
    token->addLayout(_inUseRows);
    token->addSpacing(4);
    token->addWidget(text(QStringLiteral("Found on this computer"), HalvexTheme::Text::TitleMedium, tokenCard));
    _foundRows = new QVBoxLayout();
    _foundRows->setSpacing(2);
    token->addLayout(_foundRows);
    token->addSpacing(4);
    token->addWidget(text(QStringLiteral("Your module"), HalvexTheme::Text::TitleMedium, tokenCard));
    auto* chosenNote = text(QStringLiteral("A module you choose is tried before all others."), HalvexTheme::Text::BodyMedium,
                            tokenCard);
    chosenNote->setWordWrap(true);
    token->addWidget(chosenNote);
    // Created empty; _showChosen sets its text at the end of the constructor and after each change
    // of the choice.
    _chosenPath = text(QString(), HalvexTheme::Text::BodyLarge, tokenCard);
    _chosenPath->setObjectName(QStringLiteral("chosenModulePath"));
    _chosenPath->setWordWrap(true);
    _chosenPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    token->addWidget(_chosenPath);
    auto* chosenButtons = new QHBoxLayout();
    chosenButtons->setSpacing(8);
    auto* choose = smallButton(QStringLiteral("Choose module…"), QStringLiteral("chooseModule"), tokenCard, true);
    connect(choose, &QPushButton::clicked, this, &SettingsPage::_chooseModule);
    chosenButtons->addWidget(choose);
    _clearChosen = smallButton(QStringLiteral("Clear"), QStringLiteral("clearModule"), tokenCard, true);
    // An empty path is stored to mean that no module is chosen. It has to be stored before
    // _showChosen runs, as that reads the setting back instead of taking a value.
    connect(_clearChosen, &QPushButton::clicked, this, [this] {
        platform::setChosenModule(QString());
        _showChosen();
        _refreshWatcher();
        QCoro::connect(checkAgain(), this, [] {});
    });
    chosenButtons->addWidget(_clearChosen);
    chosenButtons->addStretch(1);
    token->addLayout(chosenButtons);
    token->addSpacing(6);
    auto* checkLine = new QHBoxLayout();
    checkLine->setSpacing(12);
    _checkButton = smallButton(QStringLiteral("Check again"), QStringLiteral("checkAgain"), tokenCard);
    // The coroutine runs inside this call up to its first wait, so the button is already disabled
    // when the click handler returns and a second click cannot start another check.
    connect(_checkButton, &QPushButton::clicked, this, [this] { QCoro::connect(checkAgain(), this, [] {}); });
    checkLine->addWidget(_checkButton);
    _checkResult = text(QString(), HalvexTheme::Text::BodyLarge, tokenCard);
    _checkResult->setObjectName(QStringLiteral("checkResult"));
    _checkResult->setWordWrap(true);
    // No name of its own: the bus reads the result it shows, and announces each new one.
    checkLine->addWidget(_checkResult, 1);
    token->addLayout(checkLine);

    // ---- start at login ------------------------------------------------------------------
    QVBoxLayout* login = nullptr;
    addCard(card(QStringLiteral("settingsLoginCard"), QStringLiteral("Start at login"),
                 QStringLiteral("Halvex User starts in the tray when you sign in, so requests reach you without opening it."),
                 cardColumn, &login));
    _autostart = new TickedCheckBox(QStringLiteral("Start Halvex User when I sign in to this computer"), login->parentWidget());
    _autostart->setObjectName(QStringLiteral("startAtLogin"));
    _autostart->setAccessibleName(_autostart->text());
    _autostart->setStyleSheet(checkboxStyle());
    // Set before the signal is connected, so that showing the current state does not count as a
    // user's choice and call _setAutostart.
    _autostart->setChecked(platform::autostartEnabled());
    connect(_autostart, &QCheckBox::toggled, this, &SettingsPage::_setAutostart);
    login->addWidget(_autostart);
    _autostartError = text(QString(), HalvexTheme::Text::BodyMedium, login->parentWidget(), colors::kError);
    _autostartError->setObjectName(QStringLiteral("startAtLoginError"));
    _autostartError->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the card has no gap until there is an error
    // to show.
    _autostartError->hide();
    login->addWidget(_autostartError);

    // ---- notifications -------------------------------------------------------------------
    QVBoxLayout* notices = nullptr;
    addCard(card(QStringLiteral("settingsNotificationsCard"), QStringLiteral("Notifications"),
                 QStringLiteral("Signing requests always show a notification."), cardColumn, &notices));
    _otherNotices = new TickedCheckBox(QStringLiteral("Also notify me of automatic answers and new hosts"),
                                  notices->parentWidget());
    _otherNotices->setObjectName(QStringLiteral("otherNotifications"));
    _otherNotices->setAccessibleName(_otherNotices->text());
    _otherNotices->setStyleSheet(checkboxStyle());
    // As with the login box, the stored value is loaded before the connection is made; otherwise
    // opening the page could write the setting back.
    _otherNotices->setChecked(AppNotifier::otherNoticesEnabled());
    connect(_otherNotices, &QCheckBox::toggled, this, [](bool on) { AppNotifier::setOtherNoticesEnabled(on); });
    notices->addWidget(_otherNotices);

    // ---- diagnostics ---------------------------------------------------------------------
    QVBoxLayout* diag = nullptr;
    addCard(card(QStringLiteral("settingsDiagnosticsCard"), QStringLiteral("Diagnostics"),
                 QStringLiteral("A report for support: versions, the server, the token's modules and certificates, and "
                                "the recent log. It never holds your PIN, password, session or documents."),
                 cardColumn, &diag));
    auto* diagButtons = new QHBoxLayout();
    diagButtons->setSpacing(8);
    _copyDiagnostics = smallButton(QStringLiteral("Copy diagnostics"), QStringLiteral("copyDiagnostics"),
                                   diag->parentWidget());
    connect(_copyDiagnostics, &QPushButton::clicked, this, [this] { QCoro::connect(copyDiagnostics(), this, [] {}); });
    diagButtons->addWidget(_copyDiagnostics);
    _saveDiagnostics = smallButton(QStringLiteral("Save diagnostics…"), QStringLiteral("saveDiagnostics"),
                                   diag->parentWidget(), true);
    connect(_saveDiagnostics, &QPushButton::clicked, this, [this] { QCoro::connect(saveDiagnostics(), this, [] {}); });
    diagButtons->addWidget(_saveDiagnostics);
    diagButtons->addStretch(1);
    diag->addLayout(diagButtons);
    _diagnosticsStatus = text(QString(), HalvexTheme::Text::BodyMedium, diag->parentWidget());
    _diagnosticsStatus->setObjectName(QStringLiteral("diagnosticsStatus"));
    _diagnosticsStatus->setWordWrap(true);
    diag->addWidget(_diagnosticsStatus);

    // Takes up the spare height in a tall window, which keeps the cards together at the top
    // instead of spreading them out.
    cards->addStretch(1);
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);

    // These need the labels, row layouts and Clear button made above. No check has finished at
    // this point, so the found section starts with its "Looking…" text.
    _showInUse();
    _showFound();
    _showChosen();
    // With the page as receiver, Qt drops this connection when the page is destroyed, so the
    // service never calls into a page that is gone.
    connect(&TokenService::instance(), &TokenService::changed, this, &SettingsPage::_showInUse);
    // The modules found are looked for once the page is up.
    QTimer::singleShot(0, this, [this] { QCoro::connect(checkAgain(), this, [] {}); });
}

QString SettingsPage::checkText() const
{
    return _checkResult->text();
}

QString SettingsPage::diagnosticsStatus() const
{
    return _diagnosticsStatus->text();
}

// Rebuilds the section from the service's present state, so it can run at any time and any number
// of times. An empty module path stands for no token in use.
void SettingsPage::_showInUse()
{
    clearRows(_inUseRows);
    const auto& tokens = TokenService::instance();
    if (tokens.module().isEmpty()) {
        auto* none = text(QStringLiteral("No token connected"), HalvexTheme::Text::BodyMedium, this);
        none->setObjectName(QStringLiteral("noModuleInUse"));
        _inUseRows->addWidget(none);
        return;
    }
    const QString label = tokens.tokenLabel();
    // The row is parented to the page only at first: adding it to the layout moves it into the
    // token card.
    _inUseRows->addWidget(pathRow(tokens.module(), label, this));
}

// Draws from the stored result and starts no check itself. With nothing found, _checked tells a
// check that came back empty ("None") from one that has not finished yet ("Looking…").
void SettingsPage::_showFound()
{
    clearRows(_foundRows);
    const QStringList found = _lastCheck.foundModules();
    if (found.isEmpty()) {
        auto* none = text(_checked ? QStringLiteral("None") : QStringLiteral("Looking…"), HalvexTheme::Text::BodyMedium, this);
        none->setObjectName(QStringLiteral("noModuleFound"));
        _foundRows->addWidget(none);
        return;
    }
    for (const ModuleCheck& m : std::as_const(_lastCheck.modules)) {
        // A module that could not be loaded gets no row here.
        if (!m.loaded)
            continue;
        // The note depends on the certificate count first and the label second. A module with 0
        // certificates shows "no token" whatever its label is; one with 2 shows its label, or
        // "token" if the label is empty.
        QString note = QStringLiteral("no token");
        if (m.certificates > 0)
            note = m.label.isEmpty() ? QStringLiteral("token") : m.label;
        _foundRows->addWidget(pathRow(m.module, note, this));
    }
}

// Reads the setting back each time, so the page shows what is stored. The Clear button is visible
// only while there is a choice to clear.
void SettingsPage::_showChosen()
{
    const QString chosen = platform::chosenModule();
    _chosenPath->setText(chosen.isEmpty() ? QStringLiteral("None chosen") : breakablePath(chosen));
    _chosenPath->setToolTip(plainToolTip(chosen));
    _clearChosen->setVisible(!chosen.isEmpty());
}

void SettingsPage::_refreshWatcher()
{
    auto& tokens = TokenService::instance();
    // A refresh already under way is left to finish, and no second one is started beside it.
    if (!tokens.checking())
        QCoro::connect(tokens.refresh(), &tokens, [] {});
}

void SettingsPage::_chooseModule()
{
    // The first pair of parentheses fetches the current picker and the second runs it. Cancelling
    // gives an empty path, which must leave an earlier choice alone; clearing it is the Clear
    // button's job.
    const QString path = moduleChooser()(this);
    if (path.isEmpty())
        return;
    // cleanPath removes doubled separators and resolves "." and ".." by text alone, without
    // looking at the disk: /usr/lib/../lib64//x.so becomes /usr/lib64/x.so.
    platform::setChosenModule(QDir::cleanPath(path));
    _showChosen();
    _refreshWatcher();
    QCoro::connect(checkAgain(), this, [] {});
}

// Runs when the box is toggled. An empty error text means success, and it also clears and hides a
// message left from an earlier failure.
void SettingsPage::_setAutostart(bool on)
{
    const QString error = platform::chooseAutostart(on, QCoreApplication::applicationFilePath());
    _autostartError->setText(error);
    _autostartError->setVisible(!error.isEmpty());
    if (!error.isEmpty()) {
        // On failure the box goes back to the state the platform reports. Without the blocker,
        // setChecked would emit toggled and enter this method again, making a second change and
        // replacing the error just shown.
        const QSignalBlocker block(_autostart);
        _autostart->setChecked(platform::autostartEnabled());
    }
}

QCoro::Task<void> SettingsPage::checkAgain()
{
    // One check at a time: a call made while another is running returns without changing anything,
    // and the running one shows its result.
    if (_checking)
        co_return;
    // This lives in the coroutine's own frame, so it can still be read after the wait even when
    // the page has been deleted.
    QPointer<SettingsPage> self(this);
    _checking = true;
    _checkButton->setEnabled(false);
    _checkResult->setText(QStringLiteral("Checking…"));
    TokenCheck check = co_await halvex::checkToken();
    if (!self)
        co_return;
    // Both fields have to be set before _showFound, which reads them. The result is kept so that
    // the rows can be drawn again without another check.
    _lastCheck = std::move(check);
    _checked = true;
    _checkResult->setText(cleanOutsideText(_lastCheck.summary())); // names the token by its label
    _showFound();
    _checkButton->setEnabled(true);
    // Cleared only once the result is on screen, so checking() stays true until checkText()
    // returns the new text.
    _checking = false;
    // The watcher takes the token over at once when the check found one it does not
    // yet use.
    if (_lastCheck.result == TokenCheck::Result::Found && TokenService::instance().module().isEmpty())
        _refreshWatcher();
}

// The button is disabled while the report is gathered and enabled again at the end. If the page
// goes away during the wait, the clipboard is left as it was.
QCoro::Task<void> SettingsPage::copyDiagnostics()
{
    QPointer<SettingsPage> self(this);
    _copyDiagnostics->setEnabled(false);
    _diagnosticsStatus->setText(QStringLiteral("Gathering…"));
    const QString report = co_await diagnosticsReport();
    if (!self)
        co_return;
    QGuiApplication::clipboard()->setText(report);
    _diagnosticsStatus->setText(QStringLiteral("Diagnostics copied to the clipboard"));
    _copyDiagnostics->setEnabled(true);
}

QCoro::Task<void> SettingsPage::saveDiagnostics()
{
    // Taken before the picker opens, because a file dialog runs its own event loop and the page
    // may be deleted while it is up. That is why the pointer is tested once after the dialog and
    // again after the report.
    QPointer<SettingsPage> self(this);
    const QString path = diagnosticsSaver()(this);
    if (path.isEmpty() || !self)
        co_return;
    // Done only after a path is known, so cancelling the picker leaves the button and the status
    // text unchanged.
    _saveDiagnostics->setEnabled(false);
    _diagnosticsStatus->setText(QStringLiteral("Gathering…"));
    const QString report = co_await diagnosticsReport();
    if (!self)
        co_return;
    // QSaveFile writes to a temporary file and puts it in place of the target on commit, so if a
    // step fails, an existing file at that path keeps its contents.
    QSaveFile file(path);
    // The steps run in order and stop at the first failure. write returns -1 on an error, so 0
    // bytes for an empty report still counts as success.
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(report.toUtf8()) >= 0 && file.commit();
    // On failure, path and error text go into one arg call, which fills both markers in a single
    // pass; a path that itself contains "%2" is then not mistaken for a marker.
    _diagnosticsStatus->setText(ok ? QStringLiteral("Diagnostics saved to %1").arg(path)
                                   : QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    _saveDiagnostics->setEnabled(true);
}

} // namespace halvex
