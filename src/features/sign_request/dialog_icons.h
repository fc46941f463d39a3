#pragma once

#include <QColor>
#include <QPixmap>

namespace halvex {

// The few line icons only the sign request dialog draws, on the same 24 by 24 grid and
// stroke as the shared set (widgets/icons.h).
enum class DialogIcon { Eye, EyeOff, Code, Clock, Warning, Document, Globe, App, Hash };

QPixmap dialogIcon(DialogIcon icon, const QColor& color, int size);

} // namespace halvex
