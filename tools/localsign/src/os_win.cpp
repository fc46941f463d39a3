#include "os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>
// After windows.h:
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace halvex::localsign::os {

namespace {

HANDLE g_parent = nullptr;
std::atomic<bool> g_parentGone{false};

std::wstring widen(const std::string& text, bool& ok)
{
    ok = true;
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
        static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        ok = false;
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::string systemMessage(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = "error " + std::to_string(code);
    if (length > 0 && buffer) {
        std::string message = narrow(buffer);
        while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        text += ": " + message;
    }
    if (buffer)
        LocalFree(buffer);
    return text;
}

// "C:\..." or "\\server\..." (and their forward-slash spellings).
bool isFullyQualified(const std::wstring& path)
{
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return true;
    return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

class WinFileLock final : public FileLock {
public:
    explicit WinFileLock(HANDLE handle) : handle_(handle) {}
    ~WinFileLock() override
    {
        unlock();
        CloseHandle(handle_);
    }

    bool tryLock() override
    {
        if (locked_)
            return true;
        // The same range as the application's lock: everything from offset 0.
        OVERLAPPED at{};
        locked_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)
            != FALSE;
        return locked_;
    }

    void unlock() override
    {
        if (!locked_)
            return;
        OVERLAPPED at{};
        UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &at);
        locked_ = false;
    }

private:
    HANDLE handle_;
    bool locked_ = false;
};

} // namespace

Library loadLibrary(const std::string& path, std::string& error)
{
    bool ok = false;
    const std::wstring wide = widen(path, ok);
    if (!ok || wide.empty()) {
        error = "the module path is not valid UTF-8";
        return {};
    }
    // The module's own folder and System32 only: never the working folder, the
    // application's folder or PATH. The folder search needs a full path; a bare
    // name is looked for in System32 alone.
    const DWORD flags = isFullyQualified(wide) ? (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)
                                               : LOAD_LIBRARY_SEARCH_SYSTEM32;
    // No "cannot find the disk" boxes for a module on a removed drive.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryExW(wide.c_str(), nullptr, flags);
    const DWORD code = GetLastError();
    SetErrorMode(oldMode);
    if (!handle) {
        error = systemMessage(code);
        return {};
    }
    return Library{reinterpret_cast<void*>(handle)};
}

void* findSymbol(const Library& library, const char* name)
{
    if (!library.handle)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

bool isReadableFile(const std::string& path)
{
    bool ok = false;
    const std::wstring wide = widen(path, ok);
    if (!ok || wide.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string fileStamp(const std::string& path)
{
    bool ok = false;
    const std::wstring wide = widen(path, ok);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!ok || wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return {};
    return std::to_string(data.nFileSizeHigh) + ":" + std::to_string(data.nFileSizeLow) + ":"
        + std::to_string(data.ftLastWriteTime.dwHighDateTime) + ":"
        + std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

void prepareStandardStreams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

long readStandardInput(char* buffer, std::size_t size)
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (ReadFile(in, buffer, want, &got, nullptr))
        return static_cast<long>(got);
    // A pipe whose writer closed it reads as its end.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool writeStandardOutput(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return false;
    return std::fflush(stdout) == 0;
}

void sleepFor(std::chrono::milliseconds duration)
{
    Sleep(static_cast<DWORD>(duration.count()));
}

void followParent(long long expectedParent)
{
    // Windows has no parent-death signal: keep a handle on the parent process
    // (which also keeps its id from being reused) and ask it at every tick.
    const DWORD self = GetCurrentProcessId();
    DWORD parent = expectedParent > 0 ? static_cast<DWORD>(expectedParent) : 0;
    if (parent == 0) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == self) {
                parent = entry.th32ParentProcessID;
                break;
            }
        }
        CloseHandle(snapshot);
    }
    if (parent == 0)
        return;
    g_parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (!g_parent) {
        // Already gone.
        g_parentGone = true;
        return;
    }
    // A process that started after this one is not its parent but a later one that
    // was given the ended parent's id.
    FILETIME parentStart{}, myStart{}, unused1{}, unused2{}, unused3{};
    if (GetProcessTimes(g_parent, &parentStart, &unused1, &unused2, &unused3)
        && GetProcessTimes(GetCurrentProcess(), &myStart, &unused1, &unused2, &unused3)
        && CompareFileTime(&parentStart, &myStart) > 0)
        g_parentGone = true;
}

bool parentGone()
{
    return g_parentGone.load() || (g_parent && WaitForSingleObject(g_parent, 0) == WAIT_OBJECT_0);
}

void waitForParentEnd()
{
    if (g_parentGone.load())
        return;
    if (g_parent && WaitForSingleObject(g_parent, INFINITE) == WAIT_OBJECT_0)
        return;
    // No parent to wait on: nothing ends this wait.
    for (;;)
        Sleep(INFINITE);
}

namespace {

// A lock file another user made in the shared data folder must not decide when this
// user's watch may look: only one owned by this user, Administrators or SYSTEM is used.
bool ownedByThisUserOrSystem(HANDLE file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
            &descriptor)
        != ERROR_SUCCESS)
        return false;
    bool trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
    HANDLE token = nullptr;
    if (!trusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            trusted = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != 0;
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return trusted;
}

} // namespace

std::unique_ptr<FileLock> FileLock::open(const std::string& path)
{
    bool ok = false;
    const std::wstring wide = widen(path, ok);
    if (!ok || wide.empty())
        return nullptr;
    // As the application does: a link is opened itself and refused, as is anything
    // but a plain file on disk.
    const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        || !ownedByThisUserOrSystem(handle)) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<WinFileLock>(handle);
}

} // namespace halvex::localsign::os
