#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace halvex {

// What the tray needs from the main window. The UI layer fills it in; the core never
// sees a widget.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    // Shows the window (restoring it when minimised) and gives it the focus.
    virtual void showAndFocus() = 0;
    virtual void hide() = 0;
    // Minimises the window to the task bar; where there is no tray to bring a hidden
    // window back, closing minimises instead of hiding.
    virtual void minimize() { hide(); }
    // Closes and destroys the window; the process ends with it.
    virtual void destroy() = 0;
};

// One line of the tray's context menu; an empty key is a separator.
struct TrayMenuItem {
    QString key;
    QString label;
    bool isSeparator() const { return key.isEmpty(); }
};

// The notification-area icon as the window system offers it. Implemented in the UI
// layer (a system tray icon with its menu); each call may fail, and the caller decides
// what a failure means.
class TrayControl {
public:
    virtual ~TrayControl() = default;
    // Puts the icon up with its tooltip and context menu. Returns an error text, empty
    // on success.
    virtual QString setUp(const QString& iconPath, const QString& tooltip, const QList<TrayMenuItem>& menu) = 0;
    virtual void popUpMenu() = 0;
    // Takes the icon down. Returns an error text, empty on success.
    virtual QString remove() = 0;
    // Whether the icon is up and can show a balloon message.
    virtual bool canShowMessages() const = 0;
    // Shows a balloon message from the icon; a click on it arrives as
    // TrayService::onTrayEvent(MessageClicked).
    virtual void showMessage(const QString& title, const QString& body) = 0;
};

// Close-to-tray: closing the window only hides it, the tray icon brings it back, and
// only the tray menu's "Exit" ends the process.
class TrayService : public QObject {
    Q_OBJECT
public:
    enum class TrayEvent { LeftClick, RightClick, MessageClicked, Other };

    static TrayService& instance();

    static inline const QString kTooltip = QStringLiteral("Halvex User is running");
    static inline const QString kIconAsset = QStringLiteral("img/tray_icon.ico");
    static const QList<TrayMenuItem>& menu();

    // The window and the tray icon, attached by the UI before init(). Not owned.
    void attachWindow(WindowControl* window) { _window = window; }
    void attachTray(TrayControl* tray) { _tray = tray; }
    // Forgets both and goes back to the state at start; for tests.
    void resetForTests();

    // Prevents closing and puts the tray up. A tray that cannot be set up is ignored:
    // the application then runs without an icon.
    QCoro::Task<void> init();
    // Shows the main window and gives it the focus (tray click, notification click).
    QCoro::Task<void> showWindow();

    // The window's close event: returns true when the window may close. While closing is
    // prevented the window is hidden instead and the process goes on.
    bool onWindowClose();
    void onTrayEvent(TrayEvent event);
    void onMenuItem(const QString& key);
    // Ends the application as the tray's "Exit" does (also on a termination signal):
    // first the work set with setBeforeQuit (closing the channel), at most 3 seconds,
    // then the window and the process.
    void quit();
    void setBeforeQuit(std::function<QCoro::Task<void>()> beforeQuit) { _beforeQuit = std::move(beforeQuit); }
    // What the tray menu's "Settings" does after showing the window (the UI opens its
    // settings page).
    void setOpenSettings(std::function<void()> openSettings) { _openSettings = std::move(openSettings); }

    bool closePrevented() const { return _preventClose; }
    bool trayUp() const { return _trayUp; }
    TrayControl* tray() const { return _tray; }

    // Ends the application: closing is allowed again, the icon is taken down (failures
    // ignored) and the window destroyed.
    void _quit();

Q_SIGNALS:
    void changed();

private:
    TrayService() = default;
    void _setupTray();

    WindowControl* _window = nullptr;
    TrayControl* _tray = nullptr;
    QCoro::Task<void> _quitAfterWork();
    std::function<QCoro::Task<void>()> _beforeQuit;
    std::function<void()> _openSettings;
    bool _quitting = false;
    bool _preventClose = false;
    bool _trayUp = false;
};

} // namespace halvex
