#pragma once

#include <functional>

class QAbstractAnimation;
class QTimer;
class QWidget;

namespace halvex {

// The one rule for everything that moves or ticks only for the eye: it runs while its
// widget is on screen and not otherwise, so an application at rest (window hidden to the
// tray, minimised, or showing a view without such widgets) does not wake up for it.
//
// On screen means shown itself, with every ancestor, in a window that is shown and not
// minimised.
bool isOnScreen(const QWidget* widget);

// Calls `changed(true)` when `widget` comes on screen and `changed(false)` when it leaves
// it (hidden itself or with an ancestor, or its window hidden or minimised); once at
// once with the present state. The watch lives as long as `widget`.
void watchOnScreen(QWidget* widget, std::function<void(bool onScreen)> changed);

enum class AnimationRun {
    // Runs whenever the widget is on screen (spinners, pulses).
    Endless,
    // Its owner starts it; it waits off screen and goes on from where it was when the
    // widget is back (an entrance, a pop, a transition).
    Once,
};

// Makes `animation` (a child of `widget`) follow the rule: it advances only while
// `widget` is on screen. Off screen it is paused, so no animation timer runs for it.
void animateOnScreen(QWidget* widget, QAbstractAnimation* animation, AnimationRun run);

// Makes the repeating `timer` that only refreshes `widget` follow the rule: it runs only
// while `widget` is on screen. When the widget comes back, `catchUp` runs at once (so the
// view shows the present, not what it showed when it left) and the timer starts again.
void tickOnScreen(QWidget* widget, QTimer* timer, std::function<void()> catchUp = {});

} // namespace halvex
