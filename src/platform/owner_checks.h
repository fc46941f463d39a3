#pragma once

#include <QString>

namespace halvex::platform {

// Folders and files that no other user of the computer can change.

// Creates `path` with every missing parent, each created for this user alone from the
// start (mode 0700 on Linux; never created wider and narrowed afterwards). An existing
// folder at `path` that this user owns is narrowed to 0700; one owned by another user,
// or not a folder, is refused. False with `error` saying why.
// Windows: folders are created with the access list their parent passes on (the
// user's own under %LOCALAPPDATA%); a link (reparse point) in place of `path` is
// refused.
bool makePrivateDir(const QString& path, QString* error = nullptr);

#if defined(Q_OS_WIN)
// Why the open file `handle` (a Windows HANDLE) must not be used as this user's own:
// "" when its owner is this user, Administrators, SYSTEM or TrustedInstaller.
QString fileOwnerProblem(void* handle);
#endif

} // namespace halvex::platform
