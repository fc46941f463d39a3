#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace halvex {

// How a few of the application's own widgets appear on the accessibility bus, where Qt
// would show them as an unnamed panel or button. Each is set before the widget is first
// shown (the bus keeps what it read first).

// Hidden: a drawing that does nothing (the icon at the start of a field). Nothing is
// shown, and it has no action.
void hideFromAccessibility(QWidget* widget);

// A notice that comes and goes on its own (a toast, the message bar): a notification
// named by its `text`, which a screen reader reads when it appears.
void markAsNotice(QWidget* widget, const QString& text);

// A widget that acts when clicked without being a button (a card): a push button on the
// bus whose "press" action runs `press`, as a click does.
void markAsPressable(QWidget* widget, std::function<void()> press);

// A line edit's action with this property, set before the field draws it, is a
// decoration: the field's button for it is hidden as above (addFieldDecoration sets it).
// The roles above take effect once installAccessibleRoles has run (each function here runs it).
inline constexpr char kDecorationProperty[] = "halvexFieldDecoration";
void installAccessibleRoles();

} // namespace halvex
