/*
 * Loads the logo image from the app's assets, crops its transparent border and scales the rest to
 * device pixels, so that a requested size measures the visible drawing and not the empty margin
 * around it.
 */
#include "widgets/logo.h"

#include "services/config.h"

#include <QGuiApplication>

namespace halvex {

QImage trimTransparentMargins(const QImage& image)
{
    if (image.isNull() || !image.hasAlphaChannel())
        return image;
    const QImage argbImage = image.convertToFormat(QImage::Format_ARGB32);
    // The box starts inverted, so the first pixel that is not fully transparent sets all four
    // edges; right stays -1 when there is none.
    int left = argbImage.width(), right = -1, top = argbImage.height(), bottom = -1;
    for (int y = 0; y < argbImage.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argbImage.constScanLine(y));
        for (int x = 0; x < argbImage.width(); ++x) {
            if (qAlpha(line[x]) == 0)
                continue;
            left = qMin(left, x);
            right = qMax(right, x);
            top = qMin(top, y);
            bottom = qMax(bottom, y);
        }
    }
    if (right < 0)
        return image; // nothing drawn at all: keep it as it is
    return image.copy(left, top, right - left + 1, bottom - top + 1);
}

QPixmap productLogo(int width, int height, qreal devicePixelRatio)
{
    const QImage source(AppConfig::assetPath(QStringLiteral("img/logo_glass.png")));
    if (source.isNull())
        return {};
    if (devicePixelRatio <= 0)
        devicePixelRatio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    const QImage trimmed = trimTransparentMargins(source);
    // A width of 120 at ratio 1.5 gives 180 device pixels; the ratio set on the pixmap below makes
    // it lay out as 120 again.
    QImage scaled = width > 0 ? trimmed.scaledToWidth(qRound(width * devicePixelRatio), Qt::SmoothTransformation)
                              : trimmed.scaledToHeight(qRound(height * devicePixelRatio), Qt::SmoothTransformation);
    QPixmap out = QPixmap::fromImage(scaled);
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

} // namespace halvex
