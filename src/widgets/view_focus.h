#pragma once

#include <QList>
#include <QWidget>

#include <functional>

namespace halvex {

// Where the keyboard focus goes when what held it goes away.

// The first control of `view` that Tab reaches: shown, enabled and in the focus chain,
// and not one of the window's own buttons (keepFocusOffChrome). Null when `view` has none.
QWidget* firstControlIn(QWidget* view);

// The control being pressed by the mouse release, key press or animated click (the
// accessibility "press") the application is handling right now: the button that opens a
// dialog or page. Null otherwise.
QWidget* activatingControl();

// Gives the focus back after a dialog or page closed: to `opener` when it can still take
// it (shown, enabled, focusable), else to the first control of `view`, else of the nearest
// view around it that has one. Returns the widget that has the focus after, or null when
// none could take it.
QWidget* returnFocus(QWidget* opener, QWidget* view);

// Keeps the focus off the window's own buttons (`chrome`: the title bar's minimise and
// close) unless the user put it there, by Tab or by a click. When a closing dialog or
// page, a hidden control, a control turning disabled or the window's activation moves it
// there, it goes to the first control of `currentView()` instead.
void keepFocusOffChrome(const QList<QWidget*>& chrome, std::function<QWidget*()> currentView);

} // namespace halvex
