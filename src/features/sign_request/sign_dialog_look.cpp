/*
 * Builds the styled pieces from which the stages of the signing dialog are put together.
 * dialogButton picks one of two style sheets by its filled flag, and showWorking later turns such
 * a button into its waiting state. statusBody returns a finished column and hands back its layout,
 * so that the caller can append buttons below the text. Header draws the top of the card and
 * leaves an empty column at its right, reached through side(), for its owner to fill. Buttons,
 * rows and bodies are created without a parent, so the caller must put them into a layout.
 */
#include "features/sign_request/sign_dialog_look.h"

#include "services/display_text.h"
#include "widgets/icons.h"
#include "widgets/outside_label.h"
#include "widgets/spinner.h"
#include "widgets/view_style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex::sign_dialog {

namespace {

QString filledButtonStyle(QRgb color)
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                          " padding: 11px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { background: %3; color: rgba(255, 255, 255, 220); }")
        .arg(css(color), tint(color, 0.88), tint(color, 0.45));
}

// The 1.5px border and 10px padding add up to 11.5px a side, close to the 11px of the borderless
// filled style, so the two kinds line up when they stand side by side.
QString outlinedButtonStyle(QRgb color)
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %1;"
                          " border-radius: 10px; padding: 10px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { color: %3; border-color: %3; }")
        .arg(css(color), tint(color, 0.07), tint(color, 0.4));
}

} // namespace

QRgb textOn(QRgb color)
{
    // The match is on the exact value: kAmber (0xFFD97706) gives kAmberText (0xFFA25904), while
    // kBlue comes back unchanged. The case values must differ from one another, or the switch does
    // not compile.
    switch (color) {
    case kAmber:
        return kAmberText;
    case kGreen:
        return kGreenText;
    case kRed:
        return kRedText;
    default:
        return color;
    }
}

ClickToAct::ClickToAct(QWidget* target, std::function<void()> action)
    : QObject(target)
    , _action(std::move(action))
{
    // The target is also this object's parent, so the filter lives exactly as long as the widget
    // it watches and the caller need not keep a pointer to it.
    target->installEventFilter(this);
    target->setFocusPolicy(Qt::StrongFocus);
    target->setCursor(Qt::PointingHandCursor);
}

bool ClickToAct::eventFilter(QObject*, QEvent* event)
{
    // The action runs on the release, as with a real button. Returning true keeps the event from
    // the target's own handling.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        _action();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            _action();
            return true;
        }
    }
    return false;
}

QLabel* iconLabel(const QPixmap& pixmap, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    // The size is in device-independent pixels: a 32 by 32 pixmap with a pixel ratio of 2 gives a
    // 16 by 16 label.
    label->setFixedSize(pixmap.deviceIndependentSize().toSize());
    return label;
}

QPushButton* dialogButton(const QString& text, QRgb color, bool filled, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    button->setStyleSheet(filled ? filledButtonStyle(color) : outlinedButtonStyle(color));
    return button;
}

// Two buttons side by side, the second twice as wide.
QHBoxLayout* buttonPair(QPushButton* first, QPushButton* second)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(first, 1);
    row->addWidget(second, 2);
    return row;
}

// A spinner and a text, placed inside a button while it waits.
void showWorking(QPushButton* button, QRgb color, const QString& text)
{
    button->setText(QString());
    // Without its own text the button is read by the word drawn in it.
    button->setAccessibleName(text);
    button->setIcon(QIcon());
    // A widget can hold only one layout, so this may be called once for a given button; going back
    // to the normal state takes a new button.
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(new Spinner(color, 14));
    auto* label = textLabel(text, 14, QFont::DemiBold, color);
    label->setObjectName(QStringLiteral("workingText"));
    layout->addWidget(label);
    layout->addStretch(1);
    // A QPushButton derives its size hint from its own text and icon, both empty now, and not from
    // the layout inside it. Without a minimum the button would shrink around the spinner.
    button->setMinimumHeight(40);
}

QWidget* statusBody(QWidget* mark, const QString& title, QRgb titleColor, const QString& text,
                    QVBoxLayout** layoutOut)
{
    // The body has no parent yet. layoutOut is written without a test, so the caller must pass a
    // valid pointer.
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("resultBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(26, 30, 26, 26);
    layout->setSpacing(0);
    layout->addWidget(mark, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    auto* titleLabel = textLabel(title, 17, QFont::Bold, titleColor);
    titleLabel->setObjectName(QStringLiteral("resultTitle"));
    titleLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(titleLabel);
    layout->addSpacing(8);
    auto* textBelow = textLabel(text, 13, QFont::Normal, kGrey);
    textBelow->setObjectName(QStringLiteral("resultText"));
    textBelow->setAlignment(Qt::AlignHCenter);
    textBelow->setWordWrap(true);
    layout->addWidget(textBelow);
    *layoutOut = layout;
    return body;
}

Header::Header(const IncomingSignRequest& request, QWidget* parent)
    : QWidget(parent)
    , _accent(argb(request.totp ? kViolet : kBlue))
{
    setObjectName(QStringLiteral("signDialogHeader"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(14);

    auto* badge = new QLabel(this);
    badge->setFixedSize(46, 46);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(request.totp ? iconPixmap(Icon::Code, _accent, 24)
                                  : iconPixmap(Icon::Signature, _accent, 24));
    badge->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 13px;")
                             .arg(tint(_accent.rgba(), 0.14), tint(_accent.rgba(), 0.28)));
    layout->addWidget(badge, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = textLabel(request.totp ? QStringLiteral("Verification code requested")
                                         : QStringLiteral("Signing request"),
                            17, QFont::Bold, kInk, this);
    title->setObjectName(QStringLiteral("signDialogTitle"));
    // Who asks and for what, each value isolated so that neither can reorder the other.
    auto* line = new OutsideLabel(QString(), this);
    // With an empty target the separator goes too, so the line does not end in a stray dot.
    line->setComposedText(request.target().isEmpty()
                              ? isolatedOutsideText(request.who())
                              : isolatedOutsideText(request.who()) + QStringLiteral(" · ")
                                  + isolatedOutsideText(request.target()));
    line->setObjectName(QStringLiteral("signDialogSubtitle"));
    line->setFont(HalvexTheme::fontAt(12.5));
    setTextColor(line, kGrey);
    texts->addWidget(title);
    texts->addWidget(line);
    layout->addLayout(texts, 1);

    // What waits behind this request, and how long is left to answer it.
    _side = new QVBoxLayout;
    // The column starts empty and takes no stretch, so it claims no spare width until the owner
    // adds something through side().
    _side->setSpacing(6);
    _side->setAlignment(Qt::AlignTop | Qt::AlignRight);
    layout->addLayout(_side, 0);
}

void Header::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath top;
    // The rounded shape is kRadius taller than the widget, which pushes its lower corners out of
    // view. At a height of 86 the shape ends at 106, so only the top corners are cut and the
    // bottom edge stays straight.
    top.addRoundedRect(QRectF(0, 0, width(), height() + kRadius), kRadius, kRadius);
    p.setClipPath(top);
    QLinearGradient gradient(0, 0, width(), height());
    QColor strong = _accent;
    strong.setAlphaF(0.16f);
    QColor faint = _accent;
    faint.setAlphaF(0.03f);
    gradient.setColorAt(0, strong);
    gradient.setColorAt(1, faint);
    p.fillRect(rect(), gradient);
    QColor rule = _accent;
    rule.setAlphaF(0.14f);
    p.fillRect(QRectF(0, height() - 1, width(), 1), rule);
}

} // namespace halvex::sign_dialog
