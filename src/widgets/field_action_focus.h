#pragma once

class QAction;
class QIcon;
class QLineEdit;
class QToolButton;

namespace halvex {

// Makes the button a line edit draws for one of its actions (the eye that shows a PIN or
// password) reachable by Tab, pressed by Space or Enter, and named for screen readers by
// the action's tooltip ("Show PIN", then "Hide PIN"), which it follows. The button comes
// right after the field in the tab order. Null when the field has no button for `action`.
QToolButton* makeFieldActionFocusable(QLineEdit* field, QAction* action);

// Draws `icon` at the start of the field as a decoration: it does nothing when clicked,
// never takes the focus and is hidden from the accessibility bus (the field's own name
// says what it asks for), where a line edit's action would be an unnamed push button.
QAction* addFieldDecoration(QLineEdit* field, const QIcon& icon);

} // namespace halvex
