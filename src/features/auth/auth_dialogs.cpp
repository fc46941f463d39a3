/*
 * Runs the dialogs for confirming a new account by an emailed code and for resetting a forgotten
 * password. A shared base holds the frame, notice, buttons, busy state and resend countdown; the
 * two dialogs add their fields and say what the main and resend buttons do. Those actions start
 * coroutines that check the input, mark the dialog busy, await the session service and then
 * finish, move on or show an error. A subclass must build the frame and then the buttons before it
 * changes the busy state or starts the countdown, because both refresh those buttons.
 */
#include "features/auth/auth_dialogs.h"

#include "features/auth/auth_widgets.h"
#include "services/auth_session.h"
#include "services/email_validator.h"
#include "services/error_messages.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

namespace {

const QString kCodeLength = QStringLiteral("Enter the 6-digit code from the email.");
const QString kNewCodeSent = QStringLiteral("A new code has been sent.");

// Only a real boolean true counts. A missing value, a number or the text "true" is a failure, so a
// malformed answer takes the error path.
bool answerOk(const QJsonObject& answer)
{
    const QJsonValue ok = answer.value(QLatin1String("ok"));
    return ok.isBool() && ok.toBool();
}

// Keeps three cases apart: no value when the error is missing or null, its text when it is a
// string, and an empty string when it has some other type.
std::optional<QString> answerError(const QJsonObject& answer)
{
    const QJsonValue e = answer.value(QLatin1String("error"));
    if (e.isUndefined() || e.isNull())
        return std::nullopt;
    return e.isString() ? e.toString() : QString();
}

// The dialog's heading: an icon in a soft disc and the title.
QWidget* heading(const QIcon& icon, const QString& title, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* badge = new QLabel(row);
    // A square of 40 with a corner radius of 20 comes out as a circle.
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(icon.pixmap(22, 22));
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;").arg(css(0x260066FF)));
    layout->addWidget(badge);
    auto* text = themedLabel(title, HalvexTheme::Text::HeadlineMedium, row);
    text->setObjectName(QStringLiteral("dialogTitle"));
    layout->addWidget(text, 1);
    return row;
}

QPushButton* secondaryButton(const QString& label, QWidget* parent)
{
    auto* b = new QPushButton(label, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; }"
                                    "QPushButton:hover { background: %3; }"
                                    "QPushButton:disabled { background: transparent; color: %4; border-color: %5; }")
                         .arg(css(colors::kText), css(0x40E6EDF3), css(0x14FFFFFF), css(colors::kHint), css(0x20E6EDF3)));
    return b;
}

// Starts a dialog's own coroutine; it ends with the dialog at the latest.
template <typename Owner>
void run(QCoro::Task<void>&& task, Owner* owner)
{
    QCoro::connect(std::move(task), owner, [] {});
}

// Clicks beside the card do not close the dialog, so a stray click cannot throw away what was
// typed. Escape does, except while setBusy() has turned dismissing off.
ModalOptions authDialogOptions(const QString& objectName)
{
    ModalOptions options;
    options.objectName = objectName;
    options.maxWidth = 440;
    options.cardColor = colors::kSurface;
    options.radius = 14;
    options.closeOnEscape = true;
    options.closeOnBarrierClick = false;
    return options;
}

// Turns the layer's result into yes or no: 1 is true, and any other value, such as that of a
// dismissed dialog, is false.
QCoro::Task<bool> runDialog(AuthDialog* dialog)
{
    auto closing = runModal(dialog);
    const int result = co_await closing;
    co_return result == 1;
}

} // namespace

// ---- shared ----------------------------------------------------------------------

AuthDialog::AuthDialog(QWidget* context, const QString& objectName)
    : ModalLayer(context, authDialogOptions(objectName))
{
    _timer = new QTimer(this);
    _timer->setObjectName(QStringLiteral("resendTimer"));
    connect(_timer, &QTimer::timeout, this, &AuthDialog::_tick);
    // The countdown ends with the dialog.
    connect(this, &ModalLayer::finished, _timer, &QTimer::stop);
    // Has no parent until _frame() passes it to setContent(). The notice label is made here as
    // well but joins the layout later, in _addNoticeAndButtons(), so that it sits below the
    // subclass's fields.
    _body = new QWidget;
    _body->setObjectName(objectName + QStringLiteral("Body"));
    _noticeLabel = themedLabel(QString(), HalvexTheme::Text::BodyMedium, _body);
    _noticeLabel->setObjectName(QStringLiteral("notice"));
    _noticeLabel->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 8px 10px;")
                                    .arg(css(0xFF86EFAC), css(0x1A16A34A)));
    _noticeLabel->hide();
}

AuthDialog::~AuthDialog() = default;

// With 37 seconds left this reads "Resend in 37s", at zero "Resend code".
QString AuthDialog::resendLabel() const
{
    return _countdown < 1 ? QStringLiteral("Resend code") : QStringLiteral("Resend in %1s").arg(_countdown);
}

// The flag is set before refresh(), which reads it to decide what is enabled.
void AuthDialog::setBusy(bool busy)
{
    _busy = busy;
    // While a call runs, Escape and "Cancel" wait for it like every other control.
    setDismissible(!busy);
    refresh();
}

// An empty notice hides the label, as its padding and background would otherwise leave a blank
// coloured strip.
void AuthDialog::setNotice(const QString& notice)
{
    _notice = notice;
    _noticeLabel->setText(notice);
    _noticeLabel->setVisible(!notice.isEmpty());
}

// Begins again from the full time, even if a countdown is still running. The refresh disables the
// resend button now instead of at the first tick, and the signal reports the starting value too.
void AuthDialog::_startCooldown()
{
    _timer->stop();
    _countdown = authScreenTimings().resendSeconds;
    _timer->start(authScreenTimings().countdownTick);
    refresh();
    Q_EMIT countdownChanged(_countdown);
}

// From 2 the ticks give 1 and then 0, where the timer stops; that last refresh is the one that
// enables the resend button. The value does not go below zero.
void AuthDialog::_tick()
{
    if (_countdown > 0)
        --_countdown;
    if (_countdown <= 0)
        _timer->stop();
    refresh();
    Q_EMIT countdownChanged(_countdown);
}

// Derives the state of the buttons from the busy flag and the countdown, so it can be called at
// any time after _addNoticeAndButtons(). Before that the button pointers are not set and it must
// not run.
void AuthDialog::refresh()
{
    const bool busy = isBusy();
    _cancel->setEnabled(!busy);
    _resendButton->setText(resendLabel());
    // Needs both conditions: a finished countdown does not free the button during a call, nor does
    // a finished call cut the countdown short.
    _resendButton->setEnabled(!busy && countdown() <= 0);
    _primary->setBusy(busy);
    _primary->setEnabled(!busy);
}

// The first building step of a subclass. The returned column already holds heading and text; the
// subclass adds its fields to it and then calls _addNoticeAndButtons(). The text is left empty for
// the subclass to fill.
QVBoxLayout* AuthDialog::_frame(const QIcon& icon, const QString& title)
{
    setAccessibleName(title);
    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(26, 24, 26, 22);
    column->setSpacing(14);
    column->addWidget(heading(icon, title, _body));
    _text = themedLabel(QString(), HalvexTheme::Text::BodyMedium, _body);
    _text->setObjectName(QStringLiteral("dialogText"));
    column->addWidget(_text);
    setContent(_body);
    return column;
}

QLineEdit* AuthDialog::_addCodeField(QVBoxLayout* column, QWidget* parent)
{
    QLineEdit* code = makeCodeField(parent);
    code->setObjectName(QStringLiteral("codeField"));
    column->addWidget(authFieldDecoration(code, QStringLiteral("6-digit code")));
    // refresh() disables the buttons but not this field, so Enter has to check for a running call
    // itself or it would start a second one.
    connect(code, &QLineEdit::returnPressed, this, [this] {
        if (!isBusy())
            _primaryAction();
    });
    return code;
}

// The last building step, called once the fields are in the column, because it appends below them.
// The resend button starts without a label; refresh() supplies it.
void AuthDialog::_addNoticeAndButtons(QVBoxLayout* column, const QString& primaryLabel)
{
    column->addWidget(_noticeLabel);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    _cancel = secondaryButton(QStringLiteral("Cancel"), _body);
    _cancel->setObjectName(QStringLiteral("cancelButton"));
    _resendButton = secondaryButton(QString(), _body);
    _resendButton->setObjectName(QStringLiteral("resendButton"));
    _primary = new BusyButton(primaryLabel, _body);
    _primary->setObjectName(QStringLiteral("primaryButton"));
    // Enter belongs to the fields, which decide what it does.
    for (QPushButton* b : {_cancel, _resendButton, static_cast<QPushButton*>(_primary)})
        b->setAutoDefault(false);
    buttons->addWidget(_cancel);
    buttons->addStretch(1);
    buttons->addWidget(_resendButton);
    buttons->addWidget(_primary);
    column->addLayout(buttons);

    connect(_cancel, &QPushButton::clicked, this, &ModalLayer::requestClose);
    connect(_primary, &QPushButton::clicked, this, [this] {
        if (!isBusy())
            _primaryAction();
    });
    connect(_resendButton, &QPushButton::clicked, this, [this] {
        // The same condition by which refresh() enables the button.
        if (!isBusy() && countdown() <= 0)
            _resendAction();
    });
}

// The length is taken after trimming, so a code pasted with spaces around it passes. Otherwise the
// user sees the hint and the caller gets no value, which it takes as the sign to stop without
// calling the service.
std::optional<QString> AuthDialog::_enteredCode(QLineEdit* field)
{
    const QString code = field->text().trimmed();
    if (code.size() == 6)
        return code;
    showErrorToast(this, kCodeLength);
    return std::nullopt;
}

// Drops the old notice as the call starts, so that news of an earlier code does not stand next to
// the outcome of this attempt.
void AuthDialog::_beginCall()
{
    setBusy(true);
    setNotice(QString());
}

// True once the account is confirmed, by the code or by a login that succeeds during a resend;
// false when the dialog is dismissed. runModal() deletes the dialog, so it is not touched after
// the wait.
QCoro::Task<bool> showSignupOtpDialog(QWidget* context, QString email, QString password)
{
    auto* dialog = new SignupOtpDialog(std::move(email), std::move(password), context);
    auto running = runDialog(dialog);
    co_return co_await running;
}

// True only after the password has been changed. Leaving at a later step still gives false, even
// if the code was accepted.
QCoro::Task<bool> showForgotPasswordDialog(QWidget* context, QString email, bool lockEmail)
{
    auto* dialog = new ForgotPasswordDialog(std::move(email), lockEmail, context);
    auto running = runDialog(dialog);
    co_return co_await running;
}

// ---- email confirmation ----------------------------------------------------------

SignupOtpDialog::SignupOtpDialog(QString email, QString password, QWidget* context)
    : AuthDialog(context, QStringLiteral("signupOtpDialog"))
    , _email(std::move(email))
    , _password(std::move(password))
{
    QVBoxLayout* column = _frame(iconOf(Icon::Mail, argb(colors::kPrimary), 22), QStringLiteral("Verify your email"));
    _text->setText(QStringLiteral("Enter the 6-digit code sent to ") + _email
                   + QStringLiteral(". Check the spam folder if it has not arrived."));
    _code = _addCodeField(column, _body);
    _addNoticeAndButtons(column, QStringLiteral("Verify email"));
    setInitialFocus(_code);

    // The dialog sends nothing when it opens: the notice and the countdown rest on the caller
    // having just had a code sent. Both need the label and buttons created above.
    setNotice(QStringLiteral("A 6-digit code has been sent to ") + _email + QStringLiteral(". It is valid for 10 minutes."));
    _startCooldown();
}

void SignupOtpDialog::_primaryAction()
{
    run(_verify(), this);
}

void SignupOtpDialog::_resendAction()
{
    run(_resend(), this);
}

QCoro::Task<void> SignupOtpDialog::_verify()
{
    const auto code = _enteredCode(_code);
    if (!code)
        co_return;
    // The dialog can be deleted while the call is pending. The pointer turns null then, and the
    // coroutine must leave without touching a member.
    QPointer<SignupOtpDialog> self(this);
    _beginCall();
    const QJsonObject answer = co_await AuthSession::instance().verifySignupOtp(_email, *code);
    if (!self)
        co_return;
    if (answerOk(answer)) {
        // The dialog stays busy as it closes, so no button can start another call.
        _finish(true);
        co_return;
    }
    setBusy(false);
    showErrorToast(this, otpError(answerError(answer)));
}

// Asks for a new code by logging in again, which is why the dialog keeps the password. There are
// three outcomes: logged in, a code was sent, or an error.
QCoro::Task<void> SignupOtpDialog::_resend()
{
    QPointer<SignupOtpDialog> self(this);
    _beginCall();
    const AuthResult result = co_await AuthSession::instance().login(_email, _password);
    if (!self)
        co_return;
    if (result.succeeded()) {
        // The account was confirmed meanwhile: signing in has finished the job.
        _finish(true);
        co_return;
    }
    setBusy(false);
    if (result.requiresOtp) {
        setNotice(kNewCodeSent);
        // The old code is replaced by the new one, so the field is emptied for it. The countdown
        // restarts only in this case; after an error the user can try again at once.
        _code->clear();
        _startCooldown();
        co_return;
    }
    showErrorToast(this, result.error.value_or(QStringLiteral("Could not send a new code. Please try again.")));
}

// ---- password reset --------------------------------------------------------------

ForgotPasswordDialog::ForgotPasswordDialog(QString email, bool lockEmail, QWidget* context)
    : AuthDialog(context, QStringLiteral("forgotPasswordDialog"))
    , _lockEmail(lockEmail)
{
    QVBoxLayout* column = _frame(iconOf(Icon::Lock, argb(colors::kPrimary), 22), QStringLiteral("Reset your password"));

    _steps = new QStackedWidget(_body);
    // Step 0: the address.
    auto* page0 = new QWidget(_steps);
    auto* col0 = new QVBoxLayout(page0);
    col0->setContentsMargins(0, 0, 0, 0);
    _email = new QLineEdit(page0);
    _email->setObjectName(QStringLiteral("emailField"));
    _email->setText(email);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    if (_lockEmail) {
        // Read-only instead of disabled, so the address can still be selected and copied.
        _email->setReadOnly(true);
        _email->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::kTextMuted)));
        col0->addWidget(authFieldDecoration(_email, QStringLiteral("Your account email"),
                                            QStringLiteral("The code goes to this address only.")));
    } else {
        col0->addWidget(authFieldDecoration(_email, QStringLiteral("Email address")));
    }
    _steps->addWidget(page0);
    // Step 1: the code.
    auto* page1 = new QWidget(_steps);
    auto* col1 = new QVBoxLayout(page1);
    col1->setContentsMargins(0, 0, 0, 0);
    _code = _addCodeField(col1, page1);
    _steps->addWidget(page1);
    // Step 2: the new password, twice.
    auto* page2 = new QWidget(_steps);
    auto* col2 = new QVBoxLayout(page2);
    col2->setContentsMargins(0, 0, 0, 0);
    col2->setSpacing(12);
    _newPassword = new QLineEdit(page2);
    _newPassword->setObjectName(QStringLiteral("newPasswordField"));
    _confirm = new QLineEdit(page2);
    _confirm->setObjectName(QStringLiteral("confirmPasswordField"));
    makePasswordField(_newPassword);
    makePasswordField(_confirm);
    addRevealControl(_newPassword, {_newPassword, _confirm});
    col2->addWidget(authFieldDecoration(_newPassword, QStringLiteral("New password"), QStringLiteral("At least 8 characters")));
    col2->addWidget(authFieldDecoration(_confirm, QStringLiteral("Confirm new password")));
    _steps->addWidget(page2);
    column->addWidget(_steps);
    // The main button's label depends on the step, so refresh() fills it in.
    _addNoticeAndButtons(column, QString());

    // Enter in the step's last field runs the step; in the new password it moves on.
    for (QLineEdit* f : {_email, _confirm})
        connect(f, &QLineEdit::returnPressed, this, [this] {
            if (!isBusy())
                _primaryAction();
        });
    connect(_newPassword, &QLineEdit::returnPressed, _confirm, [this] { _confirm->setFocus(); });

    // Needs the pages and the buttons in place, since it measures the page and refreshes the
    // buttons.
    _goTo(0);
    // The address to check when it can be changed; otherwise straight to "Send code".
    setInitialFocus(_lockEmail ? static_cast<QWidget*>(_primary) : _email);
}

// The later steps name the confirmed address, not the field's text, so _sendCode() has to store it
// before it moves on.
QString ForgotPasswordDialog::_subtitle() const
{
    switch (_step) {
    case 0:
        return QStringLiteral("Enter your registered email address. We will send a 6-digit code to it.");
    case 1:
        return QStringLiteral("Enter the 6-digit code sent to ") + _confirmedEmail
            + QStringLiteral(". Check the spam folder if it has not arrived.");
    default:
        return QStringLiteral("Choose a new password for ") + _confirmedEmail + QStringLiteral(".");
    }
}

// Changes the step number and the visible page together; going through here keeps them from
// drifting apart. The page is switched before its height is measured, and the step is stored
// before text and buttons are derived from it.
void ForgotPasswordDialog::_goTo(int step)
{
    _step = step;
    _steps->setCurrentIndex(step);
    // The stack is as tall as the step shown, not as its tallest step: a one-field step
    // would otherwise spread its label and field apart.
    _steps->setFixedHeight(_steps->currentWidget()->sizeHint().height());
    _text->setText(_subtitle());
    // With a locked address there is nothing to type in the first step, so the focus is left
    // alone.
    if (step == 0 && !_lockEmail)
        _email->setFocus();
    else if (step == 1)
        _code->setFocus();
    else if (step == 2)
        _newPassword->setFocus();
    refresh();
}

// Adds what depends on the step to the base's work: resending belongs to the code step only, and
// the main button is named after the action it runs. The bound keeps the index within the three
// labels.
void ForgotPasswordDialog::refresh()
{
    AuthDialog::refresh();
    _resendButton->setVisible(_step == 1);
    static const QString labels[] = {QStringLiteral("Send code"), QStringLiteral("Verify code"),
                                     QStringLiteral("Change password")};
    _primary->setLabel(labels[qBound(0, _step, 2)]);
}

void ForgotPasswordDialog::_resendAction()
{
    run(_sendCode(true), this);
}

void ForgotPasswordDialog::_primaryAction()
{
    if (_step == 0)
        run(_sendCode(false), this);
    else if (_step == 1)
        run(_verifyCode(), this);
    else
        run(_resetPassword(), this);
}

// Serves the first request and the resend, which differ in where the address comes from and in the
// notice. If the service refuses, the current step and the stored address stay as they were.
QCoro::Task<void> ForgotPasswordDialog::_sendCode(bool resend)
{
    // A resend goes to the address that was accepted before, whatever the field holds. Trimming
    // and lower case give the later calls one uniform spelling, as they use this stored value.
    const QString address = (resend ? _confirmedEmail : _email->text().trimmed()).toLower();
    if (!isValidEmail(address)) {
        showErrorToast(this, emailError(address));
        co_return;
    }
    QPointer<ForgotPasswordDialog> self(this);
    _beginCall();
    const QJsonObject answer = co_await AuthSession::instance().forgotPassword(address);
    if (!self)
        co_return;
    setBusy(false);
    if (!answerOk(answer)) {
        showErrorToast(this, otpError(answerError(answer)));
        co_return;
    }
    // Stored before _goTo(), whose text for the code step shows it.
    _confirmedEmail = address;
    _goTo(1);
    // Set after the call, since _beginCall() emptied the notice. The first wording says "If an
    // account exists", so the screen does not reveal whether the address is registered.
    setNotice(resend ? kNewCodeSent
                     : QStringLiteral("If an account exists for ") + address
                           + QStringLiteral(", a 6-digit code has been sent to it. It is valid for 10 minutes."));
    _startCooldown();
}

// A refused code leaves the dialog on this step with the field untouched, ready to be corrected.
QCoro::Task<void> ForgotPasswordDialog::_verifyCode()
{
    const auto code = _enteredCode(_code);
    if (!code)
        co_return;
    QPointer<ForgotPasswordDialog> self(this);
    _beginCall();
    const QJsonObject answer = co_await AuthSession::instance().verifyResetOtp(_confirmedEmail, *code);
    if (!self)
        co_return;
    setBusy(false);
    if (!answerOk(answer)) {
        showErrorToast(this, otpError(answerError(answer)));
        co_return;
    }
    // The code field keeps its text although its page is now hidden: _resetPassword() sends the
    // code again.
    _goTo(2);
}

// Both checks run before the call, so a typing mistake costs no request. The password is taken as
// typed, without trimming, so spaces count: 8 characters pass, 7 do not.
QCoro::Task<void> ForgotPasswordDialog::_resetPassword()
{
    const QString password = _newPassword->text();
    if (password.size() < 8) {
        showErrorToast(this, QStringLiteral("Password must be at least 8 characters."));
        co_return;
    }
    if (password != _confirm->text()) {
        showErrorToast(this, QStringLiteral("Passwords do not match."));
        co_return;
    }
    QPointer<ForgotPasswordDialog> self(this);
    // There is no notice to clear here, as _verifyCode() emptied it on the way to this step.
    setBusy(true);
    const QJsonObject answer =
        co_await AuthSession::instance().resetPassword(_confirmedEmail, _code->text().trimmed(), password);
    if (!self)
        co_return;
    if (answerOk(answer)) {
        _finish(true);
        co_return;
    }
    setBusy(false);
    const QString error = answerError(answer).value_or(QString());
    // The error is told apart by its wording: "Invalid OTP" contains "otp" once in lower case and
    // leads back to the code step. Any other error stays here, with both password fields kept for
    // another try.
    if (error.toLower().contains(QLatin1String("otp"))) {
        // The code was refused after all (it expired or ran out of tries): ask for it again.
        _code->clear();
        // The countdown has kept running through the password step, so a new code can be requested
        // here as soon as it reaches zero.
        _goTo(1);
        showErrorToast(this, otpError(error));
    } else {
        showErrorToast(this, passwordError(error));
    }
}

} // namespace halvex
