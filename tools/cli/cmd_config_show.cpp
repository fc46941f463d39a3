// halvex-cli config show: the configuration the application would use.

#include "cli.h"
#include "services/config.h"
#include "services/halvex_paths.h"

#include <QCommandLineParser>

#include <qcoro/qcorotask.h>

namespace {

// Only reads and prints: no sign-in and no token are involved, and it returns 0 once the options
// have parsed.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Prints the back-end addresses and version read from assets/config.json "
        "(or $HALVEX_ASSETS), and the machine-wide data directory."));
    parser.addHelpOption();
    parser.process(QStringList{QStringLiteral("halvex-cli config show")} + args);

    auto& config = halvex::AppConfig::instance();
    // load() is a coroutine; waitFor() runs the event loop until it is done. The fields printed
    // below must not be read before that, or they would not reflect the configuration file.
    QCoro::waitFor(config.load());
    auto& o = halvex::cli::out();
    o << "server_url   " << config.serverUrl << '\n'
      << "ws_url       " << config.wsUrl << '\n'
      << "app_version  " << config.appVersion << '\n'
      << "assets       " << halvex::AppConfig::assetsDir() << '\n'
      << "data_dir     " << halvex::HalvexPaths::dataDir() << '\n'
      << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("config"), QStringLiteral("show"),
                    QStringLiteral("Show the configuration and the data directory"), run});
