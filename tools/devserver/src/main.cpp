// halvex-devserver: the development back end on loopback.

#include "dev_server.h"
#include "options_parser.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// End 0 is read in the event loop, end 1 is written by the signal handler; both stay -1 until
// quitOnSignals opens the pair.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // A handler may make only async-signal-safe calls, which write() is and
    // QCoreApplication::quit() is not, so it just passes one byte on to the notifier.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the temporary database is removed.
void quitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        app.quit();
    });
    // The handlers go in last, once the sockets and the notifier exist. If socketpair fails they
    // are not installed and the two signals keep their previous action.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvex-devserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.2"));

    devserver::ServerOptions options;
    QString error;
    const auto parsed = devserver::parseOptions(app.arguments(), options, &error);
    if (parsed == devserver::ParseResult::Exit)
        return 0;
    if (parsed == devserver::ParseResult::Error) {
        std::fprintf(stderr, "halvex-devserver: %s\n", qPrintable(error));
        return 2;
    }

    devserver::DevServer server(options);
    if (!server.start(&error)) {
        std::fprintf(stderr, "halvex-devserver: %s\n", qPrintable(error));
        return 1;
    }
    quitOnSignals(app);
    std::printf("%s\n", qPrintable(server.readyLine()));
    // Into a pipe stdout is block-buffered, so without the flush a parent process waiting for this
    // line would not see it.
    std::fflush(stdout);
    return app.exec();
}
