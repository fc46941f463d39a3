#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "services/token/token_service.h"
#include "widgets/app_toast.h"
#include "widgets/modal_layer.h"
#include "widgets/view_style.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvex {

using namespace sign_dialog;

namespace {

SignRequestDialogTimings& timingsRef()
{
    static SignRequestDialogTimings timings;
    return timings;
}

} // namespace

void setSignRequestDialogTimings(const SignRequestDialogTimings& timings)
{
    timingsRef() = timings;
}

const SignRequestDialogTimings& signRequestDialogTimings()
{
    return timingsRef();
}

// ---- the dialog --------------------------------------------------------------------

namespace {

ModalOptions signDialogOptions()
{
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
    _waiting->hide();
    header->side()->addWidget(_waiting, 0, Qt::AlignRight);
    if (!_request.totp && _request.expiresAt)
        header->side()->addWidget(new _AnswerCountdown(*_request.expiresAt), 0, Qt::AlignRight);

    _makePinField();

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
                _onEnded(sessionId, static_cast<int>(reason));
            });
    connect(&service, &SignRequestService::changed, this, &_SignRequestDialog::_watch);
    // Whether the PIN or the "connect the token" notice shows follows the token.
    connect(&TokenService::instance(), &TokenService::changed, this, [this] {
        if (!isClosed() && _stage == _Stage::Input)
            _build();
    });

    _build();
    _updateWaiting();
}

_SignRequestDialog::~_SignRequestDialog() = default;

bool _SignRequestDialog::_isCurrent() const
{
    const auto& current = SignRequestService::instance().current();
    return current && current->sessionId == _request.sessionId;
}

void _SignRequestDialog::_close()
{
    if (isClosed())
        return;
    if (_confirm)
        _confirm->closeLayer(0);
    _copyTimer->stop();
    _hashCopiedTimer->stop();
    _pin->clear();
    // Deleted by whoever awaits the close.
    closeLayer(0);
}

void _SignRequestDialog::_setStage(_Stage stage)
{
    _stage = stage;
    _build();
}

void _SignRequestDialog::_build()
{
    const bool pinHadFocus = _pin->hasFocus();
    QWidget* body = nullptr;
    _chip = nullptr;
    _tryAgainButton = nullptr;
    switch (_stage) {
    case _Stage::Input:
        body = _request.totp ? _buildCodeBody() : _buildSignBody();
        break;
    case _Stage::Signing:
        body = _buildWorkingBody();
        break;
    case _Stage::Success:
    case _Stage::Failure:
        body = _buildResultBody();
        break;
    }
    if (_pin->parentWidget() != body) {
        _pin->hide();
        _pin->setParent(_column);
    }
    if (_body) {
        // Later: the old body may hold the button whose click led here.
        _cardLayout->removeWidget(_body);
        _body->hide();
        _body->deleteLater();
    }
    _body = body;
    _cardLayout->addWidget(_body);
    _body->show();
    if (_pin->parentWidget() == body) {
        _pin->setEnabled(!_busy);
        _pin->show();
        // It takes the focus when it appears, and keeps it across rebuilds.
        if (!_pinWasShown || pinHadFocus)
            _pin->setFocus(Qt::OtherFocusReason);
        _pinWasShown = true;
    } else {
        _pinWasShown = false;
    }
    // Tab goes down the card as it reads: the hash, the document notice's "View", the
    // PIN and its eye, then the buttons. (The PIN field moves between bodies, so its
    // place in the chain is set here.)
    if (_pin->parentWidget() == body) {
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
        for (qsizetype i = 1; i < chain.size(); ++i)
            QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
    }
    // The time left to answer matters while the user still has to: on the request and
    // after a failure; not while the token signs, nor once it has signed.
    if (auto* countdown = _column->findChild<_AnswerCountdown*>())
        countdown->setVisible(_stage == _Stage::Input || _stage == _Stage::Failure);
    // After a failure Enter tries again: the button is the default and has the focus.
    setDefaultButton(_tryAgainButton);
    if (_tryAgainButton)
        _tryAgainButton->setFocus(Qt::OtherFocusReason);
}

namespace {

// What the toast says when a request leaves the screen without the user's answer; empty
// when nothing needs saying.
QString endNotice(SignRequestService::EndReason reason)
{
    switch (reason) {
    case SignRequestService::EndReason::Withdrawn:
        return QStringLiteral("The host withdrew this request");
    case SignRequestService::EndReason::Expired:
        return QStringLiteral("This request expired");
    case SignRequestService::EndReason::AnsweredElsewhere:
        return QStringLiteral("This request was answered on another device");
    case SignRequestService::EndReason::Answered:
    case SignRequestService::EndReason::Done:
        break;
    }
    return QString();
}

} // namespace

void _SignRequestDialog::_onEnded(const QString& sessionId, int reason)
{
    if (isClosed() || sessionId != _request.sessionId
        || reason == static_cast<int>(SignRequestService::EndReason::Answered))
        return;
    _endReason = reason;
    // While the PIN is asked for, the dialog goes at once; a signing under way, a result
    // or a failure stays until its own action.
    if (_stage == _Stage::Input)
        _closeWithNotice(reason);
}

void _SignRequestDialog::_closeWithNotice(int reason)
{
    QPointer<QWidget> window = parentWidget();
    _close();
    const QString notice = endNotice(static_cast<SignRequestService::EndReason>(reason));
    if (window && !notice.isEmpty())
        showSuccessToast(window, notice);
}

void _SignRequestDialog::_updateWaiting()
{
    const auto waiting = SignRequestService::instance().queue().size();
    _waiting->setText(QStringLiteral("%1 more waiting").arg(waiting));
    _waiting->setAccessibleName(_waiting->text());
    _waiting->setVisible(waiting > 0);
}

void _SignRequestDialog::_watch()
{
    if (isClosed())
        return;
    _updateWaiting();
    if (_stage != _Stage::Input)
        return;
    if (!_isCurrent()) {
        _close();
        return;
    }
    _build();
}

// ---- opening -----------------------------------------------------------------------

QCoro::Task<void> showSignRequestDialog(QWidget* context, IncomingSignRequest request)
{
    QWidget* window = context ? context->window() : nullptr;
    if (!window)
        co_return;
    auto* dialog = new _SignRequestDialog(std::move(request), window);
    co_await runModal(dialog);
}

} // namespace halvex
