/*
 * Carries a termination signal from its handler to the event loop through a socket pair. The
 * handler writes a byte to one end, a notifier on the other wakes the loop, and the quit callback
 * runs there as ordinary code, once at most. The sockets must exist before the handlers are
 * installed, since a handler has only the global pair to write to.
 */
#include "platform/quit_signals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex::platform {

namespace {

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe the event loop reads.
void onSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

void watchQuitSignals(QObject* owner, std::function<void()> onQuit)
{
    // A second call changes nothing: the first owner and callback stay in place.
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        qDebug().noquote() << "[main] cannot watch termination signals";
        return;
    }
    ::fcntl(g_signalPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier, onQuit = std::move(onQuit)] {
        char byte = 0;
        // Reads until the non-blocking socket is empty, so several signals in quick succession
        // lead to one quit.
        while (::read(g_signalPipe[1], &byte, 1) == 1) {
        }
        static bool quitting = false;
        if (quitting)
            return;
        quitting = true;
        notifier->setEnabled(false);
        qDebug().noquote() << "[main] asked to end by the system — exiting";
        onQuit();
    });

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace halvex::platform
