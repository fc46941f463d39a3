#pragma once

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

namespace halvex {

class HalvexWindow;
class HalvexUserApp;
class SystemTray;

// The application after the single-instance guard: the frameless main window, the
// services brought up in their fixed order, and the root view.
class Application : public QObject {
    Q_OBJECT
public:
    // Applies the theme and prepares the main window; unless `hidden` it is shown and
    // focused as soon as it is ready (the next turn of the event loop), without waiting
    // for start().
    explicit Application(bool hidden, QObject* parent = nullptr);
    ~Application() override;

    // Configuration, tray and notifications, keys, profile and session, the token
    // watcher, then the root view; each step awaited unless it says otherwise.
    QCoro::Task<void> start();

    HalvexWindow* window() const;
    SystemTray* tray() const { return _tray; }
    HalvexUserApp* root() const;
    bool hidden() const { return _hidden; }

Q_SIGNALS:
    // The root view is in the window.
    void started();

private:
    bool _hidden;
    QPointer<HalvexWindow> _window;
    SystemTray* _tray = nullptr;
    QPointer<HalvexUserApp> _root;
};

} // namespace halvex
