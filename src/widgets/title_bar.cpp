/*
 * Draws a window's own title bar and turns input on it into window actions. HalvexTitleBar lays
 * out a stretching drag area and two WinButtons; presses on the drag area arrive through
 * eventFilter, which hands the move to the window system, while the buttons' clicks minimise or
 * close whatever window() returns. WinButton paints itself from its hover, pressed and focus
 * state.
 */
#include "widgets/title_bar.h"

#include "services/config.h"
#include "theme.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace halvex {

namespace {
// Alpha comes first in these values: kMinHover, at 0x22, is 34 of 255, a light veil of about 13%,
// while the 0xFF colours are opaque.
constexpr QRgb kBarFill = 0xFF02060F;
constexpr QRgb kTitle = 0xFFCBD8EA;
constexpr QRgb kBadgeText = 0xFF8FC0F2;
constexpr QRgb kBadgeFill = 0x223B82F6;
constexpr QRgb kBadgeBorder = 0x334F9BFF;
constexpr QRgb kButtonIcon = 0xFFB6C6DC;
constexpr QRgb kMinHover = 0x22FFFFFF;
constexpr QRgb kCloseHover = 0xFFE11D48;
constexpr QRgb kMarkFallback = 0xFF3B82F6;
} // namespace

WinButton::WinButton(Icon icon, bool isClose, QWidget* parent)
    : QAbstractButton(parent)
    , _icon(icon)
    , _isClose(isClose)
{
    setFixedSize(46, 40);
    setCursor(Qt::PointingHandCursor);
    // Reachable with Tab, so the keyboard alone can minimise and close the window.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void WinButton::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void WinButton::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void WinButton::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the button as Space does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // animateClick holds the button down for a moment before clicking, so paintEvent shows the
        // pressed fill for a key press too.
        animateClick();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void WinButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // isDown covers presses made without the pointer, such as Space.
    if (_hovered || isDown())
        p.fillRect(rect(), argb(_isClose ? kCloseHover : kMinHover));
    if (hasFocus()) {
        // The keyboard's ring: inside the button's own square.
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(argb(colors::kPrimary), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 4, 4);
    }
    const QColor iconColor = (_hovered && _isClose) ? QColor(Qt::white) : argb(kButtonIcon);
    const QPixmap pm = iconPixmap(_icon, iconColor, 15, devicePixelRatioF());
    // Centres the 15 icon in the 46 by 40 button: the offsets are 15.5 and 12.5.
    p.drawPixmap(QPointF((width() - 15) / 2.0, (height() - 15) / 2.0), pm);
}

HalvexTitleBar::HalvexTitleBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("halvexTitleBar"));
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    _drag = new QWidget(this);
    _drag->setObjectName(QStringLiteral("titleBarDragArea"));
    // The drag area is a plain QWidget, so its mouse events are caught by the bar's own
    // eventFilter rather than in a subclass.
    _drag->installEventFilter(this);
    auto* left = new QHBoxLayout(_drag);
    left->setContentsMargins(12, 0, 8, 0);
    left->setSpacing(8);

    auto* mark = new QLabel(_drag);
    mark->setObjectName(QStringLiteral("titleBarMark"));
    mark->setFixedSize(17, 17);
    QPixmap markImage(AppConfig::assetPath(QStringLiteral("img/halvex_mark.png")));
    // The pixmap is null when the image file cannot be loaded; the shield icon then takes its
    // place.
    if (markImage.isNull())
        markImage = iconPixmap(Icon::Shield, argb(kMarkFallback), 17, devicePixelRatioF());
    else
        markImage = markImage.scaled(QSize(17, 17) * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Scaled to device pixels above, the image needs its ratio set to be shown at 17: at a ratio
    // of 2 a square mark holds 34 pixels a side.
    markImage.setDevicePixelRatio(devicePixelRatioF());
    mark->setPixmap(markImage);
    // The mark, title and badge let the mouse through, so a press on them goes straight to _drag
    // and its filter.
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    left->addWidget(mark, 0, Qt::AlignVCenter);

    auto* title = new QLabel(QStringLiteral("Halvex User"), _drag);
    title->setObjectName(QStringLiteral("titleBarTitle"));
    title->setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(kTitle)));
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    left->addWidget(title, 0, Qt::AlignVCenter);

    auto* badge = new QLabel(QStringLiteral("v1.0.2"), _drag);
    badge->setObjectName(QStringLiteral("titleBarVersion"));
    badge->setFont(HalvexTheme::fontAt(10, QFont::DemiBold));
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                                        " padding: 1px 6px;")
                             .arg(css(kBadgeText), css(kBadgeFill), css(kBadgeBorder)));
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    left->addWidget(badge, 0, Qt::AlignVCenter);
    left->addStretch(1);
    // The stretch gives the drag area the width that the two fixed buttons leave.
    row->addWidget(_drag, 1);

    _min = new WinButton(Icon::Minus, false, this);
    _min->setObjectName(QStringLiteral("titleBarMinimize"));
    _min->setToolTip(QStringLiteral("Minimize"));
    _min->setAccessibleName(QStringLiteral("Minimise"));
    // window() is looked up at the click, so the button acts on the top-level window the bar sits
    // in by then.
    connect(_min, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    row->addWidget(_min);

    _close = new WinButton(Icon::Close, true, this);
    _close->setObjectName(QStringLiteral("titleBarClose"));
    _close->setToolTip(QStringLiteral("Close"));
    _close->setAccessibleName(QStringLiteral("Close"));
    // A close request, not a quit: the window's close event decides (it hides to the tray).
    connect(_close, &QAbstractButton::clicked, this, [this] { window()->close(); });
    row->addWidget(_close);
}

void HalvexTitleBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), argb(kBarFill));
}

// Returning true consumes the event; the rest, including presses of other mouse buttons, go on to
// the base class.
bool HalvexTitleBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _drag) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                // The window system moves the window, so snapping and multi-screen
                // behave as with a native title bar.
                if (QWindow* handle = window()->windowHandle())
                    handle->startSystemMove();
                // The press is consumed even when windowHandle() is null, as it is before the
                // native window exists.
                return true;
            }
            break;
        }
        case QEvent::MouseButtonDblClick:
            // The window is not maximisable: a double-click does nothing.
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace halvex
