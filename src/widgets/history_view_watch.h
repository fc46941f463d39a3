#pragma once

class QWidget;

namespace halvex {

// Tells the sign history service while `view` (a view that shows the history) is on
// screen, so the history refreshes on a timer only while someone can see it. A view
// hidden with its window, or destroyed, counts as gone.
void watchHistoryView(QWidget* view);

} // namespace halvex
