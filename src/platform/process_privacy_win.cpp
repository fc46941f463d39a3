#include "platform/process_privacy.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <werapi.h>

namespace halvex::platform {

namespace {
constexpr UINT kErrorMode = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
}

void keepMemoryPrivate()
{
    // No "stopped working" box that keeps the crashed process and its memory around,
    // and no heap in the report Windows Error Reporting writes.
    SetErrorMode(kErrorMode);
    WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP);
    // Other processes of the same user are kept out by the default process DACL only
    // for lower integrity levels; a process running as the same user at the same level
    // can still open this one, as on every desktop system.
}

bool memoryIsPrivate()
{
    DWORD flags = 0;
    return (GetErrorMode() & kErrorMode) == kErrorMode && SUCCEEDED(WerGetFlags(GetCurrentProcess(), &flags))
        && (flags & WER_FAULT_REPORTING_FLAG_NOHEAP) != 0;
}

} // namespace halvex::platform
