/*
 * Shows a setup guide whose ticks come from the live state of the application's services. One
 * function turns that state into a list of steps, and the loader compares it with the list on
 * screen and redraws only when they differ. The constructor builds the fixed frame once; the hero
 * and the step cards sit in two slots that are emptied and refilled on each redraw. Service
 * signals and a first zero-delay timer all lead to the loader. A step's button closes the guide
 * before it calls the caller's callback, and closing cuts the service connections.
 */
#include "features/onboarding/getting_started.h"
#include "widgets/history_view_watch.h"

#include "features/auth/auth_widgets.h"
#include "platform/preferences.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/display_text.h"
#include "services/sign_history_service.h"
#include "services/token/token_service.h"
#include "theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace halvex {

namespace {

// The guide is a light card over the dark window.
constexpr QRgb kInk = 0xFF0B1E36;
constexpr QRgb kBodyText = 0xFF475569;
constexpr QRgb kGrey = 0xFF64748B;
constexpr QRgb kBlue = 0xFF0066FF;
// Colours are written alpha first: 0x8C is 140 of 255, which gives the 55 %.
constexpr QRgb kBlueBorder = 0x8C0066FF; // the next step's card: blue at 55 %
constexpr QRgb kCardBorder = 0xFFE2E8F0;
constexpr QRgb kGreen = 0xFF16A34A;
// Green text on white: the same hue, dark enough to read (5.0:1).
constexpr QRgb kGreenText = 0xFF15803D;
// The same value as kInk, but used as a background, so either can change without the other.
constexpr QRgb kHeroFill = 0xFF0B1E36;
constexpr QRgb kProgressFill = 0xFF34D399;

// Plain text format keeps values such as the account's e-mail literal, so characters that look
// like markup are shown and not interpreted. The transparent background lets the card or hero
// behind show through.
QLabel* text(const QString& value, double px, QFont::Weight weight, QRgb color, QWidget* parent, bool wrap = true)
{
    auto* l = new QLabel(value, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(HalvexTheme::fontAt(px, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    l->setWordWrap(wrap);
    return l;
}

QLabel* sectionLabel(const QString& value, QWidget* parent)
{
    auto* l = text(value, 11, QFont::Bold, kGrey, parent, false);
    l->setObjectName(QStringLiteral("guideSection"));
    return l;
}

// The second style sheet replaces the one set by text() as a whole, which is why the text colour
// is given again.
QLabel* tag(const QString& value, QRgb fg, QRgb bg, QWidget* parent)
{
    auto* l = text(value, 11, QFont::DemiBold, fg, parent, false);
    l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px 8px;")
                         .arg(css(fg), css(bg)));
    return l;
}

QPushButton* outlinedButton(const QString& label, QWidget* parent)
{
    auto* b = new QPushButton(label, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    b->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2;"
                                    " border-radius: 8px; padding: 7px 14px; }"
                                    "QPushButton:hover { background: %3; }")
                         .arg(css(kBlue), css(0x800066FF), css(0xFFEFF6FF)));
    return b;
}

// Deletes each widget at once, together with its children. Deleting a nested layout would leave
// its widgets behind, so the slots must hold widgets directly. Do not call this from a signal of a
// widget it removes: the sender would be destroyed while still emitting.
void clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// Escape closes the guide, but a stray click outside it does not.
ModalOptions guideOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("gettingStarted");
    options.barrierOpacity = 0.45;
    options.maxWidth = 680;
    options.maxHeightFraction = 0.86;
    options.closeOnEscape = true;
    options.closeOnBarrierClick = false;
    return options;
}

} // namespace

// Each account has its own key on a shared computer: id 42 gives "getting_started_seen_42". The
// constructor passes 0 when there is no user id, which gives "getting_started_seen_0".
QString GettingStarted::seenKeyFor(qint64 userId)
{
    return QStringLiteral("getting_started_seen_") + QString::number(userId);
}

// A preference that was never written counts as not seen. There is no await inside, so the answer
// is ready without suspending.
QCoro::Task<bool> GettingStarted::seenBy(qint64 userId)
{
    co_return platform::Preferences::instance().boolean(seenKeyFor(userId)).value_or(false);
}

// The task lasts as long as the guide is open. The guide is not used after the await, so it may be
// gone by then.
QCoro::Task<void> GettingStarted::show(QWidget* context, OnGo onGo, bool firstRun)
{
    auto* guide = new GettingStarted(context, std::move(onGo), firstRun);
    auto closing = runModal(guide);
    co_await closing;
}

// Takes one reading of each service first and builds the steps from those values, so that steps
// sharing a value agree. The initialisers are positional: icon, title, body, done, detail, action,
// tab index, tip. A field added to _Step in the middle would shift them.
QList<GettingStarted::_Step> GettingStarted::_readSteps()
{
    const auto& session = AuthSession::instance();
    const bool signedIn = session.isLoggedIn();
    const bool tokenConnected = TokenService::instance().connected();
    const qsizetype registered = CertRegistry::instance().registered().size();
    const QList<SignRecord>& records = SignHistoryService::instance().records();
    // Denied and failed requests stay in the history but do not count here. With three records of
    // which one is approved, this is 1 while the list size is 3.
    const qsizetype approved = std::count_if(records.begin(), records.end(), [](const SignRecord& r) { return r.isApproved(); });
    // A preference not yet stored leaves the tip unticked.
    const bool trayHintSeen = platform::Preferences::instance().boolean(kTrayHintKey).value_or(false);

    QList<_Step> steps;
    steps.append({Icon::Person, QStringLiteral("Sign in to your Halvex account"),
                  QStringLiteral("You are signed in. Your certificates and your signing history belong to the account, not "
                                 "to this computer — sign in anywhere and they follow you."),
                  signedIn, signedIn ? std::optional<QString>(QStringLiteral("Signed in as ") + isolatedOutsideText(session.email())) : std::nullopt,
                  std::nullopt, std::nullopt, false});
    // Done follows the present connection, so pulling the token out clears the tick at the next
    // reading and can make this the next step again. The detail line has a text for both states.
    steps.append({Icon::Token, QStringLiteral("Connect your USB token"),
                  QStringLiteral("Plug in the token that holds your DSC. Halvex finds it by itself — there is nothing to press "
                                 "and no driver to choose. Leave it in while you are registering certificates or approving a "
                                 "signature."),
                  tokenConnected,
                  tokenConnected ? QStringLiteral("Token connected") : QStringLiteral("Nothing is detected yet."),
                  std::nullopt, std::nullopt, false});
    // One registered certificate is enough; the detail gives the number, for instance "2
    // certificate(s) registered". The 1 after the action is the tab index that _go hands to the
    // callback.
    steps.append({Icon::Certificate, QStringLiteral("Register the certificates you will sign with"),
                  QStringLiteral("Open the Certificate tab. Every certificate on the token is listed; register the ones you "
                                 "want to use. Only a registered certificate can be used from another computer, and only by "
                                 "someone you give a link code to."),
                  registered >= 1,
                  registered >= 1 ? std::optional<QString>(QString::number(registered) + QStringLiteral(" certificate(s) registered"))
                                  : std::nullopt,
                  QStringLiteral("Open Certificates"), 1, false});
    // This uses the same test as the certificate step, so the two tick together, and nextStep()
    // stops at the certificate step before it could reach this one.
    steps.append({Icon::Code, QStringLiteral("Give a computer a link code"),
                  QStringLiteral("A computer that needs to sign with your certificate asks for a one-time link code. You "
                                 "create it on the certificate and hand it over; it works once. The Hosts tab lists every "
                                 "computer holding one, and you can remove any of them at any time — the certificate stops "
                                 "working there at once."),
                  registered >= 1, QStringLiteral("Codes look like TAVRO-XXXX-XXXX-XXXX."), QStringLiteral("Open Hosts"), 2,
                  false});
    steps.append({Icon::Signature, QStringLiteral("Approve a signature when it is asked for"),
                  QStringLiteral("When that computer signs, a request appears here with the document, the application and "
                                 "where it came from. Approve it with your token PIN — or, in code mode, read back the six "
                                 "digits it shows. Nothing is ever signed without you, and you can refuse."),
                  approved >= 1,
                  approved >= 1 ? std::optional<QString>(QString::number(approved) + QStringLiteral(" signature(s) approved"))
                                : std::nullopt,
                  std::nullopt, std::nullopt, false});
    // A record of any outcome ticks this step. An approved record therefore ticks both this step
    // and the one before, while a single denied request ticks just this one.
    steps.append({Icon::Activity, QStringLiteral("Check your signing activity"),
                  QStringLiteral("Every attempt against your certificates is recorded — approved, denied or failed — with the "
                                 "computer, the application, the website and the reason. Search it, filter it by status or "
                                 "date, and export it to CSV or PDF."),
                  !records.isEmpty(),
                  !records.isEmpty() ? std::optional<QString>(QString::number(records.size()) + QStringLiteral(" request(s) in the log"))
                                     : std::nullopt,
                  QStringLiteral("Open Activity"), 3, false});
    // The final true marks the tip, which keeps it out of the totals, the numbering and the search
    // for the next step, whether or not it is ticked.
    steps.append({Icon::Info, QStringLiteral("Leave Halvex running"),
                  QStringLiteral("The X button hides the window to the system tray rather than closing it, so a request can "
                                 "still reach you. You get a notification when one arrives; click it to bring the window "
                                 "back. Right-click the tray icon to open or to exit properly."),
                  trayHintSeen, std::nullopt, std::nullopt, std::nullopt, true});
    return steps;
}

GettingStarted::GettingStarted(QWidget* context, OnGo onGo, bool firstRun)
    : ModalLayer(context, guideOptions())
    , _onGo(std::move(onGo))
    , _firstRun(firstRun)
{
    // Created without a parent and handed to the layer by setContent once it is filled.
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("gettingStartedBody"));
    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(22, 22, 22, 18);
    column->setSpacing(12);

    // An empty slot for _rebuild to fill, like the one for the steps below. Whatever else joins
    // this column is built once and survives redraws.
    _heroSlot = new QVBoxLayout();
    _heroSlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_heroSlot);

    column->addSpacing(4);
    column->addWidget(sectionLabel(QStringLiteral("ALL STEPS"), _body));
    _stepsSlot = new QVBoxLayout();
    _stepsSlot->setContentsMargins(0, 0, 0, 0);
    _stepsSlot->setSpacing(10);
    column->addLayout(_stepsSlot);

    column->addSpacing(4);
    column->addWidget(sectionLabel(QStringLiteral("SIGNING MODES"), _body));
    auto* note = new QFrame(_body);
    note->setObjectName(QStringLiteral("signingModesNote"));
    // The selector names this one frame. QLabel derives from QFrame, so a rule by type would also
    // put a border round the icon and the text inside.
    note->setStyleSheet(QStringLiteral("#signingModesNote { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(css(0xFFEFF6FF), css(0xFFBFDBFE)));
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(12, 10, 12, 10);
    noteRow->setSpacing(10);
    auto* noteIcon = new QLabel(note);
    noteIcon->setPixmap(iconPixmap(Icon::Info, argb(kBlue), 18));
    noteIcon->setStyleSheet(QStringLiteral("background: transparent;"));
    noteRow->addWidget(noteIcon, 0, Qt::AlignTop);
    auto* noteText = text(QStringLiteral("If a signing application cannot find your certificate, check that Halvex is running "
                                         "and that the certificate shows a green tick. For BSS, Java or emBridge signers, "
                                         "point them at the PKCS#11 module path shown in Settings."),
                          13, QFont::Normal, kBodyText, note);
    noteText->setObjectName(QStringLiteral("signingModesText"));
    noteRow->addWidget(noteText, 1);
    column->addWidget(note);

    column->addSpacing(4);
    auto* footer = new QHBoxLayout();
    footer->setSpacing(12);
    auto* reopen = text(QStringLiteral("You can reopen this from your profile menu at the top right."), 12, QFont::Normal,
                        kGrey, _body);
    reopen->setObjectName(QStringLiteral("guideFooterText"));
    footer->addWidget(reopen, 1);
    // The first-run flag changes this label and the hero's title, not the steps. The button sits
    // outside both slots, so _rebuild can give it the focus after the cards have been replaced.
    auto* close = new QPushButton(firstRun ? QStringLiteral("Skip for now") : QStringLiteral("Close"), _body);
    close->setObjectName(QStringLiteral("guideCloseButton"));
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QPushButton::clicked, this, [this] { closeLayer(0); });
    footer->addWidget(close);
    column->addLayout(footer);
    setInitialFocus(close);

    // The steps have not been read yet and _loaded is still false, so this draws the spinner and
    // the "Checking" subtitle. The timer set further down brings in the real cards.
    _rebuild();
    setContent(_body);

    // Opening marks the guide seen for this user on this computer.
    platform::Preferences::instance().setBoolean(seenKeyFor(AuthSession::instance().userId().value_or(0)), true);

    // The steps follow the history live; the token and the registry are read again too,
    // so a token plugged in while the guide is open is ticked as well.
    auto& history = SignHistoryService::instance();
    // Connected before the history may be started below, so a change reported during its start is
    // not missed.
    connect(&history, &SignHistoryService::changed, this, &GettingStarted::_load);
    connect(&TokenService::instance(), &TokenService::changed, this, &GettingStarted::_load);
    connect(&CertRegistry::instance(), &CertRegistry::changed, this, &GettingStarted::_load);
    // Nothing may have started the history yet (its tabs start it when shown).
    if (!history.isRunning() && AuthSession::instance().isLoggedIn())
        history.start();
    // Its steps read the history: kept fresh while the guide is on screen.
    watchHistoryView(this);
    // A guide opened for an account goes when the account signs out (or its session
    // ends): the sign-in screen that follows is no place for it.
    if (AuthSession::instance().isLoggedIn()) {
        // The signal does not say what changed, so the handler tests the session itself and leaves
        // the guide open while the user is still signed in.
        connect(&AuthSession::instance(), &AuthSession::changed, this, [this] {
            if (!AuthSession::instance().isLoggedIn())
                closeLayer(0);
        });
    }
    // The first reading after the guide is on screen.
    QTimer::singleShot(0, this, &GettingStarted::_load);
    // A closed guide may outlive its closing for a while, so the service signals are cut here. The
    // null arguments match every signal and slot between the two objects, including the lambda
    // above, because its receiver is this guide. The zero-delay timer is not covered; _load checks
    // for a closed guide itself.
    connect(this, &ModalLayer::finished, this, [this] {
        disconnect(&SignHistoryService::instance(), nullptr, this, nullptr);
        disconnect(&TokenService::instance(), nullptr, this, nullptr);
        disconnect(&CertRegistry::instance(), nullptr, this, nullptr);
        disconnect(&AuthSession::instance(), nullptr, this, nullptr);
    });
}

GettingStarted::~GettingStarted() = default;

// The list from _readSteps has seven entries and one tip, which gives 6. Before the first reading
// the list is empty and this is 0.
int GettingStarted::total() const
{
    return int(std::count_if(_steps.begin(), _steps.end(), [](const _Step& s) { return !s.tip; }));
}

int GettingStarted::doneCount() const
{
    return int(std::count_if(_steps.begin(), _steps.end(), [](const _Step& s) { return !s.tip && s.done; }));
}

// Returns a position in _steps, not the number shown on the card: when entries 0 and 1 are done
// and 2 is not, the result is 2 and the card reads "3.". List order decides, so an unplugged token
// comes before later steps even if those are done.
std::optional<int> GettingStarted::nextStep() const
{
    for (int i = 0; i < _steps.size(); ++i) {
        if (!_steps.at(i).tip && !_steps.at(i).done)
            return i;
    }
    return std::nullopt;
}

void GettingStarted::_load()
{
    // The timer can still fire after the guide has closed; there is nothing left to redraw then.
    if (isClosed())
        return;
    QList<_Step> steps = _readSteps();
    // _loaded lets the first reading through without relying on the comparison, so the spinner is
    // sure to be replaced.
    if (_loaded && steps == _steps)
        return; // nothing changed: keep the view (and the focus) as it is
    // Both members must be set before _rebuild, which chooses between spinner and cards by _loaded
    // and draws the cards from _steps.
    _steps = std::move(steps);
    _loaded = true;
    _rebuild();
}

void GettingStarted::_go(int stepIndex)
{
    if (stepIndex < 0 || stepIndex >= _steps.size())
        return;
    // The tab and the callback are copied before closing, because the guide and its members may
    // not outlast closeLayer. After that call only these locals are used.
    const std::optional<int> tab = _steps.at(stepIndex).tabIndex;
    const OnGo onGo = _onGo;
    closeLayer(0);
    // A step without a tab, or a guide opened without a callback, simply closes; calling an empty
    // std::function would throw. For the hosts step, index 3 leads to tab 2.
    if (tab && onGo)
        onGo(*tab);
}

void GettingStarted::_rebuild()
{
    // Must be asked before the slots are cleared, since deleting the focused widget takes the
    // focus with it.
    const bool hadFocus = _body->isAncestorOf(QApplication::focusWidget());
    clearLayout(_heroSlot);
    clearLayout(_stepsSlot);
    _heroSlot->addWidget(_buildHero(_body));
    // Before the first reading there are no steps to draw, so a centred spinner stands in for the
    // cards.
    if (!_loaded) {
        auto* row = new QWidget(_body);
        row->setObjectName(QStringLiteral("guideLoading"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 12, 0, 12);
        rowLayout->addStretch(1);
        rowLayout->addWidget(new BusySpinner(argb(kBlue), 22, row));
        rowLayout->addStretch(1);
        _stepsSlot->addWidget(row);
    } else {
        for (int i = 0; i < _steps.size(); ++i)
            _stepsSlot->addWidget(_buildStepCard(i, _body));
    }
    // If the focus was on a card's button that has just been deleted, it moves to the close
    // button, so a keyboard user stays inside the guide. Focus that was elsewhere beforehand is
    // left alone.
    if (hadFocus && !_body->isAncestorOf(QApplication::focusWidget())) {
        if (auto* close = _body->findChild<QPushButton*>(QStringLiteral("guideCloseButton")))
            close->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* GettingStarted::_buildHero(QWidget* parent)
{
    auto* hero = new QFrame(parent);
    hero->setObjectName(QStringLiteral("guideHero"));
    hero->setStyleSheet(QStringLiteral("#guideHero { background: %1; border-radius: 14px; }").arg(css(kHeroFill)));
    auto* column = new QVBoxLayout(hero);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(8);

    auto* title = text(_firstRun ? QStringLiteral("Welcome to Halvex") : QStringLiteral("Getting started"), 22, QFont::Bold,
                       0xFFFFFFFF, hero);
    title->setObjectName(QStringLiteral("guideTitle"));
    column->addWidget(title);

    // The local variable hides the method of the same name, hence the explicit this.
    const int total = this->total();
    const int done = doneCount();
    const std::optional<int> next = nextStep();
    // The loading state has to be tested first: with an empty list nextStep() finds nothing, and
    // the text would claim that setup is complete.
    QString subtitle;
    if (!_loaded)
        subtitle = QStringLiteral("Checking what is already set up…");
    else if (!next)
        subtitle = QStringLiteral("Setup is complete. This computer can sign.");
    else
        subtitle = QString::number(total) + QStringLiteral(" steps. It takes a few minutes.");
    auto* sub = text(subtitle, 13, QFont::Normal, 0xFFCBD5E1, hero);
    sub->setObjectName(QStringLiteral("guideSubtitle"));
    column->addWidget(sub);

    auto* progressRow = new QHBoxLayout();
    progressRow->setSpacing(12);
    auto* bar = new QProgressBar(hero);
    bar->setObjectName(QStringLiteral("guideProgress"));
    bar->setAccessibleName(QStringLiteral("Setup progress"));
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    // A QProgressBar whose range is 0 to 0 turns into a moving busy bar. With no steps yet, the
    // upper end of 1 and the value 0 keep it still and empty; later, 3 of 6 fills half.
    bar->setRange(0, qMax(total, 1));
    bar->setValue(total == 0 ? 0 : done);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                           .arg(css(0x33FFFFFF), css(kProgressFill)));
    progressRow->addWidget(bar, 1);
    auto* count = text(QString::number(done) + QStringLiteral(" of ") + QString::number(total) + QStringLiteral(" done"), 12,
                       QFont::DemiBold, 0xFFE2E8F0, hero, false);
    count->setObjectName(QStringLiteral("guideCount"));
    progressRow->addWidget(count);
    column->addLayout(progressRow);

    // The box is left out while loading and once every counted step is done.
    if (_loaded && next) {
        const _Step& step = _steps.at(*next);
        auto* box = new QFrame(hero);
        box->setObjectName(QStringLiteral("nextStepBox"));
        box->setStyleSheet(QStringLiteral("#nextStepBox { background: %1; border: 1px solid %2; border-radius: 10px; }")
                               .arg(css(0x1AFFFFFF), css(0x26FFFFFF)));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(14, 10, 10, 10);
        row->setSpacing(12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(text(QStringLiteral("NEXT STEP"), 11, QFont::Bold, 0xFF93C5FD, box, false));
        auto* stepTitle = text(step.title, 14, QFont::DemiBold, 0xFFFFFFFF, box);
        stepTitle->setObjectName(QStringLiteral("nextStepTitle"));
        texts->addWidget(stepTitle);
        row->addLayout(texts, 1);
        // Steps that happen outside a tab, such as plugging in the token, have no action and show
        // just their title here.
        if (step.action) {
            auto* go = new QPushButton(*step.action, box);
            go->setObjectName(QStringLiteral("nextStepButton"));
            go->setCursor(Qt::PointingHandCursor);
            go->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
            go->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: none; border-radius: 8px;"
                                             " padding: 8px 14px; }"
                                             "QPushButton:hover { background: %2; }")
                                  .arg(css(kInk), css(0xFFE2E8F0)));
            // The click handler keeps the index, not the step reference, because _load replaces
            // the contents of _steps. Such a change also rebuilds this button, so the index
            // matches the list on screen.
            const int index = *next;
            connect(go, &QPushButton::clicked, this, [this, index] { _go(index); });
            row->addWidget(go, 0, Qt::AlignVCenter);
        }
        column->addSpacing(4);
        column->addWidget(box);
    }
    return hero;
}

QWidget* GettingStarted::_buildStepCard(int index, QWidget* parent)
{
    const _Step& step = _steps.at(index);
    // An empty optional compares unequal to any index, so no card is highlighted when all counted
    // steps are done.
    const bool isNext = nextStep() == index;
    auto* card = new QFrame(parent);
    // The index makes the name unique, and the style sheet below selects by it, so the border
    // stays on this card and off the labels inside.
    card->setObjectName(QStringLiteral("guideStep%1").arg(index));
    // The style sheet here does not read these two properties; the border is chosen in code from
    // isNext.
    card->setProperty("done", step.done);
    card->setProperty("next", isNext);
    card->setStyleSheet(QStringLiteral("#%1 { background: white; border: %2px solid %3; border-radius: 12px; }")
                            .arg(card->objectName())
                            .arg(isNext ? 2 : 1)
                            .arg(css(isNext ? kBlueBorder : kCardBorder)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    auto* iconBox = new QLabel(card);
    iconBox->setObjectName(QStringLiteral("stepIcon"));
    iconBox->setFixedSize(36, 36);
    iconBox->setAlignment(Qt::AlignCenter);
    QRgb iconColor = step.tip ? kGrey : kBlue;
    Icon icon = step.icon;
    // Done outranks the tip's grey, so a ticked tip gets the green success icon too. Its tag still
    // reads "Good to know", because the tag code below tests for a tip first.
    if (step.done) {
        icon = Icon::Success;
        iconColor = kGreen;
    }
    iconBox->setPixmap(iconPixmap(icon, argb(iconColor), 20));
    // The leading byte is the opacity of the tint: 0x1F is 31 of 255, about 12 %, and 0x1A is 26
    // of 255, about 10 %.
    iconBox->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;")
                               .arg(css(step.done ? 0x1F16A34A : (step.tip ? 0x1A64748B : 0x1A0066FF))));
    row->addWidget(iconBox, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    // Counts the non-tip steps up to and including this one, so a tip placed among them would
    // leave no gap in the numbers. Index 2 with no tip before it gives "3.". A tip itself shows no
    // number.
    int number = 0;
    for (int i = 0; i <= index; ++i)
        number += _steps.at(i).tip ? 0 : 1;
    const QString title = step.tip ? step.title : QString::number(number) + QStringLiteral(". ") + step.title;
    auto* titleLabel = text(title, 14, QFont::DemiBold, kInk, card);
    titleLabel->setObjectName(QStringLiteral("stepTitle"));
    titleRow->addWidget(titleLabel, 1);
    if (step.tip) {
        auto* t = tag(QStringLiteral("Good to know"), kGrey, 0x1A64748B, card);
        t->setObjectName(QStringLiteral("stepTag"));
        titleRow->addWidget(t, 0, Qt::AlignTop);
    } else if (step.done) {
        auto* t = tag(QStringLiteral("Done"), kGreenText, 0x1F16A34A, card);
        t->setObjectName(QStringLiteral("stepTag"));
        titleRow->addWidget(t, 0, Qt::AlignTop);
    }
    texts->addLayout(titleRow);
    auto* body = text(step.body, 13, QFont::Normal, kBodyText, card);
    body->setObjectName(QStringLiteral("stepBody"));
    texts->addWidget(body);
    // The detail appears in either state when there is one, green once the step is done and grey
    // until then.
    if (step.detail) {
        auto* detail = text(*step.detail, 12, QFont::DemiBold, step.done ? kGreenText : kGrey, card);
        detail->setObjectName(QStringLiteral("stepDetail"));
        texts->addWidget(detail);
    }
    // A finished step loses its button, so the remaining buttons point at work still to do. Steps
    // without an action have none in either state.
    if (!step.done && step.action) {
        auto* button = outlinedButton(*step.action, card);
        button->setObjectName(QStringLiteral("stepButton"));
        connect(button, &QPushButton::clicked, this, [this, index] { _go(index); });
        texts->addWidget(button, 0, Qt::AlignLeft);
    }
    row->addLayout(texts, 1);
    return card;
}

} // namespace halvex
