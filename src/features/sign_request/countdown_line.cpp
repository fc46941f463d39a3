/*
 * Shows the time left until a deadline as an icon and a line of text. CountdownLine passes the
 * milliseconds left to a look function, which returns the text, colour, weight and expired flag,
 * and refresh() applies them to the labels. The two subclasses differ in look function, text size
 * and naming. Each refresh measures from the deadline again instead of counting down, so a late
 * tick causes no drift.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "widgets/icons.h"
#include "widgets/on_screen.h"
#include "widgets/view_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace halvex {

using namespace sign_dialog;

// ---- countdowns: the time left to answer a request, and a code's validity --------

CountdownLook countdownLook(qint64 msLeft)
{
    // Integer division rounds towards zero, so -500 / 1000 would be 0; negative times are mapped
    // to -1 instead. Both count as expired, and so does 999 ms.
    const qint64 seconds = msLeft < 0 ? -1 : msLeft / 1000;
    if (seconds < 1)
        return {QStringLiteral("This code has expired — ask the host to start the signing again."), kRed, true, true};
    // Seconds are padded to two digits and minutes are not capped: 65 s gives "1:05", 3600 s gives
    // "60:00".
    const QString text = QStringLiteral("Valid for %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Whole seconds decide: 30999 ms is already amber, 31000 ms is still grey.
    if (seconds <= 30)
        return {text, kAmber, true, false};
    return {text, kGrey, false, false};
}

CountdownLook answerCountdownLook(qint64 msLeft)
{
    // Same rounding as countdownLook(): 1000 ms shows "0:01 left", 999 ms shows "Expired".
    const qint64 seconds = msLeft < 0 ? -1 : msLeft / 1000;
    if (seconds < 1)
        return {QStringLiteral("Expired"), kRedText, true, true};
    const QString text = QStringLiteral("%1:%2 left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds <= 30)
        return {text, kAmberText, true, false};
    return {text, kGrey, false, false};
}

// ---- countdown ---------------------------------------------------------------------

CountdownLine::CountdownLine(QDateTime expiresAt, std::function<CountdownLook(qint64)> look, double px, QWidget* parent)
    : QWidget(parent)
    , _expiresAt(std::move(expiresAt))
    , _lookFor(std::move(look))
    , _px(px)
    , _icon(new QLabel(this))
    , _text(new QLabel(this))
    , _timer(new QTimer(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    _text->setObjectName(QStringLiteral("countdownText"));
    _text->setWordWrap(true);
    _text->setTextFormat(Qt::PlainText);
    layout->addWidget(_icon, 0, Qt::AlignTop);
    layout->addWidget(_text, 1);
    connect(_timer, &QTimer::timeout, this, &CountdownLine::refresh);
    _timer->setInterval(signRequestDialogTimings().countdownTick);
    tickOnScreen(this, _timer, [this] { refresh(); });
    // Fills both labels at once, so they are not blank until the first tick.
    refresh();
}

void CountdownLine::refresh()
{
    // msecsTo() turns negative once the deadline has passed, which the look functions accept.
    _look = _lookFor(signRequestDialogTimings().now().msecsTo(_expiresAt));
    const QColor color = argb(_look.color);
    _icon->setPixmap(iconPixmap(_look.expired ? Icon::Warning : Icon::Clock, color, qRound(_px + 2.5)));
    _text->setText(_look.text);
    _text->setFont(HalvexTheme::fontAt(_px, _look.bold ? QFont::Bold : QFont::Normal));
    setTextColor(_text, _look.color);
}

_TotpCountdown::_TotpCountdown(QDateTime expiresAt, QWidget* parent)
    : CountdownLine(std::move(expiresAt), countdownLook, 12.5, parent)
{
    setObjectName(QStringLiteral("totpCountdown"));
}

_AnswerCountdown::_AnswerCountdown(QDateTime expiresAt, QWidget* parent)
    : CountdownLine(std::move(expiresAt), answerCountdownLook, 11.5, parent)
{
    setObjectName(QStringLiteral("answerCountdown"));
    setToolTip(QStringLiteral("Time left to answer this request"));
}

} // namespace halvex
