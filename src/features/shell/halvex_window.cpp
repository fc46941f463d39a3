#include "features/shell/halvex_window.h"

#include "features/shell/halvex_user_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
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
    setMinimumSize(kMinimumSize);
    resize(kSize);
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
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
    show();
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
