// Halvex User: the process entry point.

#include "features/shell/shell_hooks.h"
#include "features/shell/start_up.h"
#include "platform/autostart.h"
#include "platform/process_privacy.h"
#include "services/config.h"
#include "services/log_file.h"
#include "services/single_instance.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QLocale>

#include <qcoro/qcorotask.h>

int main(int argc, char* argv[])
{
    // Before anything secret is in memory.
    halvex::platform::keepMemoryPrivate();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex User"));
    QApplication::setApplicationDisplayName(QStringLiteral("Halvex User"));
    QApplication::setOrganizationName(QStringLiteral("Halvex"));
    // Ties the windows to the installed halvex-user.desktop (Wayland app id, and the
    // desktop-file hint on X11), so the dock shows the entry's name and icon.
    QApplication::setDesktopFileName(QStringLiteral("halvex-user"));
    // The taskbar's and window switcher's icon: the installed theme icon, else the mark
    // from the assets (a build tree).
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("halvex-user"), QIcon(halvex::AppConfig::assetPath(QStringLiteral("img/halvex_mark.png")))));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Every log line also goes to the rotating log file in the user's data folder.
    halvex::LogFile::install();

    // A second copy ends here with exit code 0.
    QCoro::waitFor(halvex::_ensureSingleInstance());

    // Start at login is on for a new install.
    const QString autostartError = halvex::platform::applyAutostartDefault(QApplication::applicationFilePath());
    if (!autostartError.isEmpty())
        qDebug().noquote() << "[Settings]" << autostartError;

    const bool hidden = QApplication::arguments().contains(QStringLiteral("--hidden"));

    halvex::installFeatureHooks();
    halvex::Application application(hidden);
    QCoro::connect(application.start(), &application, [] {});
    return QApplication::exec();
}
