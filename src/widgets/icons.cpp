/*
 * Turns an icon and a colour into SVG text, renders it to a pixmap and keeps recent results in a
 * bounded cache. iconSvg wraps the path data from shapes in a root element that carries the colour
 * and stroke; iconPixmap looks in the cache and, on a miss, renders that text through
 * paintedPixmap, which accepts any painting function. iconOf combines two such pixmaps into a
 * QIcon. Pixmaps and the unlocked cache tie the drawing functions to the GUI thread.
 */
#include "widgets/icons.h"

#include <QCache>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace halvex {

namespace {

// Pixels of drawn icons kept for reuse: a few hundred icons at the sizes the views use.
constexpr qsizetype kIconCacheKiB = 512;

// Outline shapes on a 24 by 24 grid; "C" is replaced by the colour. Strokes are 2 wide
// with round ends so the icons match each other at every size.
const char* shapes(Icon icon)
{
    // Without a default label, compilers can warn when an enumerator has no case. A value that
    // matches none gets the empty string at the end, which iconSvg wraps into a valid but blank
    // picture.
    switch (icon) {
    case Icon::Minus:
        return R"(<path d="M6 12h12"/>)";
    case Icon::Close:
        return R"(<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>)";
    case Icon::Shield:
        // Adjacent literals join into one string, here the shield's outline followed by its tick.
        return R"(<path d="M12 3l7.5 3v5.5c0 4.6-3.1 8.2-7.5 9.5-4.4-1.3-7.5-4.9-7.5-9.5V6z"/>)"
               R"(<path d="M8.8 12.2l2.2 2.2 4.3-4.6"/>)";
    case Icon::Overview:
        return R"(<rect x="3.5" y="3.5" width="7" height="8" rx="1.5"/><rect x="13.5" y="3.5" width="7" height="5" rx="1.5"/>)"
               R"(<rect x="13.5" y="11.5" width="7" height="9" rx="1.5"/><rect x="3.5" y="14.5" width="7" height="6" rx="1.5"/>)";
    case Icon::Certificate:
        return R"(<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M7 8.5h7M7 12h4"/>)"
               R"(<circle cx="16.5" cy="13" r="2.6"/><path d="M15 15.3l-.8 4.7 2.3-1.3 2.3 1.3-.8-4.7"/>)";
    case Icon::Hosts:
        return R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/>)";
    case Icon::Activity:
        return R"(<path d="M3 12h4l2.5-6 5 12 2.5-6h4"/>)";
    case Icon::Person:
        return R"(<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c1.2-3.8 4-5.7 7.5-5.7s6.3 1.9 7.5 5.7"/>)";
    case Icon::Guide:
        return R"(<path d="M4 5.5c2.8-1.3 5.5-1.3 8 .5v14c-2.5-1.8-5.2-1.8-8-.5z"/><path d="M20 5.5c-2.8-1.3-5.5-1.3-8 .5v14c2.5-1.8 5.2-1.8 8-.5z"/>)";
    case Icon::Settings:
        // A gear: the ring with six teeth around a hole.
        return R"(<circle cx="12" cy="12" r="3"/><path d="M12 3.5v2.2M12 18.3v2.2M4.6 7.75l1.9 1.1M17.5 15.15l1.9 1.1M4.6 16.25l1.9-1.1M17.5 8.85l1.9-1.1"/><circle cx="12" cy="12" r="6.3"/>)";
    case Icon::Info:
        // The dot needs its own fill because the root element sets fill to none. The stroke is
        // added around it, so a radius of .6 is drawn as .6 + 1 = 1.6.
        return R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><circle cx="12" cy="7.6" r=".6" fill="C"/>)";
    case Icon::SignOut:
        return R"(<path d="M14 4.5H6.5a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2H14"/><path d="M10 12h10M16.5 8.5L20 12l-3.5 3.5"/>)";
    case Icon::ChevronDown:
        return R"(<path d="M6.5 9.5l5.5 5.5 5.5-5.5"/>)";
    case Icon::ChevronRight:
        return R"(<path d="M9.5 6.5l5.5 5.5-5.5 5.5"/>)";
    case Icon::ArrowLeft:
        return R"(<path d="M19 12H5M11 6l-6 6 6 6"/>)";
    case Icon::ArrowRight:
        return R"(<path d="M5 12h14M13 6l6 6-6 6"/>)";
    case Icon::Copy:
        // The rear sheet is an open path that stops short of the front one. Nothing is filled, so
        // a full rectangle would show its lines through the front sheet.
        return R"(<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 5.5v-.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h.5"/>)";
    case Icon::Success:
        return R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)";
    case Icon::Failure:
        return R"(<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>)";
    case Icon::ErrorOutline:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5"/><circle cx="12" cy="16.4" r=".6" fill="C"/>)";
    case Icon::SuccessOutline:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.3l2.8 2.8 5.2-5.6"/>)";
    case Icon::Token:
        return R"(<rect x="3" y="8" width="13" height="8" rx="2"/><path d="M16 10h4v4h-4"/><path d="M7 12h5"/>)";
    case Icon::Signature:
        return R"(<path d="M3.5 17c2.5-6 4.5-9 6-9 2 0-1 8 1 8 1.3 0 2-3 3.5-3 1.2 0 1 2.4 2.2 2.4.8 0 1.6-.7 2.3-1.4"/><path d="M3.5 20.5h17"/>)";
    case Icon::Mail:
        return R"(<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3.5 6.5l8.5 6.5 8.5-6.5"/>)";
    case Icon::Lock:
        return R"(<rect x="4.5" y="10.5" width="15" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>)";
    case Icon::Eye:
        return R"(<path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>)";
    case Icon::EyeOff:
        // Repeats the paths of Eye and adds the bar; a change to one eye has to be made in the
        // other, or the picture jumps when a field switches between them.
        return R"(<path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>)"
               R"(<path d="M4 4l16 16"/>)";
    case Icon::Code:
        // A stroke only .01 long shows as a dot 2 wide, made by its round ends.
        return R"(<rect x="3" y="6" width="18" height="12" rx="2"/><path d="M7 12h.01M10.5 12h.01M14 12h.01M17.5 12h.01"/>)";
    case Icon::Clock:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>)";
    case Icon::Warning:
        return R"(<path d="M12 3.5l9.5 16.5h-19z"/><path d="M12 10v4.5M12 17.6h.01"/>)";
    case Icon::Document:
        return R"(<path d="M14 3H6.5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8.5z"/><path d="M14 3v5.5h5.5M8.5 13h7M8.5 16.5h5"/>)";
    case Icon::Globe:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.6 3.7 5.6 3.7 9s-1.2 6.4-3.7 9c-2.5-2.6-3.7-5.6-3.7-9S9.5 5.6 12 3z"/>)";
    case Icon::App:
        return R"(<rect x="3.5" y="3.5" width="17" height="17" rx="3"/><path d="M3.5 8.5h17"/>)";
    case Icon::Hash:
        return R"(<path d="M9.5 3.5l-2 17M16.5 3.5l-2 17M4.5 9h16M3.5 15h16"/>)";
    case Icon::Blocked:
        return R"(<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>)";
    case Icon::Plus:
        return R"(<path d="M12 5v14M5 12h14"/>)";
    case Icon::Trash:
        return R"(<path d="M4 6.5h16M9.5 6.5V4.5h5v2M6.5 6.5l1 13.5h9l1-13.5M10 10.5v6M14 10.5v6"/>)";
    }
    return "";
}

} // namespace

QByteArray iconSvg(Icon icon, const QColor& color)
{
    // HexRgb leaves out the alpha, which travels separately as stroke-opacity. A colour of 148,
    // 163, 184 with alpha 128 becomes "#94a3b8" and 0.502.
    const QByteArray c = color.name(QColor::HexRgb).toLatin1();
    QByteArray body(shapes(icon));
    // The quotes are part of the match, so only a whole attribute value is replaced and never a C
    // curve command within path data.
    body.replace(QByteArray("\"C\""), QByteArray("\"" + c + "\""));
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"" + c
        + "\" stroke-opacity=\"" + QByteArray::number(color.alphaF(), 'f', 3)
        + "\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + body + "</svg>";
}

QPixmap iconPixmap(Icon icon, const QColor& color, int size, qreal devicePixelRatio)
{
    // Zero or less asks for the application's ratio. It is resolved before the key is built, so on
    // a screen of ratio 1 a call with 0 and a call with 1.0 share one entry.
    if (devicePixelRatio <= 0)
        devicePixelRatio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Views that rebuild often ask for the same icons again: the recent ones are kept,
    // up to kIconCacheKiB of pixels. Bounded because animations ask for passing colours
    // and scales (a tab pill changing colour, a result mark popping in) that never come
    // back.
    static QCache<QString, QPixmap> drawn(kIconCacheKiB);
    // The key has to hold everything that affects the pixels, alpha included; a new drawing
    // parameter left out of it would return pictures drawn for another value.
    const QString key = QStringLiteral("%1/%2/%3/%4").arg(int(icon)).arg(color.rgba()).arg(size).arg(devicePixelRatio);
    // The cache owns the object and may delete it on a later insert, so callers get a QPixmap by
    // value and not the pointer.
    if (const QPixmap* cached = drawn.object(key))
        return *cached;
    // Fractional ratios are rounded to whole pixels: 14 at 1.25 is 17.5, drawn as 18. The lower
    // limit keeps at least one pixel.
    const int px = qMax(1, qRound(size * devicePixelRatio));
    QSvgRenderer renderer(iconSvg(icon, color));
    const QPixmap pm = paintedPixmap(QSize(px, px), devicePixelRatio, [&](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, px, px));
    });
    // The cost is in KiB at 4 bytes a pixel: 28 by 28 pixels cost 3, while 14 by 14 would come to
    // 0 and is raised to 1, so that small icons count towards the limit too. The cache takes
    // ownership and deletes an object costlier than the whole limit at once, so pm is what gets
    // returned.
    drawn.insert(key, new QPixmap(pm), qMax<qsizetype>(1, qsizetype(px) * px * 4 / 1024));
    return pm;
}

QPixmap paintedPixmap(QSize px, qreal devicePixelRatio, const std::function<void(QPainter&)>& paint)
{
    // An image without any area would be null and could not be painted on, hence the minimum of 1
    // by 1.
    QImage canvas(px.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, which would show wherever the painting leaves gaps.
    canvas.fill(Qt::transparent);
    {
        // The block ends the painter before the image is copied, so that all drawing is finished
        // by then.
        QPainter painter(&canvas);
        paint(painter);
    }
    // A copy holds the pixels without the engine; the scratch image takes that with it.
    QPixmap out = QPixmap::fromImage(canvas.copy());
    // Set only after the painting, so the paint function works in device pixels: a canvas of 28 at
    // ratio 2 is drawn as 28 and shown as 14.
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

QIcon iconOf(Icon icon, const QColor& color, int size)
{
    QIcon result;
    // A size of 18 gives pictures of 18 and 36 pixels, from which QIcon picks according to the
    // screen's ratio.
    result.addPixmap(iconPixmap(icon, color, size, 1.0));
    result.addPixmap(iconPixmap(icon, color, size, 2.0));
    return result;
}

} // namespace halvex
