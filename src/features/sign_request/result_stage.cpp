#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "widgets/sign_anim.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex {

using namespace sign_dialog;

// ---- the result: signed, or why not, with "Try again" ------------------------------

QWidget* _SignRequestDialog::_buildResultBody()
{
    const bool success = _stage == _Stage::Success;
    QVBoxLayout* layout = nullptr;
    QWidget* body = success
        ? statusBody(new SignResultMark(true), QStringLiteral("Signed successfully"), kGreen,
                     QStringLiteral("The signature has been sent back to the host."), &layout)
        : statusBody(new SignResultMark(false), QStringLiteral("Could not sign"), kRed,
                     _error.value_or(QStringLiteral("Signing failed.")), &layout);
    if (!success) {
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

void _SignRequestDialog::_rejectAfterFailure()
{
    // The host may have withdrawn this request while the failure showed; the service's
    // current request is then another one, which the user has not seen: leave it alone.
    if (_isCurrent()) {
        SignRequestService::instance().reject();
        _close();
        return;
    }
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
    _pin->clear();
    _pinWasShown = false;
    _setStage(_Stage::Input);
}

} // namespace halvex
