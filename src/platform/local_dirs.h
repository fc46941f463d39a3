#pragma once

#include <QString>

namespace halvex::platform {

// The machine-wide data directory of the application, shared by every user of the
// computer:
//  - Windows: %ProgramData%\Halvex, or C:\ProgramData\Halvex when the variable is
//    not set;
//  - elsewhere: $ProgramData/Halvex when the variable is set (tests set it), otherwise
//    /var/lib/halvex when this process may create or write it, otherwise "Halvex" in
//    the user's data location.
QString machineDataDir();

// The user's documents folder: $USERPROFILE (with "Documents" appended on Windows
// when HOMEPATH points there) when set, otherwise the platform's Documents location.
QString documentsDir();

// Joins path pieces with the platform's separator.
QString joinPath(const QString& a, const QString& b);

} // namespace halvex::platform
