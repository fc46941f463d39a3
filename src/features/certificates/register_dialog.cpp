/*
 * Runs the registration of one token certificate as a modal dialog whose header stays while the
 * body below it is swapped from stage to stage. submit() copies the PIN out of the field, moves to
 * the working stage and starts the coroutine _register, whose answer leads to success or failure;
 * tryAgain() leads from failure back to the input. These changes go through _setStage, which has
 * _build make a new body from _stage, _linkCode and _error, so the last two must be set before the
 * call. _pin is non-null just while the input body is the current one.
 */
#include "features/certificates/register_dialog.h"

#include "features/certificates/cert_status.h"
#include "features/certificates/cert_widgets.h"
#include "services/cert_registry.h"
#include "services/token/token_service.h"
#include "theme.h"
#include "widgets/field_action_focus.h"
#include "widgets/sign_anim.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvex {

using namespace certview;

namespace {

constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kMuted = 0xFF64748B;

// A click beside the card leaves the dialog open, so a half-typed PIN or a link code on show is
// not lost to a stray click. Escape still closes it, except while _setStage has made the layer
// undismissible.
ModalOptions registerOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("registerDialog");
    options.barrierOpacity = 0.54;
    options.maxWidth = 430;
    options.margin = 28;
    options.cardColor = 0xFFFFFFFF;
    options.radius = 18;
    options.closeOnBarrierClick = false;
    options.closeOnEscape = true;
    return options;
}

// The box that shows the host link code; a tap copies the code.
class LinkCodeBox : public QAbstractButton {
public:
    // The timer is the whole "copied" state: while it runs, copied() is true and the box paints
    // the success icon. There is no separate flag to keep in step with it.
    LinkCodeBox(const QString& code, QWidget* parent)
        : QAbstractButton(parent)
        , _code(code)
    {
        setObjectName(QStringLiteral("linkCodeBox"));
        setAccessibleName(QStringLiteral("Host link code %1, copy").arg(code));
        setToolTip(QStringLiteral("Copy"));
        setCursor(Qt::PointingHandCursor);
        setFont(monoFont(20, QFont::Bold));
        setMinimumHeight(54);
        _reset.setSingleShot(true);
        _reset.setInterval(2000);
        // A single-shot timer is already inactive when it emits timeout, so this repaint sees
        // copied() as false and brings the copy icon back.
        connect(&_reset, &QTimer::timeout, this, [this] { update(); });
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (QClipboard* clipboard = QGuiApplication::clipboard())
                clipboard->setText(_code);
            // Starting a running timer begins its interval anew: a second click after 1.5 s keeps
            // the success icon for two more seconds, 3.5 s in all.
            _reset.start();
            update();
        });
    }
    bool copied() const { return _reset.isActive(); }
    // The 80 extra pixels leave room for the margins and the icon that paintEvent places. A code
    // 100 px wide gives a box of 180 px: the text area runs from 16 to 140, the icon from 144 to
    // 162.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(_code) + 80, 54}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half of the 1.5 px pen falls outside the rectangle it follows, so an inset of 0.75 keeps
        // the dashed border from being cut off at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        QColor fill = argb(kBlue);
        fill.setAlphaF(hasFocus() || underMouse() ? 0.10f : 0.06f);
        QColor border = argb(kBlue);
        border.setAlphaF(0.35f);
        p.setPen(QPen(border, 1.5, Qt::DashLine));
        p.setBrush(fill);
        p.drawRoundedRect(r, 12, 12);
        p.setPen(argb(kInk));
        p.setFont(font());
        // The area ends 40 px before the right edge and the icon starts 36 px before it, so a
        // centred code stays clear of the icon as long as the box has at least its hinted width.
        p.drawText(QRectF(16, 0, width() - 56, height()), Qt::AlignVCenter | Qt::AlignHCenter, _code);
        const bool done = copied();
        p.drawPixmap(QPointF(width() - 36, height() / 2.0 - 9),
                     iconPixmap(done ? Icon::Success : Icon::Copy, argb(done ? kGreen : kMuted), 18));
    }

private:
    QString _code;
    QTimer _reset;
};

} // namespace

// Builds the fixed header once, then the first body. _build is called directly and not through
// _setStage, so no stageChanged is emitted for the initial input stage.
_RegisterDialog::_RegisterDialog(QWidget* context, SignerCert cert)
    : ModalLayer(context, registerOptions())
    , _cert(std::move(cert))
{
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("registerDialogRoot"));
    _column = new QVBoxLayout(root);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);

    auto* header = new QWidget(root);
    header->setObjectName(QStringLiteral("registerHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 18, 14, 14);
    row->setSpacing(12);
    // The badge is kBlue at an alpha of 26 out of 255, about 10 percent.
    auto* badge = new DecoratedLabel(Look{qRgba(0x00, 0x66, 0xFF, 26), 0, 12}, header);
    badge->setPixmap(iconPixmap(Icon::Certificate, argb(kBlue), 22));
    badge->setFixedSize(42, 42);
    badge->setAlignment(Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(textLabel(QStringLiteral("Register certificate"), 16.5, QFont::Bold, kInk, header));
    auto* subject = outsideLine(titleCaseName(_cert.subjectCn), header);
    subject->setObjectName(QStringLiteral("registerSubject"));
    subject->setFont(HalvexTheme::fontAt(12.5));
    setTextColor(subject, kMuted);
    titles->addWidget(subject);
    row->addLayout(titles, 1);
    _close = new QToolButton(header);
    _close->setObjectName(QStringLiteral("registerClose"));
    _close->setAccessibleName(QStringLiteral("Close"));
    _close->setToolTip(QStringLiteral("Close"));
    _close->setIcon(iconOf(Icon::Close, argb(kMuted), 18));
    _close->setIconSize(QSize(18, 18));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    connect(_close, &QToolButton::clicked, this, &ModalLayer::requestClose);
    row->addWidget(_close, 0, Qt::AlignTop);
    _column->addWidget(header);

    // _build parents the body to content() and adds it to _column, so both must be in place before
    // it runs.
    setContent(root);
    // The field is emptied as soon as the layer finishes, without waiting for the dialog object to
    // be destroyed.
    connect(this, &ModalLayer::finished, this, [this] { _wipePin(); });
    _build();
}

_RegisterDialog::~_RegisterDialog()
{
    // The child widgets are deleted later, by the QWidget base destructor, so the field _pin
    // points to still exists here.
    _wipePin();
}

void _RegisterDialog::_wipePin()
{
    if (_pin) {
        // Over-write what the field holds before it lets go of it.
        _pin->setText(QString(_pin->text().size(), QLatin1Char(' ')));
        _pin->clear();
    }
}

// Callers set _error or _linkCode first, because _build reads them at once. The signal comes last,
// so a listener that asks for stage() or pinField() already sees the new body's values.
void _RegisterDialog::_setStage(_Stage stage)
{
    _stage = stage;
    // While the token and the back end work, nothing closes the dialog.
    setDismissible(stage != _Stage::working);
    // The cross in the header lies outside the body and survives the rebuild, so it has to be
    // hidden and shown here.
    _close->setVisible(stage != _Stage::working);
    _build();
    Q_EMIT stageChanged();
}

// Replaces the body with a new one for _stage. Nothing of the old body may be used afterwards, so
// the members and layer settings that point into it are reset before the new controls are made.
void _RegisterDialog::_build()
{
    if (_body) {
        _wipePin();
        // Stages without a PIN field leave this null, which is what submit() and _wipePin() test
        // for.
        _pin = nullptr;
        _body->hide();
        // submit() and tryAgain() get here from the signal of a widget inside this very body.
        // Deleting it directly would destroy the sender while it is still emitting; deleteLater
        // waits until control is back in the event loop.
        _body->deleteLater();
    }
    _body = new QWidget(content());
    _body->setObjectName(QStringLiteral("registerBody"));
    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(22, 8, 22, 22);
    column->setSpacing(12);
    // The default button and the initial focus may still refer to controls of the old body. The
    // working stage sets neither again, so without this reset they would keep pointing at widgets
    // about to be deleted.
    setDefaultButton(nullptr);
    setInitialFocus(nullptr);
    _focusTarget = nullptr;

    const auto centred = [column](QWidget* w) { column->addWidget(w, 0, Qt::AlignHCenter); };

    switch (_stage) {
    case _Stage::input: {
        column->addWidget(textLabel(QStringLiteral("ENTER YOUR TOKEN PIN"), 11, QFont::Bold, kMuted, _body));
        _pin = new QLineEdit(_body);
        _pin->setObjectName(QStringLiteral("registerPin"));
        _pin->setAccessibleName(QStringLiteral("Token PIN"));
        _pin->setPlaceholderText(QStringLiteral("PIN"));
        // _reveal belongs to the dialog and not to the field, and tryAgain() does not reset it. A
        // field built after a failure therefore opens with the last choice of showing or hiding
        // the PIN.
        _pin->setEchoMode(_reveal ? QLineEdit::Normal : QLineEdit::Password);
        _pin->setFont(HalvexTheme::fontAt(15, QFont::DemiBold));
        _pin->setStyleSheet(QStringLiteral("QLineEdit { background: white; color: %1; border: 1.5px solid %2;"
                                           " border-radius: 10px; padding: 9px 8px 9px 12px; lineedit-password-character: 8226; }"
                                           "QLineEdit:focus { border-color: %3; }")
                                .arg(css(kInk), css(0xFFCBD5E1), css(kBlue)));
        auto* eye = _pin->addAction(QIcon(iconPixmap(_reveal ? Icon::EyeOff : Icon::Eye, argb(kMuted), 18)),
                                    QLineEdit::TrailingPosition);
        eye->setObjectName(QStringLiteral("revealPin"));
        eye->setToolTip(_reveal ? QStringLiteral("Hide PIN") : QStringLiteral("Show PIN"));
        // The toggle changes the existing field in place. Going through _build instead would empty
        // it and lose what has been typed.
        connect(eye, &QAction::triggered, this, [this, eye] {
            _reveal = !_reveal;
            _pin->setEchoMode(_reveal ? QLineEdit::Normal : QLineEdit::Password);
            eye->setIcon(QIcon(iconPixmap(_reveal ? Icon::EyeOff : Icon::Eye, argb(kMuted), 18)));
            eye->setToolTip(_reveal ? QStringLiteral("Hide PIN") : QStringLiteral("Show PIN"));
        });
        // Reachable by Tab, and named "Show PIN" / "Hide PIN" for screen readers.
        makeFieldActionFocusable(_pin, eye);
        connect(_pin, &QLineEdit::returnPressed, this, &_RegisterDialog::submit);
        column->addWidget(_pin);
        auto* note = textLabel(QStringLiteral("The PIN goes straight to the token and is never stored."), 12,
                               QFont::Normal, kMuted, _body);
        note->setWordWrap(true);
        column->addWidget(note);
        auto* go = filledButton(QStringLiteral("Register"), kBlue, QStringLiteral("registerSubmit"), _body);
        connect(go, &QPushButton::clicked, this, &_RegisterDialog::submit);
        column->addWidget(go);
        setInitialFocus(_pin);
        _focusTarget = _pin;
        break;
    }
    case _Stage::working: {
        column->addSpacing(6);
        centred(new SignPulse(Icon::Token, argb(kBlue), _body));
        auto* title = textLabel(QStringLiteral("Registering…"), 16, QFont::Bold, kInk, _body);
        title->setObjectName(QStringLiteral("registerStageTitle"));
        centred(title);
        auto* line = textLabel(QStringLiteral("Signing a proof on your token. Keep it connected."), 12.5,
                               QFont::Normal, kMuted, _body);
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignHCenter);
        column->addWidget(line);
        break;
    }
    case _Stage::success: {
        centred(new SignResultMark(true, _body));
        auto* title = textLabel(QStringLiteral("Certificate registered"), 16, QFont::Bold, kGreen, _body);
        title->setObjectName(QStringLiteral("registerStageTitle"));
        centred(title);
        // The back end may report success without a link code. That still counts as registered,
        // and the body then shows a plain sentence in place of the code box.
        if (!_linkCode.isEmpty()) {
            column->addWidget(textLabel(QStringLiteral("HOST LINK CODE"), 11, QFont::Bold, kMuted, _body));
            column->addWidget(new LinkCodeBox(_linkCode, _body));
            auto* hint = textLabel(QStringLiteral("Enter this code on your host PC to link the certificate for signing."),
                                   12.5, QFont::Normal, kMuted, _body);
            hint->setWordWrap(true);
            column->addWidget(hint);
        } else {
            auto* none = textLabel(QStringLiteral("Registered successfully. Open the host app to link it."), 12.5,
                                   QFont::Normal, kMuted, _body);
            none->setObjectName(QStringLiteral("registerNoCode"));
            none->setWordWrap(true);
            none->setAlignment(Qt::AlignHCenter);
            column->addWidget(none);
        }
        auto* doneButton = filledButton(QStringLiteral("Done"), kBlue, QStringLiteral("registerDone"), _body);
        connect(doneButton, &QPushButton::clicked, this, &_RegisterDialog::done);
        column->addWidget(doneButton);
        setDefaultButton(doneButton);
        setInitialFocus(doneButton);
        _focusTarget = doneButton;
        break;
    }
    case _Stage::failure: {
        centred(new SignResultMark(false, _body));
        auto* title = textLabel(QStringLiteral("Could not register"), 16, QFont::Bold, kRed, _body);
        title->setObjectName(QStringLiteral("registerStageTitle"));
        centred(title);
        // _error is empty when the failed result carried no text, so a general sentence stands in
        // for it.
        auto* message = textLabel(_error.isEmpty() ? QStringLiteral("Registration failed.") : _error, 13,
                                  QFont::Normal, kInk, _body);
        message->setObjectName(QStringLiteral("registerError"));
        message->setWordWrap(true);
        message->setAlignment(Qt::AlignHCenter);
        column->addWidget(message);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* closeButton = outlinedButton(QStringLiteral("Close"), kMuted, QStringLiteral("registerFailClose"), _body);
        connect(closeButton, &QPushButton::clicked, this, &ModalLayer::requestClose);
        auto* again = filledButton(QStringLiteral("Try again"), kBlue, QStringLiteral("registerTryAgain"), _body);
        connect(again, &QPushButton::clicked, this, &_RegisterDialog::tryAgain);
        // The stretch factors 1 and 2 share the row, so "Try again" is given about twice the width
        // of "Close".
        row->addWidget(closeButton, 1);
        row->addWidget(again, 2);
        column->addLayout(row);
        setInitialFocus(again);
        _focusTarget = again;
        break;
    }
    }
    _column->addWidget(_body);
    _body->show();
    // The new body's main control takes the focus (the PIN field, "Done", "Try again").
    if (isOpen() && _focusTarget)
        QTimer::singleShot(0, _focusTarget, [target = _focusTarget] {
            // This runs on a later turn of the event loop. Another stage may have been built by
            // then and this widget deleted, so the pointer is a QPointer and is tested again.
            if (target)
                target->setFocus(Qt::OtherFocusReason);
        });
}

// Beyond what the header says, a missing field also stops it, which covers the success and failure
// stages. A second Enter right after the first finds the stage already at working.
void _RegisterDialog::submit()
{
    if (_stage == _Stage::working || !_pin || _pin->text().isEmpty())
        return;
    // The PIN leaves the field for the one call and is not kept here.
    QString pin = _pin->text();
    _error.clear();
    // This rebuild empties the field and sets _pin to null, so the PIN has to be copied out before
    // it.
    _setStage(_Stage::working);
    // The task is not awaited here: _register handles the outcome itself, and the empty callback
    // has nothing left to do.
    QCoro::connect(_register(std::move(pin)), this, [] {});
}

QCoro::Task<void> _RegisterDialog::_register(QString pin)
{
    // Destroying the dialog does not stop this coroutine. After the co_await, members may be
    // touched only once self is known to be non-null, which is why it is tested before isClosed().
    QPointer<_RegisterDialog> self(this);
    auto task = CertRegistry::instance().registerCert(_cert, std::move(pin));
    const RegisterResult result = co_await task;
    // An answer after the dialog closed is dropped.
    if (!self || isClosed())
        co_return;
    if (result.ok) {
        // Without a code the string is empty, and _build takes the branch for a registration with
        // no code to show.
        _linkCode = result.linkCode.value_or(QString());
        _setStage(_Stage::success);
    } else {
        _error = result.error.value_or(QString());
        _setStage(_Stage::failure);
    }
}

// Closes the dialog first and then starts both refreshes. Their context objects are the services
// and not this dialog, so the callbacks do not depend on it still being there.
void _RegisterDialog::done()
{
    closeLayer(1);
    // The token and the registry catch up in the background.
    auto& tokens = TokenService::instance();
    QCoro::connect(tokens.refresh(), &tokens, [] {});
    auto& registry = CertRegistry::instance();
    QCoro::connect(registry.refresh(), &registry, [] {});
}

// Leads back to an empty field: the PIN was not kept after the failed attempt and must be typed
// again. In the other stages the call does nothing, so it cannot interrupt running work.
void _RegisterDialog::tryAgain()
{
    if (_stage != _Stage::failure)
        return;
    _error.clear();
    _setStage(_Stage::input);
}

// runModal is not awaited, so the dialog is usually still open when the caller gets the pointer.
// How the registration ends can be followed through stageChanged, stage(), error() and linkCode().
_RegisterDialog* showRegisterFlow(QWidget* context, const SignerCert& cert)
{
    auto* dialog = new _RegisterDialog(context, cert);
    QCoro::connect(runModal(dialog), dialog->window(), [] {});
    return dialog;
}

} // namespace halvex
