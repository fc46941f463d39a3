/*
 * Decides how marked widgets appear to assistive technology. The public functions only leave marks
 * on a widget, either a role property or a PressTarget child, and make sure the factory is
 * registered. When Qt first asks for a widget's interface, roleInterface reads the marks and picks
 * the class to answer with. Qt caches that interface, so a mark made afterwards may go unnoticed.
 */
#include "widgets/accessible_roles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

namespace halvex {

namespace {

constexpr char kRoleProperty[] = "halvexAccessibleRole";
// Shares the property with real roles, so it must stay outside the QAccessible::Role values, which
// are not negative.
constexpr int kHidden = -1;

// Shown as nothing, with nothing to do.
class HiddenInterface : public QAccessibleWidget {
public:
    explicit HiddenInterface(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::NoRole)
    {
    }
    QAccessible::State state() const override
    {
        // Starts from an empty state, not the base class's, so nothing like "focusable" is
        // reported.
        QAccessible::State state;
        state.invisible = true;
        return state;
    }
    QStringList actionNames() const override { return {}; }
    void doAction(const QString&) override {}
};

// Holds what a pressable widget does when pressed through the bus; a child of the
// widget found by its name.
constexpr char kPressTargetName[] = "halvexPressTarget";

class PressTarget : public QObject {
public:
    PressTarget(QWidget* widget, std::function<void()> press)
        : QObject(widget)
        , press(std::move(press))
    {
        setObjectName(QLatin1String(kPressTargetName));
    }
    std::function<void()> press;
};

// PressTarget has no Q_OBJECT, so qobject_cast cannot recognise it; hence the search by name and
// the dynamic_cast.
PressTarget* pressTargetOf(const QWidget* widget)
{
    return dynamic_cast<PressTarget*>(
        widget->findChild<QObject*>(QLatin1String(kPressTargetName), Qt::FindDirectChildrenOnly));
}

// A push button whose press runs the widget's PressTarget.
class PressableInterface : public QAccessibleWidget {
public:
    explicit PressableInterface(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Button)
    {
    }
    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override
    {
        // Inherited actions, such as setting the focus, still go to the base class.
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (!widget()->isEnabled())
            return;
        if (PressTarget* target = pressTargetOf(widget()); target && target->press)
            target->press();
    }
};

// The order matters: a press target wins over a role property. Returning null leaves the widget to
// Qt's other factories.
QAccessibleInterface* roleInterface(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (pressTargetOf(widget))
        return new PressableInterface(widget);
    // A line edit draws each of its actions as a button of its own.
    if (auto* button = qobject_cast<QToolButton*>(widget);
        button && button->defaultAction() && button->defaultAction()->property(kDecorationProperty).toBool())
        return new HiddenInterface(widget);
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid())
        return nullptr;
    if (role.toInt() == kHidden)
        return new HiddenInterface(widget);
    return new QAccessibleWidget(widget, QAccessible::Role(role.toInt()));
}

void installOnce()
{
    static const bool installed = [] {
        QAccessible::installFactory(roleInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

void hideFromAccessibility(QWidget* widget)
{
    installOnce();
    widget->setProperty(kRoleProperty, kHidden);
}

void markAsPressable(QWidget* widget, std::function<void()> press)
{
    installOnce();
    // The widget owns the target as its parent, so the callback lives as long as the widget.
    new PressTarget(widget, std::move(press));
}

void markAsNotice(QWidget* widget, const QString& text)
{
    installOnce();
    widget->setProperty(kRoleProperty, int(QAccessible::Notification));
    widget->setAccessibleName(text);
}

void installAccessibleRoles()
{
    // For code that only sets kDecorationProperty and so calls none of the functions above.
    installOnce();
}

} // namespace halvex
