#include "platform/quit_signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace halvex::platform {

namespace {

QObject* g_owner = nullptr;
std::function<void()>* g_onQuit = nullptr;

// Runs on a thread of the system's: the quit itself is queued onto the event loop.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (g_owner && g_onQuit)
            QMetaObject::invokeMethod(g_owner, [] { (*g_onQuit)(); }, Qt::QueuedConnection);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void watchQuitSignals(QObject* owner, std::function<void()> onQuit)
{
    if (g_owner)
        return;
    g_owner = owner;
    g_onQuit = new std::function<void()>(std::move(onQuit));
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace halvex::platform
