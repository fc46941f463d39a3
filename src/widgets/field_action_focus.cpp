/*
 * Adapts the tool buttons that a QLineEdit makes for its actions: one function turns such a button
 * into a keyboard stop, the other into mere decoration. Both find it among the field's direct
 * children by its default action, so the action has to be on the field before the search. For the
 * keyboard stop, an event filter owned by the button handles Enter, Return and the focused
 * drawing, while a connection to the action keeps the accessible name in step with the tooltip.
 */
#include "widgets/field_action_focus.h"

#include "widgets/accessible_roles.h"
#include "widgets/focus_ring.h"

#include <QAction>
#include <QPainter>
#include <QStyle>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

namespace halvex {

namespace {

// Enter and Return press the button as Space does; with the keyboard's focus it is drawn
// with the application's focus ring (the line edit's own drawing has none).
class EnterPresses : public QObject {
public:
    explicit EnterPresses(QToolButton* button)
        : QObject(button)
    {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* button = static_cast<QToolButton*>(watched);
        // Returning true below means the button's own painting is skipped for this event, so the
        // icon has to be drawn here too.
        if (event->type() == QEvent::Paint && button->hasFocus() && FocusRingStyle::keyboardInUse()) {
            QPainter p(button);
            p.setRenderHint(QPainter::Antialiasing);
            const QSize size = button->iconSize().isValid() ? button->iconSize() : QSize(18, 18);
            const QPixmap pixmap = button->icon().pixmap(size, button->devicePixelRatioF());
            p.drawPixmap(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, button->rect()), pixmap);
            // A pen 2 wide reaches 1 to each side of its path, so an inset of 1.5 keeps the ring
            // clear of the button's edge.
            const QRectF ring = QRectF(button->rect()).adjusted(1.5, 1.5, -1.5, -1.5);
            p.setPen(QPen(QColor::fromRgba(FocusRingStyle::kOuter), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(ring, 6, 6);
            return true;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        // The key is consumed after the click; otherwise it would travel on to the parent widgets
        // and could also set off a dialog's default button.
        button->click();
        return true;
    }
};

} // namespace

QAction* addFieldDecoration(QLineEdit* field, const QIcon& icon)
{
    installAccessibleRoles();
    // Marked before the field makes its button, so the button is never announced.
    auto* action = new QAction(icon, QString(), field);
    action->setProperty(kDecorationProperty, true);
    field->addAction(action, QLineEdit::LeadingPosition);
    for (QToolButton* button : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->defaultAction() != action)
            continue;
        // Clicks pass through to what lies beneath, and neither Tab nor a click can give the
        // button the focus.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    return action;
}

QToolButton* makeFieldActionFocusable(QLineEdit* field, QAction* action)
{
    QToolButton* button = nullptr;
    for (QToolButton* candidate : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (candidate->defaultAction() == action)
            button = candidate;
    if (!button)
        return nullptr;
    button->setObjectName(action->objectName() + QStringLiteral("Button"));
    button->setFocusPolicy(Qt::StrongFocus);
    new EnterPresses(button);
    const auto name = [button, action] {
        button->setAccessibleName(action->toolTip());
        // setText emits changed, which runs this lambda again; once the text equals the tooltip,
        // the comparison ends the cycle.
        if (action->text().isEmpty() || action->text() != action->toolTip())
            action->setText(action->toolTip());
    };
    name();
    QObject::connect(action, &QAction::changed, button, name);
    QWidget::setTabOrder(field, button);
    return button;
}

} // namespace halvex
