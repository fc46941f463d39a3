/*
 * Builds the coloured notice that says whether there is a document to review, and handles its
 * "View" button. The request's own flags are checked first, and the service's document state
 * matters only when a document is available. That choice settles a text, a colour and three flags,
 * from which the box is then put together. The notice reflects the state at the time it is built,
 * so a later change shows once the body is built again. "View" just passes the request on to the
 * service.
 */
#include "features/sign_request/sign_request_dialog.h"

#include "features/sign_request/sign_dialog_look.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "widgets/icons.h"
#include "widgets/view_style.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace halvex {

using namespace sign_dialog;

// ---- the document: what the host attached, and "View" -----------------------------

QWidget* _SignRequestDialog::_documentNotice()
{
    const auto& service = SignRequestService::instance();
    QRgb color = kGreen;
    QString text;
    bool action = false;
    bool fetching = false;
    bool digestTick = false;
    // Checked before docAvailable, so a failed attachment shows the red text whatever that flag
    // says.
    if (_request.docFetchFailed) {
        color = kRed;
        text = QStringLiteral("The host couldn't attach the document. Cross-verify what you're signing with the host "
                              "before you approve.");
    } else if (!_request.docAvailable) {
        color = kAmber;
        text = QStringLiteral("No document preview for this request — confirm what you are signing with the host if unsure.");
    } else {
        // "View" is present in all four states below. After Opened or Failed another click asks
        // the service again; during Fetching the button is disabled.
        action = true;
        switch (service.docState()) {
        case DocState::None:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            break;
        case DocState::Fetching:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            fetching = true;
            break;
        case DocState::Opened:
            text = QStringLiteral("Document opened — review it, then approve. A copy is saved on this PC.");
            // Signing applications often sign a digest of signature data rather than of
            // the document: only a match is worth saying, a difference is no alarm.
            digestTick = service.docDigestMatches(_request.sessionId);
            break;
        case DocState::Failed:
            color = kRed;
            // The service's own message comes first; the fixed sentence keeps the notice from
            // being empty when there is none.
            text = service.docError().isEmpty() ? QStringLiteral("Could not open the document.") : service.docError();
            break;
        }
    }

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("docNotice"));
    // The style sheet carries only tints of the colour, so the plain value is kept as a property.
    box->setProperty("noticeColor", QVariant::fromValue<quint32>(color));
    box->setStyleSheet(QStringLiteral("QFrame#docNotice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(tint(color, 0.08), tint(color, 0.32)));
    // A grid rather than nested boxes: the wrapped text then gets the height it needs.
    auto* layout = new QGridLayout(box);
    layout->setContentsMargins(12, 10, 10, 10);
    layout->setHorizontalSpacing(10);
    layout->setVerticalSpacing(6);
    // The text column takes the spare width; the icon and the button keep their own.
    layout->setColumnStretch(1, 1);
    // Anything but green counts as a warning, so amber and red both get the warning icon. A new
    // state with another colour would get it too.
    const bool warning = color != kGreen;
    layout->addWidget(iconLabel(iconPixmap(warning ? Icon::Warning : Icon::Document, argb(color), 18)), 0, 0,
                      Qt::AlignTop);
    auto* label = textLabel(text, 12.5, QFont::Medium, textOn(color));
    label->setObjectName(QStringLiteral("docNoticeText"));
    label->setWordWrap(true);
    layout->addWidget(label, 0, 1);
    // The tick goes into the second grid row, under the text and in the same column, so the two
    // line up.
    if (digestTick) {
        auto* tick = new QWidget;
        tick->setObjectName(QStringLiteral("digestTick"));
        auto* tickRow = new QHBoxLayout(tick);
        tickRow->setContentsMargins(0, 0, 0, 0);
        tickRow->setSpacing(6);
        tickRow->addWidget(iconLabel(iconPixmap(Icon::Success, argb(kGreenText), 15)), 0, Qt::AlignTop);
        auto* tickText = textLabel(QStringLiteral("The hash to sign is this document's digest"), 12.5, QFont::DemiBold,
                                   kGreenText);
        tickText->setObjectName(QStringLiteral("digestTickText"));
        tickText->setWordWrap(true);
        tickRow->addWidget(tickText, 1);
        layout->addWidget(tick, 1, 1);
    }
    if (action) {
        auto* view = new QPushButton(fetching ? QString() : QStringLiteral("View"));
        view->setObjectName(QStringLiteral("viewButton"));
        view->setCursor(Qt::PointingHandCursor);
        view->setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
        view->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2;"
                                           " border-radius: 8px; padding: 6px 12px; }"
                                           "QPushButton:hover { background: %3; }")
                                .arg(css(textOn(color)), tint(color, 0.45), tint(color, 0.1)));
        // The button has no text of its own in this state, so minimum sizes stop it from
        // shrinking. A disabled button emits no clicked(), which makes the connection below
        // harmless meanwhile.
        if (fetching) {
            view->setEnabled(false);
            showWorking(view, textOn(color), QStringLiteral("Fetching…"));
            view->setMinimumWidth(112);
            view->setMinimumHeight(30);
        }
        connect(view, &QPushButton::clicked, this, &_SignRequestDialog::_view);
        // With the tick present the button spans both rows and is centred against text and tick
        // together; otherwise it takes one row.
        layout->addWidget(view, 0, 2, digestTick ? 2 : 1, 1, Qt::AlignVCenter);
    }
    return box;
}

void _SignRequestDialog::_view()
{
    if (!isClosed())
        SignRequestService::instance().requestDocument(_request);
}

} // namespace halvex
