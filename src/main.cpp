// Halvex User: start-up sequence.

#include "features/shell/halvex_user_app.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/profile_state.h"
#include "services/single_instance.h"

#include <QApplication>
#include <QDebug>
#include <QMainWindow>
#include <QScreen>

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<void> startUp(QMainWindow* window)
{
    using namespace halvex;
    qDebug().noquote() << "Halvex User v1.0.2 (build 16) starting";
    co_await AppConfig::instance().load();
    ProfileState::instance().load();
    co_await AuthSession::instance().load();
    const auto& session = AuthSession::instance();
    if (session.token() && session.userId()) {
        co_await ProfileState::instance().adoptAccount(*session.userId(), session.name(),
                                                       session.email(), session.avatar());
    }
    window->setCentralWidget(new HalvexUserApp(window));
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex User"));
    QApplication::setOrganizationName(QStringLiteral("Halvex"));

    // A second copy ends here with exit code 0.
    QCoro::waitFor(halvex::_ensureSingleInstance());

    const bool hidden = QApplication::arguments().contains(QStringLiteral("--hidden"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Halvex User"));
    window.setMinimumSize(880, 600);
    window.resize(1040, 680);
    if (const QScreen* screen = window.screen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    if (!hidden) {
        window.show();
        window.activateWindow();
    }

    auto task = startUp(&window);
    return QApplication::exec();
}
