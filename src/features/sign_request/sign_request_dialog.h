#pragma once

#include "services/incoming_sign_request.h"
#include "widgets/modal_layer.h"

#include <QColor>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace halvex {

// How long the dialog's timed steps take; tests shorten them.
struct SignRequestDialogTimings {
    std::chrono::milliseconds successClose{1400}; // the success stage stays this long
    std::chrono::milliseconds copiedFor{2000};    // "Copied" on the code's chip
    std::chrono::milliseconds countdownTick{1000};
    // The clock of the code's countdown.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};
void setSignRequestDialogTimings(const SignRequestDialogTimings& timings);
const SignRequestDialogTimings& signRequestDialogTimings();

// Opens the sign request dialog for `request` over the window of `context` and completes
// when it closes. The dialog covers the whole window with a dark barrier, so nothing
// behind it takes clicks, and a click outside the card does not close it.
QCoro::Task<void> showSignRequestDialog(QWidget* context, IncomingSignRequest request);

// The hash part of a "thumbprint|hash" text as shown: hex digits only, upper case,
// 12 + "…" + 12 when longer than 24.
QString shortHash(const QString& documentHash);
// The code's characters separated by single spaces; six dashes without a code.
QString spacedCode(const QString& code);

// What the countdown line says for the time left.
struct CountdownLook {
    QString text;
    QRgb color = 0;
    bool bold = false;
    bool expired = false;
};
CountdownLook countdownLook(qint64 msLeft);
// What the time left to answer a signing request says: quiet, amber in the last 30
// seconds, red once past.
CountdownLook answerCountdownLook(qint64 msLeft);

// The time left until `expiresAt`, redrawn every tick in the look that `look` gives.
class CountdownLine : public QWidget {
    Q_OBJECT
public:
    CountdownLine(QDateTime expiresAt, std::function<CountdownLook(qint64)> look, double px, QWidget* parent = nullptr);
    const CountdownLook& look() const { return _look; }
    void refresh();

private:
    QDateTime _expiresAt;
    std::function<CountdownLook(qint64)> _lookFor;
    double _px;
    CountdownLook _look;
    QLabel* _icon;
    QLabel* _text;
    QTimer* _timer;
};

// The remaining validity of a verification code.
class _TotpCountdown : public CountdownLine {
    Q_OBJECT
public:
    _TotpCountdown(QDateTime expiresAt, QWidget* parent = nullptr);
};

// The time left to answer a signing request that carries an expiry.
class _AnswerCountdown : public CountdownLine {
    Q_OBJECT
public:
    _AnswerCountdown(QDateTime expiresAt, QWidget* parent = nullptr);
};

// The user's decision on one request: its details with the document notice, the PIN
// and the two buttons (or, for a code request, the code to read out), then the signing,
// success and failure stages. Lives as a child of the window it covers.
class _SignRequestDialog : public ModalLayer {
    Q_OBJECT
public:
    enum class _Stage { Input, Signing, Success, Failure };

    _SignRequestDialog(IncomingSignRequest request, QWidget* window);
    ~_SignRequestDialog() override;

    const IncomingSignRequest& request() const { return _request; }
    _Stage stage() const { return _stage; }
    bool busy() const { return _busy; }
    bool showPin() const { return _showPin; }
    bool copied() const { return _copied; }
    const std::optional<QString>& error() const { return _error; }
    QLineEdit* pinField() const { return _pin; }

    void _approve();
    void _reject();
    void _copyCode();
    void _watch();
    void _tryAgain();
    void _rejectAfterFailure();
    void _done();
    void _view();
    void _toggleShowPin();
    // "Reject and suspend host": asks for confirmation, then suspends the host and
    // rejects the request.
    void _rejectAndSuspend();
    void _copyHash();
    // The confirmation over the dialog while it is open.
    ModalLayer* confirmation() const { return _confirm; }
    bool pinHintShown() const { return _pinHint; }

private:
    QCoro::Task<void> _runApproval(QString pin);
    QCoro::Task<void> _runRejectAndSuspend();
    void _onEnded(const QString& sessionId, int reason);
    void _closeWithNotice(int reason);
    void _updateWaiting();
    bool _isCurrent() const;
    void _close();
    void _setStage(_Stage stage);
    void _build();
    QWidget* _buildSignBody();
    QWidget* _buildCodeBody();
    QWidget* _buildWorkingBody();
    QWidget* _buildResultBody();
    void _makePinField();
    QWidget* _documentNotice();
    // `composed`: the value is already clean (isolated values and words of ours).
    QWidget* _row(const QPixmap& icon, const QString& label, const QString& value, bool composed = false);
    QWidget* _fromRow();
    void _updateChip();

    IncomingSignRequest _request;
    // State.
    QLineEdit* _pin = nullptr;
    bool _showPin = false;
    bool _busy = false;
    std::optional<QString> _error;
    _Stage _stage = _Stage::Input;
    bool _copied = false;
    QTimer* _copyTimer = nullptr;

    bool _pinWasShown = false;
    QPushButton* _chip = nullptr;
    QWidget* _column = nullptr; // the header and the body, the layer's content
    QWidget* _body = nullptr;
    QVBoxLayout* _cardLayout = nullptr;
    QLabel* _waiting = nullptr;     // "2 more waiting"
    QPushButton* _tryAgainButton = nullptr;
    bool _pinHint = false;          // "Enter the token PIN" shows under an empty field
    bool _suspending = false;       // "Reject and suspend host" is under way
    std::optional<int> _endReason;  // why the request ended while the dialog stayed
    QPointer<ModalLayer> _confirm;
    QTimer* _hashCopiedTimer = nullptr;
    bool _hashCopied = false;
};

} // namespace halvex
