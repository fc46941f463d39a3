#include "features/shell/halvex_window.h"

#include "features/shell/halvex_user_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

namespace halvex {

HalvexWindow::HalvexWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("halvexWindow"));
    setWindowTitle(QStringLiteral("Halvex User"));
    fitToScreen(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

QRect HalvexWindow::placement(const QRect& available, const QRect& current, bool centre)
{
    // Never larger than the screen's free area, and never smaller than it needs to be.
    const QSize minimum = kMinimumSize.boundedTo(available.size());
    QSize size = centre ? kSize : current.size();
    size = size.boundedTo(available.size()).expandedTo(minimum);
    QPoint topLeft = centre ? QPoint(available.x() + (available.width() - size.width()) / 2,
                                     available.y() + (available.height() - size.height()) / 2)
                            : current.topLeft();
    // The whole window, its title bar above all, stays on the screen.
    topLeft.setX(qBound(available.left(), topLeft.x(), available.right() + 1 - size.width()));
    topLeft.setY(qBound(available.top(), topLeft.y(), available.bottom() + 1 - size.height()));
    return QRect(topLeft, size);
}

void HalvexWindow::fitToScreen(bool centre)
{
    const QScreen* s = screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    if (!s) {
        setMinimumSize(kMinimumSize);
        resize(kSize);
        return;
    }
    const QRect available = s->availableGeometry();
    const QRect place = placement(available, geometry(), centre);
    setMinimumSize(kMinimumSize.boundedTo(available.size()));
    resize(place.size());
    move(place.topLeft());
}

void HalvexWindow::setRoot(HalvexUserApp* root)
{
    _root = root;
    layout()->addWidget(root);
}

void HalvexWindow::showAndFocus()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    if (!isVisible())
        fitToScreen(false);
    show();
    if (QWindow* handle = windowHandle(); handle && !_followsScreen) {
        // Moved to another screen (or the screen changed): fit that one.
        _followsScreen = true;
        connect(handle, &QWindow::screenChanged, this, [this] { fitToScreen(false); });
    }
    raise();
    activateWindow();
}

void HalvexWindow::hide()
{
    QWidget::hide();
}

void HalvexWindow::minimize()
{
    showMinimized();
}

void HalvexWindow::destroy()
{
    // TrayService allows the close before calling this, so the close event accepts.
    close();
    deleteLater();
    QCoreApplication::quit();
}

void HalvexWindow::closeEvent(QCloseEvent* event)
{
    if (TrayService::instance().onWindowClose())
        event->accept();
    else
        event->ignore();
}

void HalvexWindow::changeEvent(QEvent* event)
{
    // Not maximisable: a maximise from the window system is undone.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
        setWindowState(windowState() & ~Qt::WindowMaximized);
    QWidget::changeEvent(event);
    // Back from minimised: some window systems hand back the surface without asking for
    // a paint, which left the window black; paint the whole window once it is mapped.
    if (event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        if ((change->oldState() & Qt::WindowMinimized) && !(windowState() & Qt::WindowMinimized))
            QTimer::singleShot(0, this, [this] { update(); });
    }
}

} // namespace halvex
