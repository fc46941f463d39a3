#include "features/shell/system_tray.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace halvex {

SystemTray::SystemTray(QObject* parent)
    : QObject(parent)
{
}

SystemTray::~SystemTray()
{
    if (_icon)
        _icon->setContextMenu(nullptr);
    delete _menu;
}

QString SystemTray::setUp(const QString& iconPath, const QString& tooltip, const QList<TrayMenuItem>& menu)
{
    const QIcon icon(iconPath);
    if (icon.isNull() || icon.availableSizes().isEmpty())
        return QStringLiteral("cannot load the tray icon ") + iconPath;

    if (_icon)
        _icon->setContextMenu(nullptr);
    delete _menu;
    _menu = new QMenu();
    _menu->setObjectName(QStringLiteral("trayMenu"));
    for (const TrayMenuItem& item : menu) {
        if (item.isSeparator()) {
            _menu->addSeparator();
            continue;
        }
        QAction* action = _menu->addAction(item.label);
        action->setObjectName(QStringLiteral("tray_") + item.key);
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [key] { TrayService::instance().onMenuItem(key); });
    }

    if (!_icon) {
        _icon = new QSystemTrayIcon(this);
        _icon->setObjectName(QStringLiteral("trayIcon"));
        connect(_icon, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
            using E = TrayService::TrayEvent;
            E event = E::Other;
            if (reason == QSystemTrayIcon::Trigger)
                event = E::LeftClick;
            else if (reason == QSystemTrayIcon::Context)
                event = E::RightClick;
            TrayService::instance().onTrayEvent(event);
        });
        connect(_icon, &QSystemTrayIcon::messageClicked, this,
                [] { TrayService::instance().onTrayEvent(TrayService::TrayEvent::MessageClicked); });
    }
    _icon->setIcon(icon);
    _icon->setToolTip(tooltip);
    // The system pops the context menu up on a right click itself (and exports it to
    // panels that draw their own menus).
    _icon->setContextMenu(_menu);
    _icon->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return QStringLiteral("no system tray on this desktop");
    return {};
}

void SystemTray::popUpMenu()
{
    // Only where the system did not already open the context menu for the click.
    if (_menu && !_menu->isVisible() && !_icon->contextMenu())
        _menu->popup(QCursor::pos());
}

QString SystemTray::remove()
{
    if (!_icon)
        return QStringLiteral("no tray icon");
    _icon->hide();
    return {};
}

bool SystemTray::canShowMessages() const
{
    return _icon && _icon->isVisible() && QSystemTrayIcon::supportsMessages();
}

void SystemTray::showMessage(const QString& title, const QString& body)
{
    if (_icon)
        _icon->showMessage(title, body, QSystemTrayIcon::Information);
}

} // namespace halvex
