/*
 * Runs one approval from the dialog and supplies the page shown while the token signs. The
 * coroutine takes the stage from Signing to Success, which closes the dialog after a pause, or to
 * Failure with the error text kept in _error.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "widgets/icons.h"
#include "widgets/sign_anim.h"

#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

namespace halvex {

using namespace sign_dialog;

// ---- working: the signing on the token under way -----------------------------------

QWidget* _SignRequestDialog::_buildWorkingBody()
{
    QVBoxLayout* layout = nullptr;
    QWidget* body = statusBody(new SignPulse(Icon::Signature, argb(kBlue)), QStringLiteral("Signing on your token…"), kInk,
                               QStringLiteral("Keep the token connected. This takes a moment."), &layout);
    layout->addSpacing(8);
    return body;
}

QCoro::Task<void> _SignRequestDialog::_runApproval(QString pin)
{
    QPointer<_SignRequestDialog> self(this);
    _busy = true;
    _error.reset();
    _setStage(_Stage::Signing);
    const std::optional<QString> failure = co_await SignRequestService::instance().approve(std::move(pin));
    // The dialog may be destroyed during the await, so self is tested before isClosed() or any
    // other member is touched.
    if (!self || isClosed())
        co_return;
    if (!failure) {
        _setStage(_Stage::Success);
        co_await QCoro::sleepFor(signRequestDialogTimings().successClose);
        if (self)
            _close();
        co_return;
    }
    // Only a failure clears _busy; after a success it stays set through the closing pause.
    _busy = false;
    _error = *failure;
    _setStage(_Stage::Failure);
}

} // namespace halvex
