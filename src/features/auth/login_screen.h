#pragma once

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvex {

class BusyButton;

// The root view while nobody is signed in: sign-in and sign-up with email and password,
// the email confirmation and password reset dialogs, and Google sign-in. It never
// navigates: a successful sign-in makes AuthSession notify, and the root view swaps this
// screen for the home shell.
class LoginScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreen(QWidget* parent = nullptr);

    bool isSignUpMode() const { return _signUp; }
    bool isBusy() const { return _busy; }
    bool isWaitingForGoogle() const { return _waitingForGoogle; }

    // The message for a Google sign-in failure; none when nothing should be shown
    // (the user cancelled).
    static std::optional<QString> _googleError(const std::optional<QString>& error);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _setMode(bool signUp);
    void _setBusy(bool busy);
    void _setWaitingForGoogle(bool waiting);
    void _refresh();

    void _submit();
    QCoro::Task<void> _submitTask(QString name, QString email, QString password);
    QCoro::Task<void> _verifyEmail(QString email, QString password);
    void _onSignedIn();
    void _fail(const QString& message);
    QCoro::Task<void> _forgotPassword();
    QCoro::Task<void> _googleSignIn();
    void _cancelGoogle();

    bool _signUp = true;
    bool _busy = false;
    bool _waitingForGoogle = false;

    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QAction* _eye = nullptr;
    QPushButton* _forgot = nullptr;
    BusyButton* _primary = nullptr;
    QPushButton* _google = nullptr;
    QWidget* _googleWaiting = nullptr;
    QPushButton* _cancelGoogleLink = nullptr;
    QLabel* _modePrompt = nullptr;
    QPushButton* _modeSwitch = nullptr;
    QLabel* _footer = nullptr;
};

} // namespace halvex
