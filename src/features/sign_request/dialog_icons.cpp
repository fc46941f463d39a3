/*
 * Draws line icons from SVG fragments and keeps the finished pixmaps. outline() supplies the
 * shapes, and dialogIcon() wraps them in an svg element, renders that at the screen's pixel ratio
 * and stores the result in a static map. The map has no lock and holds QPixmaps, so calls belong
 * on the GUI thread.
 */
#include "features/sign_request/dialog_icons.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace halvex {

namespace {

// Returns bare shapes; the stroke, its width and the missing fill are inherited from the svg
// element in dialogIcon().
const char* outline(DialogIcon icon)
{
    switch (icon) {
    case DialogIcon::Eye:
        return "<path d='M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z'/><circle cx='12' cy='12' r='3'/>";
    case DialogIcon::EyeOff:
        return "<path d='M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z'/><circle cx='12' cy='12' r='3'/>"
               "<path d='M4 4l16 16'/>";
    case DialogIcon::Code:
        return "<rect x='3' y='6' width='18' height='12' rx='2'/><path d='M7 12h.01M10.5 12h.01M14 12h.01M17.5 12h.01'/>";
    case DialogIcon::Clock:
        return "<circle cx='12' cy='12' r='9'/><path d='M12 7v5l3.5 2'/>";
    case DialogIcon::Warning:
        return "<path d='M12 3.5l9.5 16.5h-19z'/><path d='M12 10v4.5M12 17.6h.01'/>";
    case DialogIcon::Document:
        return "<path d='M14 3H6.5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8.5z'/><path d='M14 3v5.5h5.5M8.5 13h7M8.5 16.5h5'/>";
    case DialogIcon::Globe:
        return "<circle cx='12' cy='12' r='9'/><path d='M3 12h18M12 3c2.5 2.6 3.7 5.6 3.7 9s-1.2 6.4-3.7 9c-2.5-2.6-3.7-5.6-3.7-9S9.5 5.6 12 3z'/>";
    case DialogIcon::App:
        return "<rect x='3.5' y='3.5' width='17' height='17' rx='3'/><path d='M3.5 8.5h17'/>";
    case DialogIcon::Hash:
        return "<path d='M9.5 3.5l-2 17M16.5 3.5l-2 17M4.5 9h16M3.5 15h16'/>";
    }
    // Reached only by a value outside the enum, which then draws as a fully transparent icon.
    return "";
}

} // namespace

QPixmap dialogIcon(DialogIcon icon, const QColor& color, int size)
{
    // Dialogs rebuild their bodies often; each icon is drawn once per colour and size.
    static QHash<QString, QPixmap> drawn;
    // rgba() includes the alpha, so a faded icon does not share an entry with the solid one.
    const QString key = QStringLiteral("%1/%2/%3").arg(int(icon)).arg(color.rgba()).arg(size);
    if (const auto it = drawn.constFind(key); it != drawn.constEnd())
        return *it;
    // HexRgb leaves the alpha out; the painter's opacity puts it back below.
    const QString svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' "
                                       "stroke='%1' stroke-width='2' stroke-linecap='round' stroke-linejoin='round'>%2</svg>")
                            .arg(color.name(QColor::HexRgb), QString::fromLatin1(outline(icon)));
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QImage image(QSize(size, size) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The scope ends the painter before the image is converted to a pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(color.alphaF());
        QSvgRenderer(svg.toLatin1()).render(&painter);
    }
    // Set after painting, so the SVG fills the real pixels: size 16 at ratio 2 is drawn as 32 by
    // 32, then shown as 16 by 16.
    image.setDevicePixelRatio(ratio);
    return drawn[key] = QPixmap::fromImage(image);
}

} // namespace halvex
