#include "platform/process_privacy.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace halvex::platform {

namespace {
constexpr UINT kErrorMode = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
// Windows Error Reporting's flag that keeps the heap out of crash reports. The two calls
// are looked up in kernel32 at run time: werapi.h declares them only for newer target
// versions than some tool chains default to.
constexpr DWORD kWerNoHeap = 1; // WER_FAULT_REPORTING_FLAG_NOHEAP
using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
using WerGetFlagsFn = HRESULT(WINAPI*)(HANDLE, PDWORD);

template <typename Fn>
Fn kernelFunction(const char* name)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}
} // namespace

void keepMemoryPrivate()
{
    // No "stopped working" box that keeps the crashed process and its memory around,
    // and no heap in the report Windows Error Reporting writes.
    SetErrorMode(kErrorMode);
    if (const auto setFlags = kernelFunction<WerSetFlagsFn>("WerSetFlags"))
        setFlags(kWerNoHeap);
    // Other processes of the same user are kept out by the default process DACL only
    // for lower integrity levels; a process running as the same user at the same level
    // can still open this one, as on every desktop system.
}

bool memoryIsPrivate()
{
    DWORD flags = 0;
    const auto getFlags = kernelFunction<WerGetFlagsFn>("WerGetFlags");
    return (GetErrorMode() & kErrorMode) == kErrorMode && getFlags && SUCCEEDED(getFlags(GetCurrentProcess(), &flags))
        && (flags & kWerNoHeap) != 0;
}

} // namespace halvex::platform
