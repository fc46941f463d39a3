#pragma once

#include "services/cert_registration.h"
#include "services/token/signer_cert.h"
#include "widgets/modal_layer.h"

#include <QPointer>

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace halvex {

// The registration dialog for one token certificate: the PIN, the work on the token and
// at the back end, and the outcome (the host link code, or why it failed).
class _RegisterDialog : public ModalLayer {
    Q_OBJECT
public:
    enum class _Stage { input, working, success, failure };

    _RegisterDialog(QWidget* context, SignerCert cert);
    ~_RegisterDialog() override;

    _Stage stage() const { return _stage; }
    QString error() const { return _error; }
    QString linkCode() const { return _linkCode; }
    QLineEdit* pinField() const { return _pin; }

    // The "Register" button or Enter: nothing while the PIN is empty or work runs.
    void submit();
    void done();
    void tryAgain();

Q_SIGNALS:
    void stageChanged();

private:
    QCoro::Task<void> _register(QString pin);
    void _setStage(_Stage stage);
    void _build();
    void _wipePin();

    SignerCert _cert;
    _Stage _stage = _Stage::input;
    QString _error;
    QString _linkCode;
    bool _reveal = false;
    QLineEdit* _pin = nullptr;
    QToolButton* _close = nullptr;
    QWidget* _body = nullptr;
    QPointer<QWidget> _focusTarget;
    QVBoxLayout* _column = nullptr;
};

// Opens the registration dialog for `cert` and returns at once with it.
_RegisterDialog* showRegisterFlow(QWidget* context, const SignerCert& cert);

} // namespace halvex
