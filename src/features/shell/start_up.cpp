#include "features/shell/start_up.h"

#include "features/shell/halvex_user_app.h"
#include "features/shell/halvex_window.h"
#include "features/shell/shell_hooks.h"
#include "features/shell/system_tray.h"
#include "services/app_notifier.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "services/single_instance.h"
#include "services/tray_service.h"
#include "platform/quit_signals.h"
#include "theme.h"

#include <QApplication>
#include <QDebug>
#include <QTimer>

namespace halvex {

Application::Application(bool hidden, QObject* parent)
    : QObject(parent)
    , _hidden(hidden)
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        HalvexTheme::dark().apply(*app);
        // Hiding the window to the tray must not end the process; only "Exit" does.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // The window is prepared now and shown when ready, beside the rest of the start-up.
    _window = new HalvexWindow();
    _window->setAttribute(Qt::WA_DeleteOnClose, false);
    TrayService::instance().attachWindow(_window);
    QTimer::singleShot(0, this, [this] {
        if (_window && !_hidden)
            _window->showAndFocus();
    });

    _tray = new SystemTray(this);
    TrayService::instance().attachTray(_tray);

    // Exit, and the system's requests to end, close the channel before the process ends.
    TrayService::instance().setBeforeQuit([]() -> QCoro::Task<void> {
        if (auto& port = ShellHooks::instance().signRequests)
            co_await port->stop();
    });
    platform::watchQuitSignals(this, [] { TrayService::instance().quit(); });
    // A second start by the same user asks for the window.
    setShowWindowRequestHandler([] { QCoro::connect(TrayService::instance().showWindow(), &TrayService::instance(), [] {}); });
}

HalvexWindow* Application::window() const
{
    return _window.data();
}

HalvexUserApp* Application::root() const
{
    return _root.data();
}

Application::~Application()
{
    auto& tray = TrayService::instance();
    tray.attachTray(nullptr);
    tray.attachWindow(nullptr);
    tray.setBeforeQuit({});
    setShowWindowRequestHandler({});
    delete _window.data();
}

QCoro::Task<void> Application::start()
{
    QPointer<Application> self(this);
    auto& hooks = ShellHooks::instance();

    qDebug().noquote() << "Halvex User v1.0.2 (build 16) starting";
    qDebug().noquote() << "[main] assets from" << AppConfig::assetsDir();
    co_await AppConfig::instance().load();
    if (hooks.fetchGoogleConfig)
        hooks.fetchGoogleConfig(); // not awaited: the client id arrives with a notification
    co_await TrayService::instance().init();
    co_await AppNotifier::instance().init();
    if (hooks.initE2ee)
        co_await hooks.initE2ee();
    ProfileState::instance().load();
    co_await AuthSession::instance().load();
    const auto& session = AuthSession::instance();
    // Both are needed: a token without a user id is no session to adopt.
    if (session.token() && session.userId()) {
        co_await ProfileState::instance().adoptAccount(*session.userId(), session.name(), session.email(),
                                                       session.avatar());
    }
    if (hooks.startTokenWatcher)
        hooks.startTokenWatcher();

    if (!self || !_window)
        co_return;
    _root = new HalvexUserApp(_window);
    _window->setRoot(_root);
    Q_EMIT started();
}

} // namespace halvex
