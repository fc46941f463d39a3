#pragma once

#include <QString>

namespace halvex::platform {

// Facts about the running computer that the back end is told at sign-in.
QString hostName();
// The operating system's version text as the platform reports it.
QString osVersion();
// The platform's own name as sent to the back end ("windows", "linux", "macos").
QString platformName();
// The suffix of executables on this platform (".exe" on Windows, "" elsewhere).
QString executableSuffix();

} // namespace halvex::platform
