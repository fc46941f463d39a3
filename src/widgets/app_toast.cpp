#include "widgets/app_toast.h"

#include "theme.h"
#include "widgets/accessible_roles.h"
#include "widgets/icons.h"
#include "widgets/on_screen.h"

#include <QEasingCurve>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace halvex {

namespace {

constexpr QRgb kErrorFill = 0xFFF43F5E;
constexpr QRgb kErrorText = colors::kOnErrorToast;
constexpr QRgb kSuccessFill = 0xFF0B1E36;
constexpr int kMaxWidth = 460;
constexpr int kSideMargin = 24;
constexpr int kBottomGap = 28;
constexpr int kRise = 12;
constexpr int kRadius = 10;
constexpr int kPadX = 16;
constexpr int kPadY = 12;
constexpr int kIcon = 18;
constexpr int kIconGap = 10;
constexpr int kShadow = 10; // room around the box for its shadow
constexpr double kFontPx = 13;
constexpr double kLineHeight = 1.35;

ToastTimings g_timings;
QPointer<AppToast> g_toast;
QPointer<QTimer> g_timer;

const char* kOverlayProperty = "halvexOverlayHost";
const char* kKeepClearProperty = "halvexToastKeepClear";
constexpr int kKeepClearGap = 16;

QFont toastFont()
{
    return HalvexTheme::fontAt(kFontPx);
}

// The message laid out in lines of at most `width`; returns the text height.
qreal layoutLines(QTextLayout& layout, qreal width)
{
    const qreal lineHeight = kFontPx * kLineHeight;
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        y += lineHeight;
    }
    layout.endLayout();
    return y;
}

bool seen(const QWidget* window)
{
    return window->isVisible() && !window->isMinimized();
}

// Starts `timer` once `window` is on screen; goes with the timer.
class StartWhenSeen : public QObject {
public:
    StartWhenSeen(QWidget* window, QTimer* timer)
        : QObject(timer)
        , _window(window)
        , _timer(timer)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == _window && (event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange)) {
            // After the event: the window's state is settled by then.
            QTimer::singleShot(0, this, [this] {
                if (!_window || !seen(_window) || _timer->isActive())
                    return;
                _timer->start();
                _window->removeEventFilter(this);
                deleteLater();
            });
        }
        return false;
    }

private:
    QPointer<QWidget> _window;
    QTimer* _timer;
};

void show(QWidget* context, const QString& message, bool error)
{
    const QString text = message.trimmed();
    if (text.isEmpty())
        return;
    QWidget* overlay = overlayFor(context);
    if (!overlay)
        return;
    dismissToast();
    g_toast = new AppToast(overlay, text, error);
    g_toast->show();
    g_toast->raise();
    auto* timer = new QTimer(g_toast);
    timer->setSingleShot(true);
    timer->setInterval(error ? g_timings.error : g_timings.success);
    QObject::connect(timer, &QTimer::timeout, g_toast.data(), [] { dismissToast(); });
    g_timer = timer;
    // A toast is for reading: on a hidden or minimised window its time starts when the
    // window is next seen.
    if (seen(overlay->window()))
        timer->start();
    else
        new StartWhenSeen(overlay->window(), timer);
}

} // namespace

void setToastTimings(const ToastTimings& timings)
{
    g_timings = timings;
}

const ToastTimings& toastTimings()
{
    return g_timings;
}

void markOverlayHost(QWidget* widget)
{
    widget->setProperty(kOverlayProperty, true);
}

void setToastKeepClear(QWidget* overlayHost, QWidget* keepClear)
{
    markOverlayHost(overlayHost);
    // By name, found again at each placement: the pointer could outlive the widget.
    if (keepClear->objectName().isEmpty())
        keepClear->setObjectName(QStringLiteral("toastKeepClear"));
    overlayHost->setProperty(kKeepClearProperty, keepClear->objectName());
}

QWidget* overlayFor(QWidget* context)
{
    for (QWidget* w = context; w; w = w->parentWidget()) {
        if (w->property(kOverlayProperty).toBool())
            return w;
        if (w->isWindow())
            return w;
    }
    return nullptr;
}

void showErrorToast(QWidget* context, const QString& message)
{
    show(context, message, true);
}

void showSuccessToast(QWidget* context, const QString& message)
{
    show(context, message, false);
}

AppToast* currentToast()
{
    return g_toast.data();
}

void dismissToast()
{
    if (g_timer) {
        g_timer->stop();
        g_timer = nullptr;
    }
    if (g_toast) {
        // The entry may already be on its way out with its overlay; deleteLater copes.
        g_toast->hide();
        g_toast->deleteLater();
    }
    g_toast = nullptr;
}

AppToast::AppToast(QWidget* overlay, const QString& message, bool error)
    : QWidget(overlay)
    , _message(message)
    , _error(error)
{
    setObjectName(error ? QStringLiteral("errorToast") : QStringLiteral("successToast"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    // Drawn, not a label: on the accessibility bus it is a notification with its message.
    markAsNotice(this, message);
    overlay->installEventFilter(this);

    _entrance = new QVariantAnimation(this);
    _entrance->setStartValue(0.0);
    _entrance->setEndValue(1.0);
    _entrance->setDuration(int(g_timings.entrance.count()));
    // The standard ease-out curve: fast start, gentle landing.
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    _entrance->setEasingCurve(easeOut);
    connect(_entrance, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _t = v.toReal();
        _place();
        update();
    });
    // Comes in only while it can be seen: shown in a window hidden to the tray, it waits.
    animateOnScreen(this, _entrance, AnimationRun::Once);
    _place();
    _entrance->start();
}

QSize AppToast::_boxSize(int maxWidth) const
{
    const QWidget* overlay = parentWidget();
    const int boxWidth = qMax(120, std::min({kMaxWidth, overlay->width() - 2 * kSideMargin, maxWidth}));
    const qreal textWidth = boxWidth - 2 * kPadX - kIcon - kIconGap;
    QTextLayout layout(_laidOut(), toastFont());
    const qreal textHeight = layoutLines(layout, textWidth);
    // A one-line message keeps its box as narrow as the text.
    int width = boxWidth;
    if (layout.lineCount() == 1)
        width = qMin(boxWidth, int(std::ceil(layout.lineAt(0).naturalTextWidth())) + 2 * kPadX + kIcon + kIconGap);
    const int height = int(std::ceil(qMax<qreal>(textHeight, kIcon))) + 2 * kPadY;
    return {width, height};
}

QRect AppToast::placement() const
{
    const QWidget* overlay = parentWidget();
    QSize box = _boxSize(kMaxWidth);
    const int width = overlay->width(), height = overlay->height();
    QRect at((width - box.width()) / 2, height - kBottomGap - box.height(), box.width(), box.height());

    // The overlay may name a part (a form) the toast must leave in sight.
    const QString keepName = overlay->property(kKeepClearProperty).toString();
    const QWidget* keep = keepName.isEmpty() ? nullptr : overlay->findChild<QWidget*>(keepName);
    if (!keep || !keep->isVisible())
        return at;
    const QRect clear(keep->mapTo(overlay, QPoint(0, 0)), keep->size());
    if (!at.intersects(clear.adjusted(-kKeepClearGap, -kKeepClearGap, kKeepClearGap, kKeepClearGap)))
        return at;
    // Under it, when the space there holds the toast.
    const int below = clear.bottom() + 1 + kKeepClearGap;
    if (below + box.height() <= height - kKeepClearGap) {
        at.moveTop(qMax(below, height - kBottomGap - box.height()));
        return at;
    }
    // No room under it: the usual place at the bottom centre, at its usual width. (Beside
    // the form a toast would be a narrow column of wrapped lines.)
    return at;
}

QString AppToast::_laidOut() const
{
    // QTextLayout breaks lines at a line separator, not at "\n".
    QString text = _message;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

void AppToast::_place()
{
    const QRect box = placement();
    const int rise = qRound(kRise * (1.0 - _t));
    setGeometry(box.x() - kShadow, box.y() - kShadow + rise, box.width() + 2 * kShadow, box.height() + 2 * kShadow);
}

bool AppToast::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place();
    return QWidget::eventFilter(watched, event);
}

void AppToast::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (g_toast == this)
        dismissToast();
    else
        deleteLater();
}

void AppToast::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_t);
    const QRectF box = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);

    // A soft shadow: a few widening, fading outlines under the box.
    for (int i = kShadow; i > 0; i -= 2) {
        QPainterPath shade;
        shade.addRoundedRect(box.adjusted(-i / 2.0, -i / 2.0 + 3, i / 2.0, i / 2.0 + 3), kRadius + i / 2.0,
                             kRadius + i / 2.0);
        p.fillPath(shade, QColor(0, 0, 0, 10));
    }
    QPainterPath path;
    path.addRoundedRect(box, kRadius, kRadius);
    p.fillPath(path, argb(_error ? kErrorFill : kSuccessFill));

    const QColor ink = _error ? argb(kErrorText) : QColor(Qt::white);
    const QPixmap icon = iconPixmap(_error ? Icon::ErrorOutline : Icon::SuccessOutline, ink, kIcon, devicePixelRatioF());
    const qreal textWidth = box.width() - 2 * kPadX - kIcon - kIconGap;
    QTextLayout layout(_laidOut(), toastFont());
    const qreal textHeight = layoutLines(layout, textWidth);
    const qreal top = box.top() + (box.height() - qMax<qreal>(textHeight, kIcon)) / 2;
    const qreal firstLine = kFontPx * kLineHeight;
    p.drawPixmap(QPointF(box.left() + kPadX, top + qMax<qreal>(0, (firstLine - kIcon) / 2)), icon);
    p.setPen(ink);
    layout.draw(&p, QPointF(box.left() + kPadX + kIcon + kIconGap, top));
}

} // namespace halvex
