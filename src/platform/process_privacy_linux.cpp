/*
 * Zeroes the core size limit and the dumpable flag, and can read both back.
 */
#include "platform/process_privacy.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace halvex::platform {

void keepMemoryPrivate()
{
    // A zero hard limit stops an unprivileged process raising the soft one again.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool memoryIsPrivate()
{
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0)
        return false;
    return core.rlim_cur == 0 && core.rlim_max == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace halvex::platform
