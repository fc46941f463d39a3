#pragma once

#include <QString>

namespace halvex::platform {

// Folders and programs that no other user of the computer can change.

// Creates `path` with every missing parent, each created for this user alone from the
// start (mode 0700 on Linux; never created wider and narrowed afterwards). An existing
// folder at `path` that this user owns is narrowed to 0700; one owned by another user,
// or not a folder, is refused. False with `error` saying why.
// Windows: folders are created with the access list their parent passes on (the
// user's own under %LOCALAPPDATA%); a link (reparse point) in place of `path` is
// refused.
bool makePrivateDir(const QString& path, QString* error = nullptr);

// Why the program at `path` must not be started: "" when the file and every folder
// above it belong to this user or to the system and no other user can write to them.
// Linux: owner root or this user, no group or other write bit (a sticky folder such
// as /tmp, whose entries only their owner may replace, counts as safe above the
// program). Windows: owner this user, Administrators, SYSTEM or TrustedInstaller, and
// no access-list entry giving write rights to anyone else.
QString programTrustProblem(const QString& path);

#if defined(Q_OS_WIN)
// Why the open file `handle` (a Windows HANDLE) must not be used as this user's own:
// "" when its owner is this user, Administrators, SYSTEM or TrustedInstaller.
QString fileOwnerProblem(void* handle);
#endif

} // namespace halvex::platform
