#pragma once

#include <QString>

namespace halvex::platform {

// The root under which the machine-wide "Halvex" data directory lives, shared by every
// user of the computer:
//  - Windows: %ProgramData%, or C:\ProgramData when the variable is not set;
//  - elsewhere: $ProgramData when set (tests set it), otherwise /var/lib when this
//    process may create /var/lib/halvex there, otherwise the user's data location.
QString machineDataRoot();

// The user's documents folder: $USERPROFILE (with "Documents" appended on Windows
// when HOMEPATH points there) when set, otherwise the platform's Documents location.
QString documentsDir();

// Joins path pieces with the platform's separator.
QString joinPath(const QString& a, const QString& b);

} // namespace halvex::platform
