#pragma once

#include <qcoro/qcorotask.h>

namespace halvex {

// The port whose listening socket on 127.0.0.1 marks a running copy of the application.
inline constexpr quint16 kSingleInstancePort = 19878;

// Binds a listening socket on 127.0.0.1:kSingleInstancePort and keeps it for the life of
// the process; nothing is ever accepted on it. Returns when the port was taken. When
// the bind fails (normally because a copy is already running) it writes
// "[main] already running — exiting duplicate instance" to the debug log and ends the
// process with exit code 0; the running copy is not told.
QCoro::Task<void> _ensureSingleInstance();

// The bind itself, for tests: true when this process now holds the port.
bool _holdSingleInstancePort(quint16 port = kSingleInstancePort);

} // namespace halvex
