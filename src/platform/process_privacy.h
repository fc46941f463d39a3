#pragma once

namespace halvex::platform {

// Keeps this process's memory to itself: the session token, the PIN on its way to the
// helper and the keys of open envelopes must not end up in a core file or a crash
// dump, nor be read by another process of the same user. Called first thing in main.
// Linux: no core file (RLIMIT_CORE 0) and not dumpable (PR_SET_DUMPABLE 0, which also
// keeps same-user debuggers and /proc readers out). Windows: no error box holding the
// process and no heap in a Windows Error Reporting dump.
void keepMemoryPrivate();

// Whether keepMemoryPrivate is in force (both parts), for tests and diagnostics.
bool memoryIsPrivate();

} // namespace halvex::platform
