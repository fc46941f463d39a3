#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <functional>

class QPainter;

namespace halvex {

// The application's line icons, drawn on a 24 by 24 grid and tinted at use.
enum class Icon {
    Minus,
    Close,
    Shield,
    Overview,
    Certificate,
    Hosts,
    Activity,
    Person,
    Guide,
    Info,
    SignOut,
    ChevronDown,
    ChevronRight,
    ArrowLeft,
    ArrowRight,
    Copy,
    Success,
    Failure,
    ErrorOutline,
    SuccessOutline,
    Token,
    Signature,
    Mail,
    Lock,
    Eye,
    EyeOff,
    Code,
    Clock,
    Warning,
    Document,
    Globe,
    App,
    Hash,
    Blocked,
    Plus,
    Trash,
    Settings,
};

// The icon at `size` logical pixels in `color`, sharp at the device pixel ratio.
QPixmap iconPixmap(Icon icon, const QColor& color, int size, qreal devicePixelRatio = 0);
QIcon iconOf(Icon icon, const QColor& color, int size = 24);
// The icon's SVG text in `color`; for tests and asset tools.
QByteArray iconSvg(Icon icon, const QColor& color);

// A transparent picture of `px` device pixels at `devicePixelRatio`, drawn by `paint`.
// For pictures that are kept: drawn on a scratch image, so the picture holds its pixels
// only and not the paint engine that drew them (an image keeps that, with several KiB of
// buffers, for as long as it lives).
QPixmap paintedPixmap(QSize px, qreal devicePixelRatio, const std::function<void(QPainter&)>& paint);

} // namespace halvex
