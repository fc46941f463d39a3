#pragma once

#include "widgets/modal_layer.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace halvex {

class BusyButton;

// Opens the email confirmation dialog for an account that was just created or that
// signed in unconfirmed. Completes with true only when the code was accepted and the
// account signed in.
QCoro::Task<bool> showSignupOtpDialog(QWidget* context, QString email, QString password);
// Opens the password reset dialog. With lockEmail the address is shown read-only and the
// code goes to it alone. Completes with true only when the password was changed.
QCoro::Task<bool> showForgotPasswordDialog(QWidget* context, QString email, bool lockEmail = false);

// What the code dialogs share: they sit in the window's modal layer (a click outside
// does not close them; Escape and "Cancel" do, except while a call runs), the busy
// state, the notice line and the resend countdown. A dialog closes with result 1 when
// it succeeded and 0 otherwise.
class AuthDialog : public ModalLayer {
    Q_OBJECT
public:
    AuthDialog(QWidget* context, const QString& objectName);
    ~AuthDialog() override;

    bool isBusy() const { return _busy; }
    QString notice() const { return _notice; }
    int countdown() const { return _countdown; }
    // "Resend code", or "Resend in Ns" while the countdown runs.
    QString resendLabel() const;

Q_SIGNALS:
    // After every step of the resend countdown.
    void countdownChanged(int seconds);

protected:
    void setBusy(bool busy);
    void setNotice(const QString& notice);
    void _startCooldown();
    // Redraws the controls that depend on busy and the countdown.
    virtual void refresh();
    // What the primary button (and Enter in the step's last field) does, and the resend
    // button; neither runs while busy.
    virtual void _primaryAction() = 0;
    virtual void _resendAction() = 0;

    // The dialog's frame: heading with icon and title, and the text under it
    // ("dialogText"). Returns the column the fields go into.
    QVBoxLayout* _frame(const QIcon& icon, const QString& title);
    // Closes the dialog: with success (the account call did what the dialog is for) or not.
    void _finish(bool success) { closeLayer(success ? 1 : 0); }
    // The 6-digit code field "6-digit code" in `column`; Enter runs the primary action.
    QLineEdit* _addCodeField(QVBoxLayout* column, QWidget* parent);
    // The notice and the row of "Cancel", the resend button and the primary button.
    void _addNoticeAndButtons(QVBoxLayout* column, const QString& primaryLabel);
    // The trimmed code when it has six characters; otherwise the error toast and none.
    std::optional<QString> _enteredCode(QLineEdit* field);
    // Busy, with the notice cleared, while a call runs.
    void _beginCall();

    QWidget* _body = nullptr;
    QLabel* _text = nullptr;
    QLabel* _noticeLabel = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _resendButton = nullptr;
    BusyButton* _primary = nullptr;

private:
    void _tick();

    bool _busy = false;
    QString _notice;
    int _countdown = 0;
    QTimer* _timer = nullptr;
};

// Confirms a new account's email with the 6-digit code the back end sent.
class SignupOtpDialog : public AuthDialog {
    Q_OBJECT
public:
    SignupOtpDialog(QString email, QString password, QWidget* context);

protected:
    void _primaryAction() override;
    void _resendAction() override;

private:
    QCoro::Task<void> _verify();
    QCoro::Task<void> _resend();

    QString _email;
    QString _password;
    QLineEdit* _code = nullptr;
};

// Resets a forgotten password in three steps: the email (0), the emailed code (1) and
// the new password (2).
class ForgotPasswordDialog : public AuthDialog {
    Q_OBJECT
public:
    ForgotPasswordDialog(QString email, bool lockEmail, QWidget* context);

    int step() const { return _step; }
    QString confirmedEmail() const { return _confirmedEmail; }
    QString _subtitle() const;

protected:
    void refresh() override;
    void _primaryAction() override;
    void _resendAction() override;

private:
    void _goTo(int step);
    QCoro::Task<void> _sendCode(bool resend);
    QCoro::Task<void> _verifyCode();
    QCoro::Task<void> _resetPassword();

    int _step = 0;
    bool _lockEmail = false;
    QString _confirmedEmail;
    QStackedWidget* _steps = nullptr;
    QLineEdit* _email = nullptr;
    QLineEdit* _code = nullptr;
    QLineEdit* _newPassword = nullptr;
    QLineEdit* _confirm = nullptr;
};

} // namespace halvex
