/*
 * Builds the dialog body that shows a verification code to be read out, and handles its clicks.
 * _buildCodeBody() lays out the code, its copy chip, an optional countdown and the "Done" button.
 * A click on the chip or the code puts the unspaced code on the clipboard, sets _copied and starts
 * _copyTimer, after which _updateChip() redraws the chip from that flag. "Done" tells the service
 * to drop the code if the request is still current, then closes the dialog.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "widgets/icons.h"
#include "widgets/view_style.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

using namespace sign_dialog;

// ---- the verification code: the code to read out to the host ---------------------

QString spacedCode(const QString& code)
{
    // "482913" becomes "4 8 2 9 1 3"; an empty code gives a row of dashes, so the box is never
    // blank.
    if (code.isEmpty())
        return QStringLiteral("——————");
    QStringList characters;
    for (const QChar c : code)
        characters << QString(c);
    return characters.join(QLatin1Char(' '));
}

QWidget* _SignRequestDialog::_buildCodeBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("codeBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(10);
    layout->addWidget(_fromRow());
    layout->addSpacing(4);

    auto* captionRow = new QHBoxLayout;
    auto* caption = textLabel(QStringLiteral("READ THIS CODE TO THE HOST"), 11, QFont::Bold, kLabel);
    QFont font = caption->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption->setFont(font);
    captionRow->addWidget(caption, 1);
    // Without a code the box still appears, with dashes and a plain arrow cursor, but there is no
    // chip and a click does nothing.
    const bool hasCode = !_request.code.isEmpty();
    if (hasCode) {
        _chip = new QPushButton;
        _chip->setObjectName(QStringLiteral("copyChip"));
        _chip->setCursor(Qt::PointingHandCursor);
        _chip->setFont(HalvexTheme::fontAt(11.5, QFont::DemiBold));
        _chip->setIconSize(QSize(13, 13));
        connect(_chip, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
        captionRow->addWidget(_chip);
        // The chip has no text, icon or colours until this call. It reads _copied, so a body built
        // while that flag is set starts out as "Copied".
        _updateChip();
    }
    layout->addLayout(captionRow);

    auto* code = new QPushButton(spacedCode(_request.code));
    code->setObjectName(QStringLiteral("codeBox"));
    code->setFont(monoFont(30, QFont::Bold));
    code->setCursor(hasCode ? Qt::PointingHandCursor : Qt::ArrowCursor);
    code->setMinimumHeight(78);
    // A style sheet font wins over setFont(), so family and size are repeated here. The family is
    // read back from the button, which is why setFont() has to come first.
    code->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                       " border-radius: 14px; padding: 16px; font-family: \"%4\"; font-size: 30px;"
                                       " font-weight: 700; }")
                            .arg(tint(kGold, 0.10), css(kInk), tint(kGold, 0.35), code->font().family()));
    if (hasCode)
        connect(code, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
    layout->addWidget(code);

    if (_request.expiresAt)
        layout->addWidget(new _TotpCountdown(*_request.expiresAt));
    auto* explain = textLabel(QStringLiteral("The host enters this code to complete the signature on that PC."), 12.5,
                              QFont::Normal, kGrey);
    explain->setWordWrap(true);
    layout->addWidget(explain);
    layout->addSpacing(6);

    auto* done = dialogButton(QStringLiteral("Done"), kBlue, true, QStringLiteral("doneButton"));
    connect(done, &QPushButton::clicked, this, &_SignRequestDialog::_done);
    layout->addWidget(done);
    return body;
}

void _SignRequestDialog::_updateChip()
{
    if (!_chip)
        return;
    _chip->setText(_copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    _chip->setIcon(QIcon(iconPixmap(_copied ? Icon::Success : Icon::Copy, argb(kGold), 13)));
    _chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 11px;"
                                        " padding: 4px 10px; font-size: 12px; font-weight: 600; }")
                             .arg(tint(kGold, _copied ? 0.26 : 0.12), css(kGold)));
}

void _SignRequestDialog::_done()
{
    // dismissTotp() names no request, so it is called only while this dialog's request is the
    // current one. The dialog closes either way.
    if (_isCurrent())
        SignRequestService::instance().dismissTotp();
    _close();
}

void _SignRequestDialog::_copyCode()
{
    // An empty code must not overwrite what the clipboard already holds.
    if (isClosed() || _request.code.isEmpty())
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_request.code);
    // Set before _updateChip(), which picks the text, icon and tint from it.
    _copied = true;
    _copyTimer->start(signRequestDialogTimings().copiedFor); // restarts a running one
    _updateChip();
}

} // namespace halvex
