/*
 * Builds the body on which a signing request is answered, and carries out the answers: approve
 * with the token PIN, reject, or reject and suspend the host. _buildSignBody() draws from the
 * request, the token's presence and the flags _busy, _suspending, _pinHint and _hashCopied, so
 * setting a flag and building again gives the matching view. The PIN field is made separately and
 * placed into the body. Each answer checks _isCurrent() before acting, because the request can
 * change while the dialog is open. Suspending runs as a coroutine that waits first for a
 * confirmation and then for the service.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "services/token/token_service.h"
#include "services/display_text.h"
#include "widgets/app_toast.h"
#include "widgets/field_action_focus.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"
#include "widgets/view_style.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

using namespace sign_dialog;

// ---- the request: its details, the PIN and the answer ----------------------------

QString shortHash(const QString& documentHash)
{
    // With bars in the string the second field is the hash, otherwise the whole string is. What
    // follows the last colon is kept: "x|sha256:ab12|y" gives "sha256:ab12", then "ab12", and in
    // the end "AB12".
    const QStringList parts = documentHash.split(QLatin1Char('|'));
    QString hash = parts.size() > 1 ? parts.at(1) : documentHash;
    const qsizetype colon = hash.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0)
        hash = hash.mid(colon + 1);
    // Has to come after the prefix is cut off: filtering "sha256:ab12" directly would keep the
    // prefix's own hex characters and give "a256ab12".
    static const QRegularExpression notHex(QStringLiteral("[^0-9a-fA-F]"));
    hash.remove(notHex);
    // A 64-digit hash is shown as its first and last 12 digits around an ellipsis; one of 24
    // digits stays whole.
    if (hash.size() > 24)
        hash = hash.left(12) + QStringLiteral("…") + hash.right(12);
    return hash.toUpper();
}

// Makes the PIN field, hidden and in no layout yet. _buildSignBody() places it, and only while a
// token is connected.
void _SignRequestDialog::_makePinField()
{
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
    // The style sheet draws its own blue focus border, so the native macOS focus ring is turned
    // off.
    _pin->setAttribute(Qt::WA_MacShowFocusRect, false);
    _pin->hide();
    auto* eye = _pin->addAction(QIcon(iconPixmap(Icon::Eye, argb(kLabel), 18)), QLineEdit::TrailingPosition);
    // _toggleShowPin() finds the action by this name among the field's children.
    eye->setObjectName(QStringLiteral("showPinAction"));
    eye->setToolTip(QStringLiteral("Show PIN"));
    connect(eye, &QAction::triggered, this, &_SignRequestDialog::_toggleShowPin);
    // Reachable by Tab, and named for screen readers.
    makeFieldActionFocusable(_pin, eye);
    _pin->setAccessibleName(QStringLiteral("PIN"));
    // The PIN field takes the focus when the dialog opens, ahead of the hash row before it.
    setInitialFocus(_pin);
    // Enter does not go through the button and its enabled state, so _approve() checks for itself
    // whether it may run.
    connect(_pin, &QLineEdit::returnPressed, this, &_SignRequestDialog::_approve);
    // The first edit after an empty attempt removes the hint. Clearing the flag keeps a later
    // build from showing it again, and hiding the label directly avoids a rebuild while the user
    // types.
    connect(_pin, &QLineEdit::textChanged, this, [this] {
        if (!_pinHint)
            return;
        _pinHint = false;
        // The label belongs to a body that can be replaced, so it is looked up by name instead of
        // being held by pointer.
        if (auto* hint = _column->findChild<QLabel*>(QStringLiteral("pinHint")))
            hint->hide();
    });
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
    // A fixed width lines up the values of all rows.
    name->setFixedWidth(kLabelColumn);
    layout->addWidget(name, 0, Qt::AlignTop);
    // The value came from the host or the token: one plain line, cut with an ellipsis,
    // the whole of it in the tooltip.
    auto* shown = new OutsideLabel;
    // Composed values were already dealt with by the caller: _fromRow() cleans the host's names,
    // and shortHash() leaves hex digits and its own ellipsis. Other values go in as outside text.
    // An empty value shows a dash in both cases.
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
    // With a profile, both names are treated one by one before the dot is put between them;
    // without one, the host name stands alone.
    const QString from = _request.hostProfile.isEmpty()
        ? cleanOutsideText(_request.hostName)
        : isolatedOutsideText(_request.hostProfile) + QStringLiteral(" · ") + isolatedOutsideText(_request.hostName);
    return _row(iconPixmap(Icon::Hosts, argb(kLabel), 16), QStringLiteral("From"), from, true);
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
    // Website and application get a row only when the request names them. The certificate, sender
    // and hash rows are always there, with a dash if the value is empty.
    if (!_request.website.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::Globe, rowIcon, 16), QStringLiteral("Website"),
                               websiteWithoutUserInfo(_request.website)));
    if (!_request.appName.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::App, rowIcon, 16), QStringLiteral("Application"), _request.appName));
    layout->addWidget(_fromRow());
    const QString hashLabel = _request.hashAlgorithm + QStringLiteral(" hash");
    QWidget* hash = _row(iconPixmap(Icon::Hash, rowIcon, 16), hashLabel, shortHash(_request.documentHash), true);
    // Relies on _row() naming its value label "rowValue". The result is used without a null check,
    // so the name and type must change in both places together.
    auto* hashValue = hash->findChild<OutsideLabel*>(QStringLiteral("rowValue"));
    hashValue->setFont(monoFont(12.5, QFont::DemiBold));
    // The whole hash on hover, copied on a click (or Space / Enter).
    const QString fullHash = _request.hashHex().toUpper();
    // The row shows the shortened hash, while tooltip and clipboard get the full one. Without a
    // full hash the value stays plain selectable text that does nothing on a click.
    if (!fullHash.isEmpty()) {
        // Text selection would take the mouse presses that are meant to copy.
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
        // A body built while _hashCopied is set still shows "Copied". Otherwise the explicit hide
        // keeps it out of sight when the body appears, until _copyHash() shows it.
        copied->setVisible(_hashCopied);
        // The cast holds because _row() gives its widget a QHBoxLayout.
        static_cast<QHBoxLayout*>(hash->layout())->addWidget(copied, 0, Qt::AlignVCenter);
    }
    layout->addWidget(hash);
    layout->addSpacing(4);
    layout->addWidget(_documentNotice());
    layout->addSpacing(6);

    // Read once per build: plugging in or removing a token changes the PIN area and the approve
    // button only when the body is built again.
    const bool tokenConnected = TokenService::instance().connected();
    if (tokenConnected) {
        auto* caption = textLabel(QStringLiteral("ENTER YOUR TOKEN PIN"), 11, QFont::Bold, kLabel);
        caption->setObjectName(QStringLiteral("pinCaption"));
        QFont font = caption->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        caption->setFont(font);
        layout->addWidget(caption);
        // This makes the field a child of the body. It has to be taken out before the body is
        // deleted, or it is destroyed along with it.
        layout->addWidget(_pin);
        auto* hint = textLabel(QStringLiteral("Enter the token PIN"), 12, QFont::DemiBold, kRedText);
        hint->setObjectName(QStringLiteral("pinHint"));
        // Taken from the flag, so the hint survives a rebuild until the PIN is edited.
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
    // _busy is also set while a host is being suspended. _suspending tells the two apart, so the
    // working label appears on the button that was pressed and the other ones are merely disabled.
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
            suspend->setMinimumWidth(150);
        }
        connect(suspend, &QPushButton::clicked, this, &_SignRequestDialog::_rejectAndSuspend);
        layout->addWidget(suspend, 0, Qt::AlignHCenter);
    }
    return body;
}

void _SignRequestDialog::_approve()
{
    // The button and Enter both lead here, so a second press while busy, or one outside the input
    // stage, is dropped.
    if (isClosed() || _busy || _stage != _Stage::Input)
        return;
    // An empty PIN never reaches the token. If the field is not visible, as when no token is
    // connected, there is nowhere to point the user and the call ends quietly.
    if (_pin->text().isEmpty()) {
        // Nothing to sign with: say so next to the field, and put the cursor there.
        if (!_pin->isVisible())
            return;
        // The flag covers later builds, show() the label on screen now.
        _pinHint = true;
        if (auto* hint = _body->findChild<QLabel*>(QStringLiteral("pinHint")))
            hint->show();
        _pin->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The request may have been replaced or withdrawn while the PIN was typed. The PIN is then not
    // used and the dialog closes.
    if (!_isCurrent()) {
        _close();
        return;
    }
    QCoro::connect(_runApproval(_pin->text()), this, [] {});
}

void _SignRequestDialog::_reject()
{
    // While an approval or a suspension runs, that operation decides how the request ends.
    if (_busy)
        return;
    // reject() names no request, so a dialog whose request is no longer current must not call it;
    // it just closes.
    if (_isCurrent())
        SignRequestService::instance().reject();
    _close();
}

void _SignRequestDialog::_toggleShowPin()
{
    // Only the display changes, not the typed text. The icon shows what the next click does: a
    // crossed-out eye while the PIN is readable.
    _showPin = !_showPin;
    _pin->setEchoMode(_showPin ? QLineEdit::Normal : QLineEdit::Password);
    if (auto* eye = _pin->findChild<QAction*>(QStringLiteral("showPinAction"))) {
        eye->setIcon(QIcon(iconPixmap(_showPin ? Icon::EyeOff : Icon::Eye, argb(kLabel), 18)));
        eye->setToolTip(_showPin ? QStringLiteral("Hide PIN") : QStringLiteral("Show PIN"));
    }
}

void _SignRequestDialog::_copyHash()
{
    // Read from the request again, since the label holds just the shortened form.
    const QString hash = _request.hashHex().toUpper();
    if (isClosed() || hash.isEmpty())
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(hash);
    // As with the PIN hint, the flag serves later builds and show() the current body. Starting the
    // timer again restarts it, so a second click extends the "Copied" mark.
    _hashCopied = true;
    _hashCopiedTimer->start(signRequestDialogTimings().copiedFor);
    if (auto* copied = _column->findChild<QWidget*>(QStringLiteral("hashCopied")))
        copied->show();
}

void _SignRequestDialog::_rejectAndSuspend()
{
    // _busy is not set until the confirmation is answered, so the open confirmation is checked
    // separately; otherwise a second click would stack another one on top. The host id is required
    // because suspendHost() works by it.
    if (isClosed() || _busy || _stage != _Stage::Input || (_confirm && _confirm->isOpen()) || _request.hostId.isEmpty())
        return;
    // The context object covers only the empty callback. The coroutine has to notice for itself
    // that the dialog is gone, which it does through its own QPointer.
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
    // The layer's result is 0 for "Cancel" and 1 for the confirmation. _runRejectAndSuspend() goes
    // on only with 1, so any other way of closing counts as a no.
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer] { layer->closeLayer(0); });
    QObject::connect(confirm, &QPushButton::clicked, layer, [layer] { layer->closeLayer(1); });
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(cancel, 1);
    row->addWidget(confirm, 1);
    layout->addLayout(row);
    layer->setContent(content);
    // Nothing is suspended by a stray Enter: the focus starts on "Cancel".
    layer->setInitialFocus(cancel);
    return layer;
}

} // namespace

// Asks for confirmation, suspends the host, rejects the request and reports the outcome in a
// toast. The dialog can be closed or destroyed during either wait, so its state is checked again
// after each one.
QCoro::Task<void> _SignRequestDialog::_runRejectAndSuspend()
{
    // What is needed after a wait is held in locals: guarded pointers to dialog and window, and
    // copies of the host's name and id. The toast can then name the host even when the dialog no
    // longer exists.
    QPointer<_SignRequestDialog> self(this);
    QPointer<QWidget> window = parentWidget();
    const QString host = cleanOutsideText(_request.who());
    const QString hostId = _request.hostId;
    ModalLayer* confirm = suspendConfirmation(window, host);
    // Lets _rejectAndSuspend() see that a confirmation is already open.
    _confirm = confirm;
    const int answer = co_await runModal(confirm);
    // self has to be tested first, since isClosed() is a call on the dialog and must not run once
    // it is destroyed.
    if (!self || isClosed() || answer != 1)
        co_return;
    // If the request changed while the question was open, the host is not suspended either,
    // although the user said yes.
    if (!_isCurrent()) {
        _close();
        co_return;
    }
    // The host first, so that nothing more from it gets through meanwhile; then the
    // request on screen is rejected whatever the back end said.
    _busy = true;
    _suspending = true;
    // Built after both flags are set, so the buttons are disabled and the suspend button shows its
    // progress during the wait.
    _build();
    auto& service = SignRequestService::instance();
    auto suspending = service.suspendHost(hostId);
    const bool suspended = co_await suspending;
    // Stays false if the dialog is gone or closed, or if the request is no longer current; the
    // error text below depends on it.
    bool rejected = false;
    // Members are touched only if the dialog still exists. The toast further down does not need
    // it.
    if (self) {
        _busy = false;
        _suspending = false;
        // Checked once more because the request may have changed while the service was answering.
        if (!isClosed() && _isCurrent()) {
            service.reject();
            rejected = true;
        }
        _close();
    }
    // Without the window there is nothing to show a toast on; the suspension itself has already
    // been carried out or has failed.
    if (!window)
        co_return;
    // A successful suspension is reported the same way whether or not the request was still there
    // to reject. After a failure, the text mentions the rejection only if it really took place.
    if (suspended)
        showSuccessToast(window, QStringLiteral("Host suspended: “") + host
                                     + QStringLiteral("” sends no more requests until you resume it in Hosts."));
    else if (rejected)
        showErrorToast(window, QStringLiteral("The request was rejected, but the host could not be suspended."));
    else
        showErrorToast(window, QStringLiteral("The host could not be suspended."));
}

} // namespace halvex
