// The application's own start-up, as main() runs it, watched for the first painted frame
// of the sign-in screen ("frame") or kept running signed in for a while ("rss SECONDS":
// a session is put in place first, so the start-up restores it and shows the home shell).

#include "bench_common.h"

#include "features/shell/halvex_user_app.h"
#include "features/shell/shell_hooks.h"
#include "features/shell/start_up.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/single_instance.h"

#include <QApplication>
#include <QLocale>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex User"));
    QApplication::setOrganizationName(QStringLiteral("Halvex"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QCoro::waitFor(halvex::_ensureSingleInstance());

    const int rssSeconds = bench::rssSecondsFrom(argc, argv);
    // The secret store stays in this process: nothing reaches the keyring.
    halvex::platform::SecretStore::instance().useMemoryOnly();
    if (rssSeconds > 0) {
        auto& prefs = halvex::platform::Preferences::instance();
        prefs.setInteger(QStringLiteral("auth_userId"), 7);
        prefs.setString(QStringLiteral("auth_name"), QStringLiteral("Bench User"));
        prefs.setString(QStringLiteral("auth_email"), QStringLiteral("bench@example.com"));
        QCoro::waitFor(halvex::platform::SecretStore::instance().write(QStringLiteral("auth_token"),
                                                                        QStringLiteral("bench-session")));
    }

    bench::FrameWatch watch(rssSeconds);
    halvex::installFeatureHooks();
    halvex::Application application(false);
    QObject::connect(&application, &halvex::Application::started, &application,
                     [&] {
                         const bool home = application.root()->screen() == halvex::HalvexUserApp::Screen::Home;
                         std::printf("screen %s\n", home ? "home" : "sign-in");
                         watch.watch(application.root()->currentScreen());
                     });
    QCoro::connect(application.start(), &application, [] {});
    return QApplication::exec();
}
