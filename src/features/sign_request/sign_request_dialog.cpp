/*
 * Shows one incoming request as a modal card and carries the user's answer to SignRequestService.
 * _build replaces the card's body to match _stage, while the PIN field, the timers and the flags
 * belong to the dialog and outlive each body. An approval runs from _approve through _runApproval,
 * which awaits the service and moves the stage from Input over Signing to Success or Failure. News
 * from the service arrives through _onEnded, which records why a request ended, and then _watch,
 * which refreshes or closes the dialog. Answers are sent only after _isCurrent confirms that the
 * service still holds this request.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "services/token/token_service.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/field_action_focus.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/on_screen.h"
#include "widgets/outside_label.h"
#include "widgets/sign_anim.h"
#include "widgets/spinner.h"
#include "widgets/view_style.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace halvex {

namespace {

// The colours are in QRgb order, 0xAARRGGBB, and the leading FF makes them fully opaque. Lighter
// fills are derived from them with tint() where they are needed.
constexpr QRgb kCardBg = 0xFFF4F8FC;
constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kViolet = 0xFF7C3AED;
constexpr QRgb kAmber = 0xFFD97706;
constexpr QRgb kGreen = colors::kSuccess;
constexpr QRgb kRed = colors::kDanger;
constexpr QRgb kGrey = 0xFF475569;
constexpr QRgb kLabel = 0xFF64748B;
constexpr QRgb kInk = colors::kInk;
constexpr QRgb kGold = 0xFFB07A12;
// Text on the notices' light fills: the same hue as the fill, darkened until it reads at
// 4.5:1 or more on it (the fills stay the meaning colours above).
constexpr QRgb kAmberText = 0xFFA25904;
constexpr QRgb kGreenText = 0xFF117B38;
constexpr QRgb kRedText = 0xFFCD2121;
constexpr int kMaxWidth = 460;
constexpr int kRadius = 20;
constexpr int kLabelColumn = 92;
const QString kDash = QStringLiteral("—");

SignRequestDialogTimings& timingsRef()
{
    // Created on first use and returned by reference, so that a change made through
    // setSignRequestDialogTimings reaches every later reader.
    static SignRequestDialogTimings timings;
    return timings;
}

// The text colour that reads on a light fill of `color`.
QRgb textOn(QRgb color)
{
    // Only these three exact values have a darker partner; any other colour, such as kBlue, comes
    // back as it went in. The case values must stay distinct for the switch to compile.
    switch (color) {
    case kAmber:
        return kAmberText;
    case kGreen:
        return kGreenText;
    case kRed:
        return kRedText;
    default:
        return color;
    }
}

// Runs `action` on a left click, Space or Enter: a label that acts as a button.
class ClickToAct : public QObject {
public:
    ClickToAct(QWidget* target, std::function<void()> action)
        : QObject(target)
        , _action(std::move(action))
    {
        // Being a child of the target, the filter goes when the target goes, so callers create it
        // with a bare new. The strong focus policy is what lets Tab reach a plain label, and
        // _build relies on it when it orders the hash row.
        target->installEventFilter(this);
        target->setFocusPolicy(Qt::StrongFocus);
        target->setCursor(Qt::PointingHandCursor);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // A click counts on release of the left button. The event is consumed afterwards, so the
        // label does not handle it a second time.
        if (event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _action();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                _action();
                return true;
            }
        }
        return false;
    }

private:
    std::function<void()> _action;
};

QLabel* iconLabel(const QPixmap& pixmap, QWidget* parent = nullptr)
{
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    // The fixed size uses device-independent pixels, so an icon drawn at twice the density still
    // takes the same room in the row.
    label->setFixedSize(pixmap.deviceIndependentSize().toSize());
    return label;
}

QString filledButtonStyle(QRgb color)
{
    // One base colour gives three states: full strength at rest, 0.88 on hover and 0.45 when
    // disabled. The text stays white in all of them, so the base must be dark enough to carry it.
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                          " padding: 11px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { background: %3; color: rgba(255, 255, 255, 220); }")
        .arg(css(color), tint(color, 0.88), tint(color, 0.45));
}

QString outlinedButtonStyle(QRgb color)
{
    // The border takes up 1.5px, so the padding is 10px instead of the filled button's 11px; this
    // keeps both kinds at nearly the same height within buttonPair.
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %1;"
                          " border-radius: 10px; padding: 10px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { color: %3; border-color: %3; }")
        .arg(css(color), tint(color, 0.07), tint(color, 0.4));
}

QPushButton* dialogButton(const QString& text, QRgb color, bool filled, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    button->setStyleSheet(filled ? filledButtonStyle(color) : outlinedButtonStyle(color));
    return button;
}

// Two buttons side by side, the second twice as wide.
QHBoxLayout* buttonPair(QPushButton* first, QPushButton* second)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(first, 1);
    row->addWidget(second, 2);
    return row;
}

// A spinner and a text, placed inside a button while it waits.
void showWorking(QPushButton* button, QRgb color, const QString& text)
{
    // The button's own text and icon are drawn apart from any layout inside it, so they are
    // emptied first or they would show through under the spinner.
    button->setText(QString());
    button->setIcon(QIcon());
    // This gives the button its one layout, so a button can go through here only once. _build
    // makes new buttons for each body, which is also how a button returns to its normal look.
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(new Spinner(color, 14));
    auto* label = textLabel(text, 14, QFont::DemiBold, color);
    label->setObjectName(QStringLiteral("workingText"));
    layout->addWidget(label);
    layout->addStretch(1);
    // The size hint of a QPushButton ignores an inner layout, so the height is set by hand. A
    // caller that wants a smaller button must set its own minimum after this call, as
    // _documentNotice does with 30.
    button->setMinimumHeight(40);
}

// The header: the kind's icon in a rounded square, the title and who asks for what, on a
// light gradient of the kind's accent. It paints the card's top corners itself.
class Header : public QWidget {
public:
    Header(const IncomingSignRequest& request, QWidget* parent)
        : QWidget(parent)
        , _accent(argb(request.totp ? kViolet : kBlue))
    {
        setObjectName(QStringLiteral("signDialogHeader"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(22, 20, 22, 18);
        layout->setSpacing(14);

        auto* badge = new QLabel(this);
        badge->setFixedSize(46, 46);
        badge->setAlignment(Qt::AlignCenter);
        badge->setPixmap(request.totp ? iconPixmap(Icon::Code, _accent, 24)
                                      : iconPixmap(Icon::Signature, _accent, 24));
        badge->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 13px;")
                                 .arg(tint(_accent.rgba(), 0.14), tint(_accent.rgba(), 0.28)));
        layout->addWidget(badge, 0, Qt::AlignVCenter);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = textLabel(request.totp ? QStringLiteral("Verification code requested")
                                             : QStringLiteral("Signing request"),
                                17, QFont::Bold, kInk, this);
        title->setObjectName(QStringLiteral("signDialogTitle"));
        // Who asks and for what, each value isolated so that neither can reorder the other.
        auto* line = new OutsideLabel(QString(), this);
        // If the request names no target, the separator is left out with it and the line holds
        // only who is asking.
        line->setComposedText(request.target().isEmpty()
                                  ? isolatedOutsideText(request.who())
                                  : isolatedOutsideText(request.who()) + QStringLiteral(" · ")
                                      + isolatedOutsideText(request.target()));
        line->setObjectName(QStringLiteral("signDialogSubtitle"));
        line->setFont(HalvexTheme::fontAt(12.5));
        setTextColor(line, kGrey);
        texts->addWidget(title);
        texts->addWidget(line);
        layout->addLayout(texts, 1);

        // What waits behind this request, and how long is left to answer it.
        _side = new QVBoxLayout;
        // Left empty here: the dialog's constructor adds the waiting count and, for a signature
        // with a time limit, the countdown.
        _side->setSpacing(6);
        _side->setAlignment(Qt::AlignTop | Qt::AlignRight);
        layout->addLayout(_side, 0);
    }
    QVBoxLayout* side() const { return _side; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath top;
        // The shape reaches kRadius below the widget, so its lower curves lie outside the visible
        // area. A header 86 high gets a shape 106 high, which rounds the top corners and leaves
        // the bottom straight against the body.
        top.addRoundedRect(QRectF(0, 0, width(), height() + kRadius), kRadius, kRadius);
        p.setClipPath(top);
        QLinearGradient gradient(0, 0, width(), height());
        QColor strong = _accent;
        strong.setAlphaF(0.16f);
        QColor faint = _accent;
        faint.setAlphaF(0.03f);
        gradient.setColorAt(0, strong);
        gradient.setColorAt(1, faint);
        p.fillRect(rect(), gradient);
        QColor rule = _accent;
        rule.setAlphaF(0.14f);
        // A line one pixel high along the bottom edge, drawn after the gradient so that it stays
        // visible on top of it.
        p.fillRect(QRectF(0, height() - 1, width(), 1), rule);
    }

private:
    QColor _accent;
    QVBoxLayout* _side = nullptr;
};

} // namespace

void setSignRequestDialogTimings(const SignRequestDialogTimings& timings)
{
    // An open dialog notices only part of a change: the clock, the time a "Copied" mark stays and
    // the closing delay are read at each use, but a CountdownLine reads its tick once, when it is
    // built.
    timingsRef() = timings;
}

const SignRequestDialogTimings& signRequestDialogTimings()
{
    return timingsRef();
}

QString shortHash(const QString& documentHash)
{
    // The input may be fields split by "|", of which the second holds the hash, or just the hash.
    // For example "x|sha256:ab 12" becomes "sha256:ab 12", then "ab 12", then "AB12". An empty
    // second field gives an empty result, which _row shows as a dash.
    const QStringList parts = documentHash.split(QLatin1Char('|'));
    QString hash = parts.size() > 1 ? parts.at(1) : documentHash;
    const qsizetype colon = hash.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0)
        hash = hash.mid(colon + 1);
    // The part before the last colon must be gone by now, because letters and digits of an
    // algorithm name can pass as hex: "sha256" would leave "a256" in front of the hash.
    static const QRegularExpression notHex(QStringLiteral("[^0-9a-fA-F]"));
    hash.remove(notHex);
    // Up to 24 digits are shown whole. A hash of 64 digits becomes its first 12, an ellipsis and
    // its last 12, which is 25 characters.
    if (hash.size() > 24)
        hash = hash.left(12) + QStringLiteral("…") + hash.right(12);
    return hash.toUpper();
}

QString spacedCode(const QString& code)
{
    // An empty code gives six dashes as a placeholder. Otherwise "482913" becomes "4 8 2 9 1 3",
    // with no space at either end; this form is for display, and _copyCode copies the code without
    // spaces.
    if (code.isEmpty())
        return QStringLiteral("——————");
    QStringList characters;
    for (const QChar c : code)
        characters << QString(c);
    return characters.join(QLatin1Char(' '));
}

CountdownLook countdownLook(qint64 msLeft)
{
    // Whole seconds, rounded down: 95400 ms gives 95 and reads "Valid for 1:35". The last 999 ms
    // already count as expired, since they round to 0. Negative times are mapped to -1 first
    // because integer division would turn -500 into 0.
    const qint64 seconds = msLeft < 0 ? -1 : msLeft / 1000;
    if (seconds < 1)
        return {QStringLiteral("This code has expired — ask the host to start the signing again."), kRed, true, true};
    const QString text = QStringLiteral("Valid for %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // The warning look covers everything that rounds down to 30 or less, so it begins at 30999 ms.
    // Minutes are not split into hours: 3600000 ms reads "60:00".
    if (seconds <= 30)
        return {text, kAmber, true, false};
    return {text, kGrey, false, false};
}

CountdownLook answerCountdownLook(qint64 msLeft)
{
    // Uses the same limits as countdownLook, with shorter words to fit beside the header's title
    // and the darker text colours, since the line stands on the header's tint. For example 65000
    // ms reads "1:05 left".
    const qint64 seconds = msLeft < 0 ? -1 : msLeft / 1000;
    if (seconds < 1)
        return {QStringLiteral("Expired"), kRedText, true, true};
    const QString text = QStringLiteral("%1:%2 left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds <= 30)
        return {text, kAmberText, true, false};
    return {text, kGrey, false, false};
}

// ---- countdown ---------------------------------------------------------------------

CountdownLine::CountdownLine(QDateTime expiresAt, std::function<CountdownLook(qint64)> look, double px, QWidget* parent)
    : QWidget(parent)
    , _expiresAt(std::move(expiresAt))
    , _lookFor(std::move(look))
    , _px(px)
    , _icon(new QLabel(this))
    , _text(new QLabel(this))
    , _timer(new QTimer(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    _text->setObjectName(QStringLiteral("countdownText"));
    _text->setWordWrap(true);
    // Plain text keeps QLabel from guessing that a string is rich text and interpreting markup in
    // it.
    _text->setTextFormat(Qt::PlainText);
    layout->addWidget(_icon, 0, Qt::AlignTop);
    layout->addWidget(_text, 1);
    connect(_timer, &QTimer::timeout, this, &CountdownLine::refresh);
    _timer->setInterval(signRequestDialogTimings().countdownTick);
    // The timer is not started in this constructor; it is handed to tickOnScreen along with a
    // refresh to call. The direct refresh below fills the line at once, so it is not blank until
    // the first tick.
    tickOnScreen(this, _timer, [this] { refresh(); });
    refresh();
}

void CountdownLine::refresh()
{
    // The time left is worked out anew from the clock and the fixed end time, not counted down, so
    // late or skipped ticks cannot make it drift. The result turns negative after the end, which
    // the look functions accept.
    _look = _lookFor(signRequestDialogTimings().now().msecsTo(_expiresAt));
    const QColor color = argb(_look.color);
    // The icon follows the text size: 12.5 gives 15 pixels for the code's countdown, 11.5 gives 14
    // for the one in the header.
    _icon->setPixmap(iconPixmap(_look.expired ? Icon::Warning : Icon::Clock, color, qRound(_px + 2.5)));
    _text->setText(_look.text);
    _text->setFont(HalvexTheme::fontAt(_px, _look.bold ? QFont::Bold : QFont::Normal));
    setTextColor(_text, _look.color);
}

_TotpCountdown::_TotpCountdown(QDateTime expiresAt, QWidget* parent)
    : CountdownLine(std::move(expiresAt), countdownLook, 12.5, parent)
{
    setObjectName(QStringLiteral("totpCountdown"));
}

_AnswerCountdown::_AnswerCountdown(QDateTime expiresAt, QWidget* parent)
    : CountdownLine(std::move(expiresAt), answerCountdownLook, 11.5, parent)
{
    setObjectName(QStringLiteral("answerCountdown"));
    setToolTip(QStringLiteral("Time left to answer this request"));
}

// ---- the dialog --------------------------------------------------------------------

namespace {

ModalOptions signDialogOptions()
{
    // A free function, because the options are needed to construct the ModalLayer base, before any
    // member of the dialog exists.
    ModalOptions options;
    options.objectName = QStringLiteral("signRequestDialog");
    options.barrierOpacity = 0.55;
    options.maxWidth = kMaxWidth;
    options.cardColor = kCardBg;
    options.radius = kRadius;
    // No close button: only the dialog's own actions end it.
    options.closeOnEscape = false;
    options.closeOnBarrierClick = false;
    return options;
}

} // namespace

_SignRequestDialog::_SignRequestDialog(IncomingSignRequest request, QWidget* window)
    : ModalLayer(window, signDialogOptions())
    , _request(std::move(request))
{
    // Setup goes from the outside in: the column and its layout, the header, the PIN field, the
    // timers and the connections. The first _build comes last because it uses the layout and the
    // PIN field straight away.
    card()->setObjectName(QStringLiteral("signDialogCard"));
    _column = new QWidget;
    _column->setObjectName(QStringLiteral("signDialogColumn"));
    _cardLayout = new QVBoxLayout(_column);
    _cardLayout->setContentsMargins(0, 0, 0, 0);
    _cardLayout->setSpacing(0);
    auto* header = new Header(_request, _column);
    _cardLayout->addWidget(header);
    setContent(_column);

    _waiting = textLabel(QString(), 11.5, QFont::DemiBold, kGrey);
    _waiting->setObjectName(QStringLiteral("waitingCount"));
    _waiting->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 9px; padding: 2px 9px; }")
                                .arg(tint(0xFFFFFFFF, 0.75)));
    // Hidden until _updateWaiting, at the end of the constructor, has read the queue.
    _waiting->hide();
    header->side()->addWidget(_waiting, 0, Qt::AlignRight);
    // A code request shows its time limit inside its own body, through _TotpCountdown, so the
    // header carries a countdown only for signatures.
    if (!_request.totp && _request.expiresAt)
        header->side()->addWidget(new _AnswerCountdown(*_request.expiresAt), 0, Qt::AlignRight);

    // There is a single PIN field for the life of the dialog. Bodies borrow it through their
    // layouts, so what has been typed survives when a change in the service or the token rebuilds
    // the body.
    _pin = new QLineEdit(_column);
    _pin->setObjectName(QStringLiteral("pinField"));
    _pin->setPlaceholderText(QStringLiteral("PIN"));
    _pin->setEchoMode(QLineEdit::Password);
    _pin->setFont(HalvexTheme::fontAt(15, QFont::DemiBold));
    _pin->setStyleSheet(QStringLiteral("QLineEdit { background: white; color: %1; border: 1.5px solid %2;"
                                       " border-radius: 10px; padding: 9px 8px 9px 12px; lineedit-password-character: 8226; }"
                                       "QLineEdit:focus { border-color: %3; }"
                                       "QLineEdit:disabled { background: %4; color: %5; }")
                            .arg(css(kInk), css(0xFFCBD5E1), css(kBlue), css(0xFFEEF2F6), css(kLabel)));
    // Turns off the focus ring that macOS draws itself; the style sheet above already marks focus
    // with a blue border.
    _pin->setAttribute(Qt::WA_MacShowFocusRect, false);
    _pin->hide();
    auto* eye = _pin->addAction(QIcon(iconPixmap(Icon::Eye, argb(kLabel), 18)), QLineEdit::TrailingPosition);
    eye->setObjectName(QStringLiteral("showPinAction"));
    eye->setToolTip(QStringLiteral("Show PIN"));
    connect(eye, &QAction::triggered, this, &_SignRequestDialog::_toggleShowPin);
    // Reachable by Tab, and named for screen readers.
    makeFieldActionFocusable(_pin, eye);
    _pin->setAccessibleName(QStringLiteral("PIN"));
    // The PIN field takes the focus when the dialog opens, ahead of the hash row before it.
    setInitialFocus(_pin);
    connect(_pin, &QLineEdit::returnPressed, this, &_SignRequestDialog::_approve);
    connect(_pin, &QLineEdit::textChanged, this, [this] {
        // The flag is tested first because this runs on every edit, and the hint matters only
        // after an empty approval. Clearing the flag as well as hiding the label keeps the next
        // rebuild from showing the hint again.
        if (!_pinHint)
            return;
        _pinHint = false;
        if (auto* hint = _column->findChild<QLabel*>(QStringLiteral("pinHint")))
            hint->hide();
    });

    // Both timers are single shots that undo a "Copied" mark. The marks are kept as flags, so a
    // body rebuilt in the meantime starts with the right look and the timer still ends it.
    _copyTimer = new QTimer(this);
    _copyTimer->setSingleShot(true);
    connect(_copyTimer, &QTimer::timeout, this, [this] {
        _copied = false;
        _updateChip();
    });
    _hashCopiedTimer = new QTimer(this);
    _hashCopiedTimer->setSingleShot(true);
    connect(_hashCopiedTimer, &QTimer::timeout, this, [this] {
        _hashCopied = false;
        if (auto* copied = _column->findChild<QWidget*>(QStringLiteral("hashCopied")))
            copied->hide();
    });

    auto& service = SignRequestService::instance();
    // Withdrawn or expired: before the change that takes the request off, so the dialog
    // can say why it closes.
    connect(&service, &SignRequestService::requestEnded, this,
            [this](const QString& sessionId, SignRequestService::EndReason reason) {
                // The reason travels as an int from here on and is turned back into the enum in
                // _closeWithNotice.
                _onEnded(sessionId, static_cast<int>(reason));
            });
    connect(&service, &SignRequestService::changed, this, &_SignRequestDialog::_watch);
    // Whether the PIN or the "connect the token" notice shows follows the token.
    connect(&TokenService::instance(), &TokenService::changed, this, [this] {
        // Only the input body depends on the token. In the other stages a rebuild would replace a
        // running animation or a result for no gain, and a closed dialog has nothing left to
        // update.
        if (!isClosed() && _stage == _Stage::Input)
            _build();
    });

    _build();
    _updateWaiting();
}

_SignRequestDialog::~_SignRequestDialog() = default;

bool _SignRequestDialog::_isCurrent() const
{
    // The service moves on by itself, so its current request may be missing or a different one.
    // Every answer has to pass this test first, because reject() takes no session and would
    // otherwise hit whatever request is current.
    const auto& current = SignRequestService::instance().current();
    return current && current->sessionId == _request.sessionId;
}

void _SignRequestDialog::_close()
{
    // Several paths can lead here for the same ending, for example _onEnded followed by _watch, so
    // a second call must do nothing.
    if (isClosed())
        return;
    // An open suspend question goes first. It ends with 0, which _runRejectAndSuspend takes as
    // "no", so that closing the dialog does not suspend the host.
    if (_confirm)
        _confirm->closeLayer(0);
    _copyTimer->stop();
    _hashCopiedTimer->stop();
    // The dialog object can remain for a while after it closes, so the PIN is emptied now instead
    // of staying in the field until destruction.
    _pin->clear();
    // Deleted by whoever awaits the close.
    closeLayer(0);
}

void _SignRequestDialog::_setStage(_Stage stage)
{
    // The flags that a body depends on, such as _busy and _error, must be set before this call,
    // because the new body reads them while it is being built.
    _stage = stage;
    _build();
}

void _SignRequestDialog::_build()
{
    // Focus is noted before anything moves, because hiding the field or giving it a new parent
    // makes it lose focus.
    const bool pinHadFocus = _pin->hasFocus();
    QWidget* body = nullptr;
    // Both pointers lead into the old body, which is about to be deleted. They are cleared before
    // the builders run, and a builder sets them again only if its body has such a button;
    // otherwise _updateChip could later reach a deleted one.
    _chip = nullptr;
    _tryAgainButton = nullptr;
    if (_stage != _Stage::Input)
        body = _buildResultBody();
    else
        body = _request.totp ? _buildCodeBody() : _buildSignBody();
    // A body that wants the PIN has taken it as a child by now through its layout. In any other
    // case the field is moved back to the column, or it would be deleted together with the old
    // body.
    if (_pin->parentWidget() != body) {
        _pin->hide();
        _pin->setParent(_column);
    }
    if (_body) {
        // Later: the old body may hold the button whose click led here.
        _cardLayout->removeWidget(_body);
        // Deletion waits for the event loop, so the old body is hidden at once to keep both from
        // showing together.
        _body->hide();
        _body->deleteLater();
    }
    _body = body;
    _cardLayout->addWidget(_body);
    _body->show();
    if (_pin->parentWidget() == body) {
        // The field is disabled while a host is being suspended, when the input body stays on
        // screen with _busy set.
        _pin->setEnabled(!_busy);
        _pin->show();
        // It takes the focus when it appears, and keeps it across rebuilds.
        if (!_pinWasShown || pinHadFocus)
            _pin->setFocus(Qt::OtherFocusReason);
        // Remembered so that later rebuilds leave the focus where it is, for instance on a button,
        // unless the field itself had it.
        _pinWasShown = true;
    } else {
        _pinWasShown = false;
    }
    // Tab goes down the card as it reads: the hash, the document notice's "View", the
    // PIN and its eye, then the buttons. (The PIN field moves between bodies, so its
    // place in the chain is set here.)
    if (_pin->parentWidget() == body) {
        // The chain is collected from whatever this body contains, and absent widgets are skipped.
        // All value labels share the name "rowValue", so the focus test is needed to pick the ones
        // Tab can reach, such as the clickable hash.
        QList<QWidget*> chain;
        for (const char* name : {"rowValue", "viewButton"})
            for (QWidget* w : body->findChildren<QWidget*>(QString::fromLatin1(name)))
                if (w->focusPolicy() & Qt::TabFocus)
                    chain << w;
        chain << _pin;
        if (auto* eye = _pin->findChild<QToolButton*>(QStringLiteral("showPinActionButton")))
            chain << eye;
        for (const char* name : {"rejectButton", "approveButton", "rejectSuspendButton"})
            if (auto* w = body->findChild<QWidget*>(QString::fromLatin1(name)))
                chain << w;
        // Qt links tab order in pairs, so the calls must follow the chain: for A, B, C that is A
        // to B, then B to C.
        for (qsizetype i = 1; i < chain.size(); ++i)
            QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
    }
    // After a failure Enter tries again: the button is the default and has the focus.
    setDefaultButton(_tryAgainButton);
    if (_tryAgainButton)
        _tryAgainButton->setFocus(Qt::OtherFocusReason);
}

QWidget* _SignRequestDialog::_row(const QPixmap& icon, const QString& label, const QString& value, bool composed)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("row:") + label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(icon), 0, Qt::AlignTop);
    auto* name = textLabel(label, 12.5, QFont::Medium, kLabel);
    // One fixed width for the names makes the values of all rows start at the same place.
    name->setFixedWidth(kLabelColumn);
    layout->addWidget(name, 0, Qt::AlignTop);
    // The value came from the host or the token: one plain line, cut with an ellipsis,
    // the whole of it in the tooltip.
    auto* shown = new OutsideLabel;
    // The composed flag is for values this code has put together from parts already cleaned or
    // isolated, as in _fromRow. Raw values from outside must go through the other branch. Either
    // way an empty value shows as a dash, so the row does not look broken.
    if (composed)
        shown->setComposedText(value.isEmpty() ? kDash : value);
    else
        shown->setOutsideText(value.isEmpty() ? kDash : value);
    shown->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    setTextColor(shown, kInk);
    shown->setObjectName(QStringLiteral("rowValue"));
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(shown, 1);
    return row;
}

QWidget* _SignRequestDialog::_fromRow()
{
    // Without a profile the host name stands alone. With one the row reads "profile · host", and
    // each part is isolated, so right-to-left text in one cannot change the order of the other.
    const QString from = _request.hostProfile.isEmpty()
        ? cleanOutsideText(_request.hostName)
        : isolatedOutsideText(_request.hostProfile) + QStringLiteral(" · ") + isolatedOutsideText(_request.hostName);
    return _row(iconPixmap(Icon::Hosts, argb(kLabel), 16), QStringLiteral("From"), from, true);
}

QWidget* _SignRequestDialog::_documentNotice()
{
    const auto& service = SignRequestService::instance();
    QRgb color = kGreen;
    QString text;
    bool action = false;
    bool fetching = false;
    bool digestTick = false;
    // The first matching case wins, so a failed fetch is reported even if docAvailable is set.
    // Neither of the first two cases sets action, so they have no "View" button. The colour picked
    // here later decides the fill, the border, the icon and the text colour.
    if (_request.docFetchFailed) {
        color = kRed;
        text = QStringLiteral("The host couldn't attach the document. Cross-verify what you're signing with the host "
                              "before you approve.");
    } else if (!_request.docAvailable) {
        color = kAmber;
        text = QStringLiteral("No document preview for this request — confirm what you are signing with the host if unsure.");
    } else {
        action = true;
        switch (service.docState()) {
        case DocState::None:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            break;
        case DocState::Fetching:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            // The wording is the same as before the fetch; only the button changes, so the notice
            // does not jump while the document loads.
            fetching = true;
            break;
        case DocState::Opened:
            text = QStringLiteral("Document opened — review it, then approve. A copy is saved on this PC.");
            // Signing applications often sign a digest of signature data rather than of
            // the document: only a match is worth saying, a difference is no alarm.
            digestTick = service.docDigestMatches(_request.sessionId);
            break;
        case DocState::Failed:
            // The action flag stays set after a failure, so "View" is still there and the user can
            // ask for the document again.
            color = kRed;
            text = service.docError().isEmpty() ? QStringLiteral("Could not open the document.") : service.docError();
            break;
        }
    }

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("docNotice"));
    box->setProperty("noticeColor", QVariant::fromValue<quint32>(color));
    // The selector names this box by its id because QLabel is itself a QFrame; a plain QFrame rule
    // would draw the border around every label inside as well.
    box->setStyleSheet(QStringLiteral("QFrame#docNotice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(tint(color, 0.08), tint(color, 0.32)));
    // A grid rather than nested boxes: the wrapped text then gets the height it needs.
    auto* layout = new QGridLayout(box);
    layout->setContentsMargins(12, 10, 10, 10);
    layout->setHorizontalSpacing(10);
    layout->setVerticalSpacing(6);
    // The text column takes all the spare width, which leaves the icon and the button at their
    // natural size.
    layout->setColumnStretch(1, 1);
    // Amber and red both get the warning icon; only green, the normal case, shows the document
    // icon.
    const bool warning = color != kGreen;
    layout->addWidget(iconLabel(iconPixmap(warning ? Icon::Warning : Icon::Document, argb(color), 18)), 0, 0,
                      Qt::AlignTop);
    auto* label = textLabel(text, 12.5, QFont::Medium, textOn(color));
    label->setObjectName(QStringLiteral("docNoticeText"));
    label->setWordWrap(true);
    layout->addWidget(label, 0, 1);
    if (digestTick) {
        auto* tick = new QWidget;
        tick->setObjectName(QStringLiteral("digestTick"));
        auto* tickRow = new QHBoxLayout(tick);
        tickRow->setContentsMargins(0, 0, 0, 0);
        tickRow->setSpacing(6);
        tickRow->addWidget(iconLabel(iconPixmap(Icon::Success, argb(kGreenText), 15)), 0, Qt::AlignTop);
        auto* tickText = textLabel(QStringLiteral("The hash to sign is this document's digest"), 12.5, QFont::DemiBold,
                                   kGreenText);
        tickText->setObjectName(QStringLiteral("digestTickText"));
        tickText->setWordWrap(true);
        tickRow->addWidget(tickText, 1);
        layout->addWidget(tick, 1, 1);
    }
    if (action) {
        auto* view = new QPushButton(fetching ? QString() : QStringLiteral("View"));
        view->setObjectName(QStringLiteral("viewButton"));
        view->setCursor(Qt::PointingHandCursor);
        view->setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
        view->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2;"
                                           " border-radius: 8px; padding: 6px 12px; }"
                                           "QPushButton:hover { background: %3; }")
                                .arg(css(textOn(color)), tint(color, 0.45), tint(color, 0.1)));
        if (fetching) {
            view->setEnabled(false);
            showWorking(view, textOn(color), QStringLiteral("Fetching…"));
            view->setMinimumWidth(112);
            // Must come after showWorking, which sets a minimum height of 40 that would be too
            // tall for this small button.
            view->setMinimumHeight(30);
        }
        connect(view, &QPushButton::clicked, this, &_SignRequestDialog::_view);
        // With the digest line present the button spans both rows and is centred beside them: a
        // span of 2 instead of 1.
        layout->addWidget(view, 0, 2, digestTick ? 2 : 1, 1, Qt::AlignVCenter);
    }
    return box;
}

QWidget* _SignRequestDialog::_buildSignBody()
{
    auto& service = SignRequestService::instance();
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("signBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(10);

    const QColor rowIcon = argb(kLabel);
    layout->addWidget(_row(iconPixmap(Icon::Certificate, rowIcon, 16), QStringLiteral("Certificate"),
                           service.certLabel(_request)));
    if (!_request.website.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::Globe, rowIcon, 16), QStringLiteral("Website"),
                               websiteWithoutUserInfo(_request.website)));
    if (!_request.appName.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::App, rowIcon, 16), QStringLiteral("Application"), _request.appName));
    layout->addWidget(_fromRow());
    const QString hashLabel = _request.hashAlgorithm + QStringLiteral(" hash");
    // shortHash returns nothing but hex digits and its own ellipsis, so the value can go in as
    // composed text.
    QWidget* hash = _row(iconPixmap(Icon::Hash, rowIcon, 16), hashLabel, shortHash(_request.documentHash), true);
    // The search starts at this row and not at the body, because the value label of every row has
    // the same name.
    auto* hashValue = hash->findChild<OutsideLabel*>(QStringLiteral("rowValue"));
    hashValue->setFont(monoFont(12.5, QFont::DemiBold));
    // The whole hash on hover, copied on a click (or Space / Enter).
    const QString fullHash = _request.hashHex().toUpper();
    // With no hash to copy, the label stays an ordinary value whose text can be selected;
    // otherwise a click anywhere on it copies the full hash, so selection is switched off.
    if (!fullHash.isEmpty()) {
        hashValue->setTextInteractionFlags(Qt::NoTextInteraction);
        hashValue->setToolTip(fullHash + QStringLiteral("\nClick to copy"));
        hashValue->setAccessibleName(QStringLiteral("Copy the ") + hashLabel);
        hashValue->setAccessibleDescription(fullHash);
        new ClickToAct(hashValue, [this] { _copyHash(); });
        auto* copied = new QWidget;
        copied->setObjectName(QStringLiteral("hashCopied"));
        auto* copiedRow = new QHBoxLayout(copied);
        copiedRow->setContentsMargins(0, 0, 0, 0);
        copiedRow->setSpacing(4);
        copiedRow->addWidget(iconLabel(iconPixmap(Icon::Success, argb(kGreenText), 13)));
        copiedRow->addWidget(textLabel(QStringLiteral("Copied"), 11.5, QFont::DemiBold, kGreenText));
        // Follows the flag and not a fixed start value, so a rebuild shortly after copying keeps
        // the mark until its timer runs out.
        copied->setVisible(_hashCopied);
        // The cast holds because _row gives its widget a QHBoxLayout; if _row changes its layout
        // type, this line must change too.
        static_cast<QHBoxLayout*>(hash->layout())->addWidget(copied, 0, Qt::AlignVCenter);
    }
    layout->addWidget(hash);
    layout->addSpacing(4);
    layout->addWidget(_documentNotice());
    layout->addSpacing(6);

    // Read once per build. When the token comes or goes, the TokenService connection made in the
    // constructor rebuilds the body and this choice is made again.
    const bool tokenConnected = TokenService::instance().connected();
    if (tokenConnected) {
        auto* caption = textLabel(QStringLiteral("ENTER YOUR TOKEN PIN"), 11, QFont::Bold, kLabel);
        caption->setObjectName(QStringLiteral("pinCaption"));
        QFont font = caption->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        caption->setFont(font);
        layout->addWidget(caption);
        // Adding the field to this layout makes the body its parent, which is how _build learns
        // that the PIN is in use. In the branch without a token the field is not added, and _build
        // keeps it hidden in the column.
        layout->addWidget(_pin);
        auto* hint = textLabel(QStringLiteral("Enter the token PIN"), 12, QFont::DemiBold, kRedText);
        hint->setObjectName(QStringLiteral("pinHint"));
        hint->setVisible(_pinHint);
        layout->addWidget(hint);
    } else {
        auto* notice = new QWidget;
        notice->setObjectName(QStringLiteral("tokenNotice"));
        auto* row = new QHBoxLayout(notice);
        row->setContentsMargins(0, 2, 0, 2);
        row->setSpacing(8);
        row->addWidget(iconLabel(iconPixmap(Icon::Token, argb(kAmber), 18)), 0, Qt::AlignTop);
        auto* text = textLabel(QStringLiteral("Connect the token that holds this certificate to approve."), 13,
                               QFont::DemiBold, kAmberText);
        text->setObjectName(QStringLiteral("tokenNoticeText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        layout->addWidget(notice);
    }
    layout->addSpacing(8);

    auto* reject = dialogButton(QStringLiteral("Reject"), kRed, false, QStringLiteral("rejectButton"));
    reject->setEnabled(!_busy);
    connect(reject, &QPushButton::clicked, this, &_SignRequestDialog::_reject);
    // "&&" shows one "&"; a single one would mark a keyboard shortcut.
    auto* approve = dialogButton(QStringLiteral("Approve && Sign"), kGreen, true, QStringLiteral("approveButton"));
    approve->setEnabled(!_busy && tokenConnected);
    // During a suspension the body also has _busy set, so _suspending is tested too; otherwise
    // "Signing…" would appear while nothing is being signed.
    if (_busy && !_suspending) {
        showWorking(approve, 0xFFFFFFFF, QStringLiteral("Signing…"));
    } else {
        approve->setIcon(QIcon(iconPixmap(Icon::Signature, Qt::white, 18)));
        approve->setIconSize(QSize(18, 18));
    }
    connect(approve, &QPushButton::clicked, this, &_SignRequestDialog::_approve);
    layout->addLayout(buttonPair(reject, approve));

    // A quieter way out for a host that should not be asking at all.
    if (!_request.hostId.isEmpty()) {
        auto* suspend = new QPushButton(QStringLiteral("Reject and suspend host"));
        suspend->setObjectName(QStringLiteral("rejectSuspendButton"));
        suspend->setCursor(Qt::PointingHandCursor);
        suspend->setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
        suspend->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                              " border-radius: 8px; padding: 6px 10px; }"
                                              "QPushButton:hover { background: %2; }"
                                              "QPushButton:focus { background: %2; }"
                                              "QPushButton:disabled { color: %3; }")
                                   .arg(css(kRedText), tint(kRed, 0.07), tint(kRed, 0.4)));
        suspend->setEnabled(!_busy);
        if (_suspending) {
            showWorking(suspend, kRedText, QStringLiteral("Suspending…"));
            // A working button has no text of its own to give it a width, so room for the spinner
            // and the word is set here.
            suspend->setMinimumWidth(150);
        }
        connect(suspend, &QPushButton::clicked, this, &_SignRequestDialog::_rejectAndSuspend);
        layout->addWidget(suspend, 0, Qt::AlignHCenter);
    }
    return body;
}

QWidget* _SignRequestDialog::_buildCodeBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("codeBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(10);
    layout->addWidget(_fromRow());
    layout->addSpacing(4);

    auto* captionRow = new QHBoxLayout;
    auto* caption = textLabel(QStringLiteral("READ THIS CODE TO THE HOST"), 11, QFont::Bold, kLabel);
    QFont font = caption->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption->setFont(font);
    captionRow->addWidget(caption, 1);
    // Without a code there is no copy chip, the box shows placeholder dashes and a click on it
    // does nothing.
    const bool hasCode = !_request.code.isEmpty();
    if (hasCode) {
        _chip = new QPushButton;
        _chip->setObjectName(QStringLiteral("copyChip"));
        _chip->setCursor(Qt::PointingHandCursor);
        _chip->setFont(HalvexTheme::fontAt(11.5, QFont::DemiBold));
        _chip->setIconSize(QSize(13, 13));
        connect(_chip, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
        captionRow->addWidget(_chip);
        // Fills in the text, icon and colours of the new chip from _copied, so one rebuilt just
        // after a copy still says "Copied".
        _updateChip();
    }
    layout->addLayout(captionRow);

    auto* code = new QPushButton(spacedCode(_request.code));
    code->setObjectName(QStringLiteral("codeBox"));
    code->setFont(monoFont(30, QFont::Bold));
    code->setCursor(hasCode ? Qt::PointingHandCursor : Qt::ArrowCursor);
    code->setMinimumHeight(78);
    // The font family is read back from the button, so setFont has to come before this line.
    code->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                       " border-radius: 14px; padding: 16px; font-family: \"%4\"; font-size: 30px;"
                                       " font-weight: 700; }")
                            .arg(tint(kGold, 0.10), css(kInk), tint(kGold, 0.35), code->font().family()));
    if (hasCode)
        connect(code, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
    layout->addWidget(code);

    if (_request.expiresAt)
        layout->addWidget(new _TotpCountdown(*_request.expiresAt));
    auto* explain = textLabel(QStringLiteral("The host enters this code to complete the signature on that PC."), 12.5,
                              QFont::Normal, kGrey);
    explain->setWordWrap(true);
    layout->addWidget(explain);
    layout->addSpacing(6);

    auto* done = dialogButton(QStringLiteral("Done"), kBlue, true, QStringLiteral("doneButton"));
    connect(done, &QPushButton::clicked, this, &_SignRequestDialog::_done);
    layout->addWidget(done);
    return body;
}

void _SignRequestDialog::_updateChip()
{
    // The timer can fire when the body on screen has no chip; _copied has been reset by then,
    // which is enough for the next body.
    if (!_chip)
        return;
    _chip->setText(_copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    _chip->setIcon(QIcon(iconPixmap(_copied ? Icon::Success : Icon::Copy, argb(kGold), 13)));
    _chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 11px;"
                                        " padding: 4px 10px; font-size: 12px; font-weight: 600; }")
                             .arg(tint(kGold, _copied ? 0.26 : 0.12), css(kGold)));
}

QWidget* _SignRequestDialog::_buildResultBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("resultBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(26, 30, 26, 26);
    layout->setSpacing(0);

    QWidget* mark = nullptr;
    QString title;
    QRgb titleColor = kInk;
    QString text;
    switch (_stage) {
    // _build sends Input to the other bodies, so in practice this case serves Signing.
    case _Stage::Input:
    case _Stage::Signing:
        mark = new SignPulse(Icon::Signature, argb(kBlue));
        title = QStringLiteral("Signing on your token…");
        text = QStringLiteral("Keep the token connected. This takes a moment.");
        break;
    case _Stage::Success:
        mark = new SignResultMark(true);
        title = QStringLiteral("Signed successfully");
        titleColor = kGreen;
        text = QStringLiteral("The signature has been sent back to the host.");
        break;
    case _Stage::Failure:
        mark = new SignResultMark(false);
        title = QStringLiteral("Could not sign");
        titleColor = kRed;
        // _runApproval stores the service's message in _error before it enters this stage; the
        // general sentence covers an unset one.
        text = _error.value_or(QStringLiteral("Signing failed."));
        break;
    }
    layout->addWidget(mark, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    auto* titleLabel = textLabel(title, 17, QFont::Bold, titleColor);
    titleLabel->setObjectName(QStringLiteral("resultTitle"));
    titleLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(titleLabel);
    layout->addSpacing(8);
    auto* textBelow = textLabel(text, 13, QFont::Normal, kGrey);
    textBelow->setObjectName(QStringLiteral("resultText"));
    textBelow->setAlignment(Qt::AlignHCenter);
    textBelow->setWordWrap(true);
    layout->addWidget(textBelow);

    // Only a failure needs a decision, so only it gets buttons. Signing ends when the service
    // replies, and Success closes after a delay, both driven by _runApproval.
    if (_stage == _Stage::Failure) {
        layout->addSpacing(24);
        auto* reject = dialogButton(QStringLiteral("Reject"), kRed, false, QStringLiteral("rejectButton"));
        connect(reject, &QPushButton::clicked, this, &_SignRequestDialog::_rejectAfterFailure);
        auto* again = dialogButton(QStringLiteral("Try again"), kBlue, true, QStringLiteral("tryAgainButton"));
        connect(again, &QPushButton::clicked, this, &_SignRequestDialog::_tryAgain);
        layout->addLayout(buttonPair(reject, again));
        _tryAgainButton = again; // the default, focused once shown
    } else {
        layout->addSpacing(8);
    }
    return body;
}

// ---- actions -----------------------------------------------------------------------

void _SignRequestDialog::_approve()
{
    // Enter in the PIN field calls this directly, without going through the button, so the
    // conditions behind the button's enabled state have to be tested here again.
    if (isClosed() || _busy || _stage != _Stage::Input)
        return;
    if (_pin->text().isEmpty()) {
        // Nothing to sign with: say so next to the field, and put the cursor there.
        if (!_pin->isVisible())
            return;
        // The flag is set as well as the label shown, so the hint is still there if the body is
        // rebuilt before the user types.
        _pinHint = true;
        if (auto* hint = _body->findChild<QLabel*>(QStringLiteral("pinHint")))
            hint->show();
        _pin->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!_isCurrent()) {
        _close();
        return;
    }
    // The PIN is passed by value, so the coroutine has its own copy and does not depend on the
    // field, which may be cleared while it waits.
    QCoro::connect(_runApproval(_pin->text()), this, [] {});
}

QCoro::Task<void> _SignRequestDialog::_runApproval(QString pin)
{
    // The dialog can be deleted during either wait below. After each one self must be tested
    // before any member is touched, and also before isClosed(), which is a call on this object.
    QPointer<_SignRequestDialog> self(this);
    // Set before the stage changes and before the wait, so that a second Enter or a click on
    // "Reject" finds the dialog busy and does nothing.
    _busy = true;
    _error.reset();
    _setStage(_Stage::Signing);
    // An empty result means the signature went through; a string is the reason it did not, and it
    // is shown as it is on the failure body.
    const std::optional<QString> failure = co_await SignRequestService::instance().approve(std::move(pin));
    if (!self || isClosed())
        co_return;
    if (!failure) {
        _setStage(_Stage::Success);
        // Leaves the success mark on screen for a moment. _busy is not cleared on this path, since
        // no further action is expected before the close.
        co_await QCoro::sleepFor(signRequestDialogTimings().successClose);
        if (self)
            _close();
        co_return;
    }
    // Cleared before the failure body appears, so that "Try again" leads back to an input body
    // whose field and buttons are enabled.
    _busy = false;
    _error = *failure;
    _setStage(_Stage::Failure);
}

void _SignRequestDialog::_reject()
{
    if (_busy)
        return;
    // If the service has already moved on, only the dialog closes; rejecting then would refuse a
    // request that this card does not show. A close that _watch has already made in the meantime
    // is harmless, as _close ignores the second one.
    if (_isCurrent())
        SignRequestService::instance().reject();
    _close();
}

void _SignRequestDialog::_rejectAfterFailure()
{
    // The host may have withdrawn this request while the failure showed; the service's
    // current request is then another one, which the user has not seen: leave it alone.
    if (_isCurrent()) {
        SignRequestService::instance().reject();
        _close();
        return;
    }
    // _endReason is set if the service reported an end while the failure was showing. The user
    // then gets that reason as a toast, since their click could not do what the button says.
    if (_endReason)
        _closeWithNotice(*_endReason);
    else
        _close();
}

void _SignRequestDialog::_tryAgain()
{
    if (!_isCurrent()) {
        // Nothing left to try again: the request was withdrawn or answered meanwhile.
        if (_endReason)
            _closeWithNotice(*_endReason);
        else
            _close();
        return;
    }
    _error.reset();
    // The last attempt failed, so its PIN is not offered again. Resetting _pinWasShown makes
    // _build treat the field as new and put the cursor in it.
    _pin->clear();
    _pinWasShown = false;
    _setStage(_Stage::Input);
}

void _SignRequestDialog::_done()
{
    // The code is dismissed in the service only while it is still this request's turn; a later
    // request stays untouched.
    if (_isCurrent())
        SignRequestService::instance().dismissTotp();
    _close();
}

void _SignRequestDialog::_view()
{
    // Only starts the fetch. The notice shows its progress when a change in the service reaches
    // _watch, which rebuilds the body and reads docState() again.
    if (!isClosed())
        SignRequestService::instance().requestDocument(_request);
}

void _SignRequestDialog::_toggleShowPin()
{
    // The field is changed in place without a rebuild, so the text, the cursor and the focus stay
    // as they are. The icon shows what the next click does, not the present state.
    _showPin = !_showPin;
    _pin->setEchoMode(_showPin ? QLineEdit::Normal : QLineEdit::Password);
    if (auto* eye = _pin->findChild<QAction*>(QStringLiteral("showPinAction"))) {
        eye->setIcon(QIcon(iconPixmap(_showPin ? Icon::EyeOff : Icon::Eye, argb(kLabel), 18)));
        eye->setToolTip(_showPin ? QStringLiteral("Hide PIN") : QStringLiteral("Show PIN"));
    }
}

void _SignRequestDialog::_copyCode()
{
    if (isClosed() || _request.code.isEmpty())
        return;
    // Copies the code as received, without the spaces that spacedCode adds for reading.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_request.code);
    _copied = true;
    _copyTimer->start(signRequestDialogTimings().copiedFor); // restarts a running one
    _updateChip();
}

void _SignRequestDialog::_copyHash()
{
    // Upper case, like the tooltip, so that what is pasted matches what was shown.
    const QString hash = _request.hashHex().toUpper();
    if (isClosed() || hash.isEmpty())
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(hash);
    _hashCopied = true;
    _hashCopiedTimer->start(signRequestDialogTimings().copiedFor);
    // The mark is shown directly, which avoids a full rebuild. If the body on screen has none, the
    // flag alone is kept until the timer clears it.
    if (auto* copied = _column->findChild<QWidget*>(QStringLiteral("hashCopied")))
        copied->show();
}

void _SignRequestDialog::_rejectAndSuspend()
{
    // An open confirmation blocks a second one. The test for an empty hostId repeats the condition
    // under which the button is created, since there would be no host to suspend.
    if (isClosed() || _busy || _stage != _Stage::Input || (_confirm && _confirm->isOpen()) || _request.hostId.isEmpty())
        return;
    QCoro::connect(_runRejectAndSuspend(), this, [] {});
}

namespace {

// The confirmation of "Reject and suspend host", over the sign dialog.
ModalLayer* suspendConfirmation(QWidget* window, const QString& host)
{
    ModalOptions options;
    options.objectName = QStringLiteral("suspendHostConfirm");
    options.maxWidth = 400;
    options.cardColor = kCardBg;
    options.radius = 16;
    auto* layer = new ModalLayer(window, options);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(22, 20, 22, 20);
    layout->setSpacing(10);
    auto* title = textLabel(QStringLiteral("Suspend “") + host + QStringLiteral("”?"), 16, QFont::Bold, kInk);
    title->setObjectName(QStringLiteral("suspendConfirmTitle"));
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* text = textLabel(QStringLiteral("This request is rejected, and “") + host
                               + QStringLiteral("” can send no more signing requests until you resume it in Hosts."),
                           13, QFont::Normal, kGrey);
    text->setObjectName(QStringLiteral("suspendConfirmText"));
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addSpacing(8);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), kGrey, false, QStringLiteral("suspendCancelButton"));
    auto* confirm = dialogButton(QStringLiteral("Reject and suspend"), kRed, true, QStringLiteral("suspendConfirmButton"));
    // The layer closes with 0 for "Cancel" and 1 for "Reject and suspend". The caller goes ahead
    // only on 1, so any other way of closing counts as a refusal.
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer] { layer->closeLayer(0); });
    QObject::connect(confirm, &QPushButton::clicked, layer, [layer] { layer->closeLayer(1); });
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // Equal shares, unlike buttonPair, which would give the destructive choice twice the width.
    row->addWidget(cancel, 1);
    row->addWidget(confirm, 1);
    layout->addLayout(row);
    layer->setContent(content);
    // Nothing is suspended by a stray Enter: the focus starts on "Cancel".
    layer->setInitialFocus(cancel);
    return layer;
}

} // namespace

QCoro::Task<void> _SignRequestDialog::_runRejectAndSuspend()
{
    // The window, the host's name and its id are copied out before the first wait. The toasts at
    // the end need them even if the dialog, and _request with it, is gone by then.
    QPointer<_SignRequestDialog> self(this);
    QPointer<QWidget> window = parentWidget();
    const QString host = cleanOutsideText(_request.who());
    const QString hostId = _request.hostId;
    ModalLayer* confirm = suspendConfirmation(window, host);
    _confirm = confirm;
    const int answer = co_await runModal(confirm);
    // The dialog may have been closed or deleted while the question was open; self is tested first
    // because the other test needs a living object.
    if (!self || isClosed() || answer != 1)
        co_return;
    // The request may have ended or been replaced while the user was deciding. Then nothing is
    // suspended either, as the question was asked about this request.
    if (!_isCurrent()) {
        _close();
        co_return;
    }
    // The host first, so that nothing more from it gets through meanwhile; then the
    // request on screen is rejected whatever the back end said.
    _busy = true;
    // Both flags must be set before _build, which uses them to disable the controls and to show
    // "Suspending…" on the right button.
    _suspending = true;
    _build();
    auto& service = SignRequestService::instance();
    auto suspending = service.suspendHost(hostId);
    const bool suspended = co_await suspending;
    bool rejected = false;
    // The reply can arrive after the dialog has gone, so its members are touched only if it still
    // exists; the toast below does not need it.
    if (self) {
        _busy = false;
        _suspending = false;
        // The result of the suspension is not consulted here. The request is rejected if it is
        // still current, and rejected stays false if it ended during the wait.
        if (!isClosed() && _isCurrent()) {
            service.reject();
            rejected = true;
        }
        _close();
    }
    if (!window)
        co_return;
    // Three endings: the host is suspended, only the rejection worked, or neither did. The first
    // is reported even if the request had meanwhile ended by itself, since the suspension is what
    // lasts.
    if (suspended)
        showSuccessToast(window, QStringLiteral("“") + host + QStringLiteral("” is suspended. Resume it in Hosts."));
    else if (rejected)
        showErrorToast(window, QStringLiteral("The request was rejected, but the host could not be suspended."));
    else
        showErrorToast(window, QStringLiteral("The host could not be suspended."));
}

namespace {

// What the toast says when a request leaves the screen without the user's answer; empty
// when nothing needs saying.
QString endNotice(SignRequestService::EndReason reason)
{
    // There is no default label, so a compiler that checks switches over enums can point out a
    // newly added reason.
    switch (reason) {
    case SignRequestService::EndReason::Withdrawn:
        return QStringLiteral("The host withdrew this request");
    case SignRequestService::EndReason::Expired:
        return QStringLiteral("This request expired");
    case SignRequestService::EndReason::AnsweredElsewhere:
        return QStringLiteral("This request was answered on another device");
    // These two endings give an empty string, for which _closeWithNotice shows no toast.
    case SignRequestService::EndReason::Answered:
    case SignRequestService::EndReason::Done:
        break;
    }
    return QString();
}

} // namespace

void _SignRequestDialog::_onEnded(const QString& sessionId, int reason)
{
    // The signal covers every request of the service, so other sessions are filtered out. Answered
    // is ignored because the code that sent the answer closes the dialog or shows the result
    // itself.
    if (isClosed() || sessionId != _request.sessionId
        || reason == static_cast<int>(SignRequestService::EndReason::Answered))
        return;
    // Kept even if the dialog stays open, because _tryAgain and _rejectAfterFailure need it later
    // to tell the user why the request is gone.
    _endReason = reason;
    // While the PIN is asked for, the dialog goes at once; a signing under way, a result
    // or a failure stays until its own action.
    if (_stage == _Stage::Input)
        _closeWithNotice(reason);
}

void _SignRequestDialog::_closeWithNotice(int reason)
{
    // The window is taken before the close and held weakly, since the toast belongs to it and not
    // to the dialog.
    QPointer<QWidget> window = parentWidget();
    _close();
    const QString notice = endNotice(static_cast<SignRequestService::EndReason>(reason));
    if (window && !notice.isEmpty())
        showSuccessToast(window, notice);
}

void _SignRequestDialog::_updateWaiting()
{
    const auto waiting = SignRequestService::instance().queue().size();
    // A queue of 2 reads "2 more waiting". At 0 the text is still set, but the label is hidden.
    _waiting->setText(QStringLiteral("%1 more waiting").arg(waiting));
    _waiting->setAccessibleName(_waiting->text());
    _waiting->setVisible(waiting > 0);
}

void _SignRequestDialog::_watch()
{
    if (isClosed())
        return;
    // The count is kept up to date in every stage; the rest applies to Input only, so a signing
    // under way or its result stays on screen even after the service has moved on.
    _updateWaiting();
    if (_stage != _Stage::Input)
        return;
    // This dialog keeps the request it was opened with and does not switch to the next one. After
    // a reported ending _onEnded has normally closed it already, and the test at the top returns.
    if (!_isCurrent()) {
        _close();
        return;
    }
    // A full rebuild picks up whatever may have changed, such as the state of the document, while
    // the typed PIN stays in its field.
    _build();
}

// ---- opening -----------------------------------------------------------------------

QCoro::Task<void> showSignRequestDialog(QWidget* context, IncomingSignRequest request)
{
    // Any widget inside the window will do as context, since the dialog covers the whole window.
    // With no context the task finishes at once and no dialog appears.
    QWidget* window = context ? context->window() : nullptr;
    if (!window)
        co_return;
    auto* dialog = new _SignRequestDialog(std::move(request), window);
    // The request was taken by value and moved into the dialog, so nothing of the caller's has to
    // stay alive during this wait, which lasts until the dialog closes.
    co_await runModal(dialog);
}

} // namespace halvex
