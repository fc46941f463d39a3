#pragma once

#include "services/tray_service.h"

#include <QObject>
#include <QPointer>

class QMenu;
class QSystemTrayIcon;

namespace halvex {

// The notification-area icon and its menu through Qt's system tray icon. Its events
// go to TrayService.
class SystemTray : public QObject, public TrayControl {
    Q_OBJECT
public:
    explicit SystemTray(QObject* parent = nullptr);
    ~SystemTray() override;

    QString setUp(const QString& iconPath, const QString& tooltip, const QList<TrayMenuItem>& menu) override;
    void popUpMenu() override;
    QString remove() override;
    bool canShowMessages() const override;
    void showMessage(const QString& title, const QString& body) override;

    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* menu() const { return _menu; }

private:
    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
};

} // namespace halvex
