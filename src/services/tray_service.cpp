#include "services/tray_service.h"

#include "services/config.h"

#include <QDebug>

namespace halvex {

TrayService& TrayService::instance()
{
    static TrayService* service = new TrayService();
    return *service;
}

const QList<TrayMenuItem>& TrayService::menu()
{
    static const QList<TrayMenuItem> items{
        {QStringLiteral("open"), QStringLiteral("Open Halvex User")},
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
}

QCoro::Task<void> TrayService::init()
{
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
    if (_window)
        _window->hide();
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

void TrayService::onMenuItem(const QString& key)
{
    if (key == QLatin1String("open"))
        QCoro::connect(showWindow(), this, [] {});
    else if (key == QLatin1String("exit"))
        _quit();
}

void TrayService::_quit()
{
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
