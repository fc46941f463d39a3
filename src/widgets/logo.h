#pragma once

#include <QImage>
#include <QPixmap>

namespace halvex {

// `image` without its fully transparent margins, so that what is drawn of it can be
// centred by its own box.
QImage trimTransparentMargins(const QImage& image);

// The product logo ("img/logo_glass.png") trimmed of its transparent margins and scaled
// to `width` (or, with `width` 0, to `height`) logical pixels, sharp at the screen's
// pixel ratio. A null pixmap when the image cannot be loaded.
QPixmap productLogo(int width, int height = 0, qreal devicePixelRatio = 0);

} // namespace halvex
