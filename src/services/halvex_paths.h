#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace halvex {

// The machine-wide data directory "Halvex", shared by every user of the computer. It
// holds the token lock file and may hold the local-sign helper.
class HalvexPaths {
public:
    static QString dataDir();
    // dataDir, the separator, then `name`; no check that the file exists.
    static QString file(const QString& name);
    // Creates dataDir with all missing parents when needed (platform::makePrivateDir:
    // on Linux for this user alone) and yields it; none when the directory cannot be
    // created or belongs to another user (the caller decides how to go on).
    static QCoro::Task<std::optional<QString>> ensureDir();
};

} // namespace halvex
