#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace halvex {

// One copy of the application per user. The running copy holds a lock file and a local
// socket in the user's own runtime folder (on Windows a named pipe of the user's own);
// other users and other programs cannot take either. A second start by the same user
// asks the running copy to show its window over that socket, writes
// "[main] already running — exiting duplicate instance" to the debug log and ends the
// process with exit code 0.
QCoro::Task<void> _ensureSingleInstance();

// The guard itself, for tests and the benchmark: true when this process is now the
// running copy under `name` ("" for the application's usual name). When another copy
// holds it, the request to show its window has been sent and false comes back.
bool _holdSingleInstance(const QString& name = {});

// The application's usual name: "halvex-user", with HALVEX_INSTANCE_PORT appended when
// that is set (tests that start several copies side by side give each its own).
QString singleInstanceName();

// Called in the running copy whenever a second start asks for the window. Requests that
// come before a handler is set are kept and delivered when it is set.
void setShowWindowRequestHandler(std::function<void()> handler);

} // namespace halvex
