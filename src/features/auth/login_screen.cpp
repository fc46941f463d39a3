/*
 * Shows one card that serves as both the registration and the sign-in form, and carries the user
 * from typed credentials or Google to an adopted account. Three flags, _signUp, _busy and
 * _waitingForGoogle, hold the state, and _refresh turns them into what the widgets show. The
 * account calls are coroutines started from button clicks or Enter; each holds a QPointer to the
 * screen and checks it after a wait before touching members. Password sign-in may pass through the
 * email code dialog, and all successful paths end in _onSignedIn, which hands the session's
 * account to ProfileState.
 */
#include "features/auth/login_screen.h"

#include "features/auth/auth_dialogs.h"
#include "features/auth/auth_widgets.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/email_validator.h"
#include "services/google_auth.h"
#include "services/profile_state.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/field_action_focus.h"
#include "widgets/icons.h"
#include "widgets/logo.h"

#include <QAction>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace halvex {

namespace {

// A one- or two-line message with its gap to the window's bottom and to the form.
constexpr int kMessageRoom = 96;

const QString kNotVerified =
    QStringLiteral("Email not verified yet.\n\nSign in with this email and password to get a new code.");

QLineEdit* inputField(const QString& name, const QString& hint, const QIcon& icon, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(hint);
    // Screen readers announce the field by what it asks for.
    field->setAccessibleName(hint);
    addFieldDecoration(field, icon);
    return field;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(0x33E6EDF3)));
    return line;
}

} // namespace

// Starts in registration mode when nobody has signed in before, otherwise in sign-in mode. Labels
// that depend on the mode are created empty and get their text from the _refresh call at the end.
LoginScreen::LoginScreen(QWidget* parent)
    : QWidget(parent)
    , _signUp(!AuthSession::instance().everSignedIn())
{
    setObjectName(QStringLiteral("loginScreen"));
    const QColor iconColor = argb(colors::kTextMuted);

    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("loginCard"));
    card->setProperty("halvexCard", true);
    // The messages about the form never cover it.
    setToastKeepClear(this, card);
    card->setFixedWidth(400);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(32, 28, 32, 22);
    column->setSpacing(12);

    auto* logo = new QLabel(card);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setAlignment(Qt::AlignCenter);
    // Without the image's transparent margins, so that the mark itself is centred.
    const QPixmap logoImage = productLogo(0, 48);
    if (!logoImage.isNull())
        logo->setPixmap(logoImage);
    column->addWidget(logo);

    _title = themedLabel(QString(), HalvexTheme::Text::HeadlineLarge, card);
    _title->setObjectName(QStringLiteral("title"));
    _title->setAlignment(Qt::AlignCenter);
    column->addWidget(_title);
    _subtitle = themedLabel(QString(), HalvexTheme::Text::BodyMedium, card);
    _subtitle->setObjectName(QStringLiteral("subtitle"));
    _subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(_subtitle);
    column->addSpacing(6);

    _name = inputField(QStringLiteral("nameField"), QStringLiteral("Full name"), iconOf(Icon::Person, iconColor, 20), card);
    _email = inputField(QStringLiteral("emailField"), QStringLiteral("Email"), iconOf(Icon::Mail, iconColor, 20), card);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    _password = inputField(QStringLiteral("passwordField"), QStringLiteral("Password"),
                           iconOf(Icon::Lock, iconColor, 20), card);
    makePasswordField(_password);
    _eye = addRevealControl(_password, {_password});
    column->addWidget(_name);
    column->addWidget(_email);
    column->addWidget(_password);

    _forgot = linkButton(QStringLiteral("Forgot password?"), card, 12);
    _forgot->setObjectName(QStringLiteral("forgotLink"));
    column->addWidget(_forgot, 0, Qt::AlignRight);

    _primary = new BusyButton(QString(), card);
    _primary->setObjectName(QStringLiteral("primaryButton"));
    _primary->setMinimumHeight(44);
    // _refresh casts this effect to QGraphicsOpacityEffect without a check, so it must be set
    // before the first _refresh and must not be replaced by an effect of another type.
    _primary->setGraphicsEffect(new QGraphicsOpacityEffect(_primary));
    column->addWidget(_primary);

    auto* orRow = new QHBoxLayout();
    orRow->setSpacing(10);
    // Both lines have stretch 1 and share the free width equally, which keeps the "or" in the
    // middle.
    orRow->addWidget(divider(card), 1);
    orRow->addWidget(themedLabel(QStringLiteral("or"), HalvexTheme::Text::BodySmall, card));
    orRow->addWidget(divider(card), 1);
    column->addLayout(orRow);

    _google = new QPushButton(QIcon(AppConfig::assetPath(QStringLiteral("img/google_g.png"))),
                              QStringLiteral("Continue with Google"), card);
    _google->setObjectName(QStringLiteral("googleButton"));
    _google->setCursor(Qt::PointingHandCursor);
    _google->setIconSize(QSize(18, 18));
    _google->setMinimumHeight(44);
    _google->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2; }"
                                          "QPushButton:hover { background: %3; }"
                                          "QPushButton:disabled { background: %4; color: %5; }")
                               .arg(css(colors::kInk), css(0xFFDADCE0), css(0xFFF1F5F9), css(0xFFCBD5E1),
                                    css(colors::kTextSmall)));
    column->addWidget(_google);

    // Takes the place of the Google button while the browser is open: _refresh shows exactly one
    // of the two, according to _waitingForGoogle.
    _googleWaiting = new QWidget(card);
    _googleWaiting->setObjectName(QStringLiteral("googleWaiting"));
    auto* waitColumn = new QVBoxLayout(_googleWaiting);
    waitColumn->setContentsMargins(0, 4, 0, 4);
    waitColumn->setSpacing(8);
    auto* waitRow = new QHBoxLayout();
    waitRow->addStretch(1);
    waitRow->addWidget(new BusySpinner(argb(colors::kPrimary), 18, _googleWaiting));
    waitRow->addWidget(themedLabel(QStringLiteral("Finish signing in with Google in your browser…"),
                                   HalvexTheme::Text::BodyLarge, _googleWaiting));
    waitRow->addStretch(1);
    waitColumn->addLayout(waitRow);
    _cancelGoogleLink = linkButton(QStringLiteral("Cancel and use email instead"), _googleWaiting);
    _cancelGoogleLink->setObjectName(QStringLiteral("cancelGoogleLink"));
    waitColumn->addWidget(_cancelGoogleLink, 0, Qt::AlignHCenter);
    column->addWidget(_googleWaiting);

    auto* modeRow = new QHBoxLayout();
    // No spacing here: the gap before the link comes from the trailing space in the prompt text
    // that _refresh sets.
    modeRow->setSpacing(0);
    modeRow->addStretch(1);
    _modePrompt = new QLabel(card);
    _modePrompt->setObjectName(QStringLiteral("modePrompt"));
    _modePrompt->setFont(HalvexTheme::textFont(HalvexTheme::Text::BodyMedium));
    _modePrompt->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colors::kTextMuted)));
    modeRow->addWidget(_modePrompt);
    _modeSwitch = linkButton(QString(), card);
    _modeSwitch->setObjectName(QStringLiteral("modeSwitch"));
    modeRow->addWidget(_modeSwitch);
    modeRow->addStretch(1);
    column->addLayout(modeRow);

    _footer = themedLabel(QString(), HalvexTheme::Text::BodySmall, card);
    _footer->setObjectName(QStringLiteral("footer"));
    _footer->setAlignment(Qt::AlignCenter);
    column->addSpacing(4);
    column->addWidget(_footer);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    // Room for a message at the bottom centre under the form, while the window is tall
    // enough; a shorter window takes it back first.
    outer->addItem(new QSpacerItem(0, kMessageRoom, QSizePolicy::Minimum, QSizePolicy::Preferred));
    outer->addStretch(1);

    // Enter moves on from the name and the email, and submits from the password.
    connect(_name, &QLineEdit::returnPressed, this, [this] { _email->setFocus(); });
    connect(_email, &QLineEdit::returnPressed, this, [this] { _password->setFocus(); });
    // Enter and the button share _submit, which does its own busy check, so neither connection
    // needs one.
    connect(_password, &QLineEdit::returnPressed, this, &LoginScreen::_submit);
    connect(_primary, &QPushButton::clicked, this, &LoginScreen::_submit);
    // The task is started and not waited for. The empty callback has nothing to do because the
    // coroutine handles its own result.
    connect(_forgot, &QPushButton::clicked, this, [this] {
        if (!_busy)
            QCoro::connect(_forgotPassword(), this, [] {});
    });
    connect(_google, &QPushButton::clicked, this, [this] {
        if (!_busy)
            QCoro::connect(_googleSignIn(), this, [] {});
    });
    // Needs no busy check: the link is visible only while waiting for Google, and the screen is
    // busy for that whole time.
    connect(_cancelGoogleLink, &QPushButton::clicked, this, &LoginScreen::_cancelGoogle);
    connect(_modeSwitch, &QPushButton::clicked, this, [this] {
        if (_busy)
            return;
        _setMode(!_signUp);
        // Typing goes on in the new form's first field, not on the link just pressed.
        (_signUp ? _name : _email)->setFocus();
    });
    // The footer shows the version from AppConfig, so a configuration change has to redraw it.
    // With this screen as context, the connection ends when the screen is destroyed.
    connect(&AppConfig::instance(), &AppConfig::changed, this, &LoginScreen::_refresh);

    // Must stay after the creation of the widgets, because _refresh uses them without null checks.
    _refresh();
}

// Puts the cursor into the first visible field each time the screen is shown: the name when
// registering, the email when signing in.
void LoginScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    (_signUp ? _name : _email)->setFocus();
}

// Switches the form without clearing the fields, so an email and password already typed carry over
// to the other mode.
void LoginScreen::_setMode(bool signUp)
{
    _signUp = signUp;
    _refresh();
}

void LoginScreen::_setBusy(bool busy)
{
    _busy = busy;
    _refresh();
}

void LoginScreen::_setWaitingForGoogle(bool waiting)
{
    _waitingForGoogle = waiting;
    _refresh();
}

// Derives the whole display from the three flags and changes none of them, so it can run at any
// time and repeatedly. During the Google wait, for example, _busy and _waitingForGoogle are both
// true: the primary button spins, the links are disabled, and the waiting row replaces the Google
// button. A new state-dependent widget belongs here rather than in the individual handlers.
void LoginScreen::_refresh()
{
    _title->setText(_signUp ? QStringLiteral("Create account") : QStringLiteral("Welcome back"));
    _subtitle->setText(_signUp ? QStringLiteral("Register to use Halvex User")
                               : QStringLiteral("Sign in to your Halvex account"));
    _name->setVisible(_signUp);
    _forgot->setVisible(!_signUp);
    _forgot->setEnabled(!_busy);
    _primary->setLabel(_signUp ? QStringLiteral("Create account") : QStringLiteral("Sign In"));
    _primary->setBusy(_busy);
    // While busy the button is drawn at half strength and ignores clicks (see _submit).
    static_cast<QGraphicsOpacityEffect*>(_primary->graphicsEffect())->setOpacity(_busy ? 0.5 : 1.0);
    _google->setVisible(!_waitingForGoogle);
    _google->setEnabled(!_busy);
    _googleWaiting->setVisible(_waitingForGoogle);
    _modePrompt->setText(_signUp ? QStringLiteral("Already have an account? ") : QStringLiteral("Don't have an account? "));
    _modeSwitch->setText(_signUp ? QStringLiteral("Sign In") : QStringLiteral("Sign Up"));
    _modeSwitch->setEnabled(!_busy);
    _footer->setText(QStringLiteral("Halvex User · v") + AppConfig::instance().appVersion);
}

// Checks the form and reports only the first problem: missing email or password, then a malformed
// email, then a missing name when registering. With a completely empty registration form the user
// therefore sees "Email and password required" first. No call is started until the checks pass.
void LoginScreen::_submit()
{
    if (_busy)
        return;
    const QString email = _email->text().trimmed();
    const QString password = _password->text().trimmed();
    if (email.isEmpty() || password.isEmpty()) {
        showErrorToast(this, QStringLiteral("Email and password required"));
        return;
    }
    if (!isValidEmail(email)) {
        showErrorToast(this, emailError(email));
        return;
    }
    const QString name = _name->text().trimmed();
    if (_signUp && name.isEmpty()) {
        showErrorToast(this, QStringLiteral("Name required"));
        return;
    }
    QCoro::connect(_submitTask(name, email, password), this, [] {});
}

// The strings are taken by value because the coroutine goes on after _submit has returned;
// references to its locals would dangle after the first wait. The copies also keep the code dialog
// on the submitted credentials, even if the fields are edited meanwhile.
QCoro::Task<void> LoginScreen::_submitTask(QString name, QString email, QString password)
{
    QPointer<LoginScreen> self(this);
    _setBusy(true);
    auto& session = AuthSession::instance();
    AuthResult result;
    if (_signUp)
        result = co_await session.signup(name, email, password);
    else
        result = co_await session.login(email, password);
    // The screen can be destroyed during the call. From then on no member may be used, so the
    // coroutine just ends.
    if (!self)
        co_return;
    // Tested before the error, so a result that asks for a code leads to the dialog even if it
    // also carries an error message. Busy is cleared first, as the dialog keeps a busy state of
    // its own.
    if (result.requiresOtp) {
        _setBusy(false);
        co_await _verifyEmail(email, password);
        co_return;
    }
    _setBusy(false);
    if (result.error)
        _fail(*result.error);
    else
        _onSignedIn();
}

// Waits for the code dialog and treats a confirmed code as a completed sign-in, because the dialog
// reports true only once the account is signed in.
QCoro::Task<void> LoginScreen::_verifyEmail(QString email, QString password)
{
    QPointer<LoginScreen> self(this);
    const bool confirmed = co_await showSignupOtpDialog(this, email, password);
    if (!self)
        co_return;
    if (confirmed) {
        _onSignedIn();
        co_return;
    }
    // After a cancelled dialog a new registration would be the wrong next step, so the form
    // changes to sign-in. The email and password are still filled in, and submitting them again is
    // what the message asks for.
    _setMode(false);
    showErrorToast(this, kNotVerified);
}

// The common end of password sign-in, a confirmed code and Google sign-in. It reads the account
// from the session instead of the form, so the three paths need not pass anything along. A missing
// user id is handed on as 0.
void LoginScreen::_onSignedIn()
{
    const auto& session = AuthSession::instance();
    auto& profile = ProfileState::instance();
    // The profile outlives this screen, which the root view is about to drop.
    QCoro::connect(profile.adoptAccount(session.userId().value_or(0), session.name(), session.email(), session.avatar()),
                   &profile, [] {});
}

void LoginScreen::_fail(const QString& message)
{
    _setBusy(false);
    showErrorToast(this, message);
}

// Opens the reset dialog with the typed email filled in but still editable. The screen is not
// marked busy meanwhile.
QCoro::Task<void> LoginScreen::_forgotPassword()
{
    QPointer<LoginScreen> self(this);
    const bool changed = co_await showForgotPasswordDialog(this, _email->text().trimmed(), false);
    if (!self || !changed)
        co_return;
    // The typed password is probably the forgotten one and no longer valid after the change; the
    // email stays for the next sign-in.
    _password->clear();
    showSuccessToast(this, QStringLiteral("Password changed. Sign in with your new password."));
}

// Goes through two phases. While the browser is open, _busy and _waitingForGoogle are both set and
// the cancel link is visible. While the back end checks the Google account only _busy is set, so
// the Google button is back but disabled and there is no cancel link. Both flags are clear at the
// end, whether it succeeded or failed.
QCoro::Task<void> LoginScreen::_googleSignIn()
{
    QPointer<LoginScreen> self(this);
    // Set directly instead of through _setBusy, so that the next call redraws once for both flags.
    _busy = true;
    _setWaitingForGoogle(true);
    const GoogleAuthResult google = co_await GoogleAuth::signIn();
    if (!self)
        co_return;
    if (!google.ok) {
        _busy = false;
        _setWaitingForGoogle(false);
        // No message means the user cancelled, which needs no toast.
        if (const auto message = _googleError(google.error))
            showErrorToast(this, *message);
        co_return;
    }
    _setWaitingForGoogle(false); // busy stays until the back end answers
    // A missing email, name or token is sent as an empty string, while the picture is passed on as
    // it came.
    const AuthResult result = co_await AuthSession::instance().loginWithGoogle(
        google.email.value_or(QString()), google.name.value_or(QString()), google.idToken.value_or(QString()),
        google.picture);
    // The back end call is a second wait, so the earlier check of the screen no longer counts.
    if (!self)
        co_return;
    _setBusy(false);
    if (result.error)
        showErrorToast(this, *result.error);
    else
        _onSignedIn();
}

// Frees the form at once instead of waiting for the sign-in coroutine to resume. If that coroutine
// then reports "cancelled", _googleError returns nothing and no toast appears.
void LoginScreen::_cancelGoogle()
{
    GoogleAuth::cancel();
    _busy = false;
    _setWaitingForGoogle(false);
}

// Turns the sign-in's error into a message for the user, or into none for a cancellation. The
// first match wins and the comparisons are case-sensitive. Two short codes are compared whole, the
// other patterns are searched for inside a longer text: "Token exchange failed: 400" gives "Google
// sign-in couldn't be completed. Please try again." An absent or unknown error falls through to
// the general message, so the raw text is not shown.
std::optional<QString> LoginScreen::_googleError(const std::optional<QString>& error)
{
    const QString e = error.value_or(QString());
    auto has = [&e](const char* part) { return e.contains(QLatin1String(part)); };
    if (e == QLatin1String("cancelled") || has("Sign-in cancelled"))
        return std::nullopt;
    if (e == QLatin1String("not_completed") || has("TimeoutException"))
        return QStringLiteral("Sign-in was not completed in the browser. Try again, or use your email and password.");
    if (has("not configured"))
        return QStringLiteral("Google sign-in is not available right now.");
    if (has("Could not open the browser"))
        return QStringLiteral("Could not open your browser for Google sign-in.");
    if (has("state mismatch") || has("missing state"))
        return QStringLiteral("Security check failed. Please try signing in again.");
    if (has("Token exchange failed"))
        return QStringLiteral("Google sign-in couldn't be completed. Please try again.");
    return QStringLiteral("Google sign-in failed. Please try again.");
}

} // namespace halvex
