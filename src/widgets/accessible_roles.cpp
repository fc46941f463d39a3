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
        QAccessible::State state;
        state.invisible = true;
        return state;
    }
    QStringList actionNames() const override { return {}; }
    void doAction(const QString&) override {}
};

QAccessibleInterface* roleInterface(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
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

void markAsNotice(QWidget* widget, const QString& text)
{
    installOnce();
    widget->setProperty(kRoleProperty, int(QAccessible::Notification));
    widget->setAccessibleName(text);
}

void installAccessibleRoles()
{
    installOnce();
}

} // namespace halvex
