/*
 * Keeps the application alive behind a tray icon and brings it to an orderly end. init() sets
 * _preventClose, after which onWindowClose refuses to close and puts the window away instead; tray
 * clicks and menu keys bring it back. quit() is the way out: it runs the work set beforehand, if
 * there is some, and then _quit(), which lifts the refusal, removes the icon and destroys the
 * window. The window and tray pointers may be null, and each use checks for that.
 */
#include "services/tray_service.h"

#include "services/config.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <memory>

namespace halvex {

TrayService& TrayService::instance()
{
    // Allocated and not deleted, so no destructor runs during static destruction, when the Qt
    // application object may already be gone.
    static TrayService* service = new TrayService();
    return *service;
}

const QList<TrayMenuItem>& TrayService::menu()
{
    static const QList<TrayMenuItem> items{
        {QStringLiteral("open"), QStringLiteral("Open Halvex User")},
        {QStringLiteral("settings"), QStringLiteral("Settings")},
        {QString(), QString()},
        {QStringLiteral("exit"), QStringLiteral("Exit")},
    };
    return items;
}

void TrayService::resetForTests()
{
    _window = nullptr;
    _tray = nullptr;
    _preventClose = false;
    _trayUp = false;
    _quitting = false;
    _beforeQuit = {};
    _openSettings = {};
}

QCoro::Task<void> TrayService::init()
{
    // Set before the tray is tried and kept if that fails: closing is then still refused, but
    // onWindowClose minimises.
    _preventClose = true;
    _setupTray();
    Q_EMIT changed();
    co_return;
}

void TrayService::_setupTray()
{
    if (!_tray) {
        qDebug().noquote() << "[Tray] no tray icon on this system";
        return;
    }
    const QString error = _tray->setUp(AppConfig::assetPath(kIconAsset), kTooltip, menu());
    _trayUp = error.isEmpty();
    if (!_trayUp)
        qDebug().noquote() << "[Tray] tray set-up failed, running without an icon:" << error;
}

QCoro::Task<void> TrayService::showWindow()
{
    if (_window)
        _window->showAndFocus();
    co_return;
}

bool TrayService::onWindowClose()
{
    if (!_preventClose)
        return true;
    if (_window) {
        // Hidden only where the tray icon can bring the window back; without one the
        // window would be out of reach (and nothing could end the process).
        if (_trayUp)
            _window->hide();
        else
            _window->minimize();
    }
    return false;
}

void TrayService::onTrayEvent(TrayEvent event)
{
    switch (event) {
    case TrayEvent::LeftClick:
    case TrayEvent::MessageClicked:
        QCoro::connect(showWindow(), this, [] {});
        break;
    case TrayEvent::RightClick:
        if (_tray && _trayUp)
            _tray->popUpMenu();
        break;
    case TrayEvent::Other:
        break;
    }
}

void TrayService::quit()
{
    // A second "Exit" during the wait must not start the work again.
    if (_quitting)
        return;
    _quitting = true;
    if (!_beforeQuit) {
        _quit();
        return;
    }
    QCoro::connect(_quitAfterWork(), this, [] {});
}

QCoro::Task<void> TrayService::_quitAfterWork()
{
    QPointer<TrayService> self(this);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(3000);
    // Shared, because work that overruns the deadline may finish after this coroutine's frame is
    // gone and still sets the flag.
    auto done = std::make_shared<bool>(false);
    auto work = _beforeQuit();
    QCoro::connect(std::move(work), this, [done] { *done = true; });
    // Looks every 20 ms and goes on as soon as the work is done or the 3 seconds are over,
    // whichever comes first.
    while (!*done && deadline.isActive())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (self)
        _quit();
}

void TrayService::onMenuItem(const QString& key)
{
    if (key == QLatin1String("open"))
        QCoro::connect(showWindow(), this, [] {});
    else if (key == QLatin1String("settings")) {
        if (_window)
            _window->showAndFocus();
        if (_openSettings)
            _openSettings();
    } else if (key == QLatin1String("exit"))
        quit();
}

void TrayService::_quit()
{
    // Must come before destroy(), or a close event raised by it would be refused by onWindowClose.
    _preventClose = false;
    if (_tray) {
        const QString error = _tray->remove();
        if (!error.isEmpty())
            qDebug().noquote() << "[Tray] removing the tray icon failed:" << error;
    }
    _trayUp = false;
    Q_EMIT changed();
    if (_window)
        _window->destroy();
}

} // namespace halvex
