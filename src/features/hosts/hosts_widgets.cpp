/*
 * Builds the coloured chip and button that the hosts views share, and asks a yes-or-no question in
 * a modal layer. The chip and button builders derive their shades from one colour, keep no state
 * and return a widget under the parent they are given. The question uses the button builder for
 * both answers, turns a click into the layer's numeric result and suspends until the layer closes.
 * Its caller therefore gets the answer by awaiting the task, not from a signal.
 */
#include "features/hosts/hosts_widgets.h"

#include "theme.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace halvex {

// ---- chips, buttons -----------------------------------------------------------------

QWidget* hostsChip(Icon icon, const QString& text, QRgb color, QWidget* parent, bool withIcon)
{
    auto* chip = new QWidget(parent);
    chip->setObjectName(QStringLiteral("hostsChip"));
    chip->setProperty("hostsChip", true);
    chip->setAttribute(Qt::WA_StyledBackground);
    // The property selector limits the frame to the chip itself. A plain QWidget rule would also
    // reach the icon and text labels inside and draw a border round each.
    chip->setStyleSheet(QStringLiteral("QWidget[hostsChip=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(tint(color, 0.10), tint(color, 0.25)));
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(8, 3, 9, 3);
    row->setSpacing(5);
    if (withIcon) {
        auto* iconLabel = new QLabel(chip);
        iconLabel->setPixmap(iconPixmap(icon, argb(color), 13));
        iconLabel->setFixedSize(13, 13);
        row->addWidget(iconLabel);
    }
    auto* label = new OutsideLabel(text, chip);
    label->setFont(HalvexTheme::fontAt(12, QFont::DemiBold));
    // The colour is set on a copy of the label's own palette, so its other roles stay as they
    // were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, argb(color));
    label->setPalette(palette);
    row->addWidget(label);
    // Maximum lets the chip be squeezed below its size hint but not stretched beyond it, so spare
    // room in a row stays outside the chip.
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return chip;
}

QPushButton* hostsButton(const QString& text, QRgb color, bool filled, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    // The outlined style has one pixel less vertical padding than the filled one to make room for
    // its border, so the two stand at nearly the same height side by side.
    if (filled)
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                                             " padding: 10px 16px; }"
                                             "QPushButton:hover { background: %2; }"
                                             "QPushButton:disabled { background: %3; color: rgba(255, 255, 255, 220); }")
                                  .arg(css(color), tint(color, 0.88), tint(color, 0.45)));
    else
        button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %2;"
                                             " border-radius: 10px; padding: 9px 16px; }"
                                             "QPushButton:hover { background: %3; }"
                                             "QPushButton:disabled { color: %4; border-color: %4; }")
                                  .arg(css(color), tint(color, 0.45), tint(color, 0.07), tint(color, 0.4)));
    return button;
}

// ---- confirmation -------------------------------------------------------------------

QCoro::Task<bool> confirmInLayer(QWidget* context, QString title, QString text, QString noLabel, QString yesLabel,
                                 QString objectName)
{
    ModalOptions options;
    options.objectName = objectName;
    options.maxWidth = 400;
    // A click beside the box is not taken as an answer.
    options.closeOnBarrierClick = false;
    auto* layer = new ModalLayer(context, options);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(10);
    auto* heading = textLabel(title, 17, QFont::Bold, colors::kInk, content);
    heading->setObjectName(objectName + QStringLiteral("Title"));
    column->addWidget(heading);
    // Our own sentence, with any outside name in it already isolated by the caller.
    auto* body = new OutsideLabel(QString(), content);
    // With eliding off and wrapping on, a long question runs over several lines instead of being
    // cut short.
    body->setElided(false);
    body->setWordWrap(true);
    body->setComposedText(text);
    body->setObjectName(objectName + QStringLiteral("Text"));
    body->setFont(HalvexTheme::fontAt(13.5));
    QPalette palette = body->palette();
    palette.setColor(QPalette::WindowText, argb(0xFF475569));
    body->setPalette(palette);
    column->addWidget(body);
    column->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    // Object names grow from the caller's prefix: "removeHost" gives "removeHostNo" and
    // "removeHostYes" here.
    auto* no = hostsButton(noLabel, 0xFF475569, false, objectName + QStringLiteral("No"), content);
    auto* yes = hostsButton(yesLabel, colors::kDanger, true, objectName + QStringLiteral("Yes"), content);
    buttons->addWidget(no);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    layer->setContent(content);
    // Focus starts on the neutral button, so a key pressed too early does not confirm the red one.
    layer->setInitialFocus(no);
    QObject::connect(no, &QPushButton::clicked, layer, [layer] { layer->closeLayer(0); });
    QObject::connect(yes, &QPushButton::clicked, layer, [layer] { layer->closeLayer(1); });
    auto closed = runModal(layer);
    const int result = co_await closed;
    // Only 1, sent by the red button, means yes; every other result reads as no. Nothing after the
    // await touches the layer or its widgets, so the answer does not depend on their still
    // existing.
    co_return result == 1;
}

} // namespace halvex
