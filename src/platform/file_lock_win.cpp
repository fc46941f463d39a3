#include "platform/file_lock.h"

#include "platform/owner_checks.h"

#include <QDir>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace halvex::platform {

namespace {

QString lastErrorText(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buffer, static_cast<qsizetype>(n)).trimmed()
                     : QStringLiteral("error %1").arg(code);
    if (buffer)
        LocalFree(buffer);
    return text;
}

// LockFileEx on the largest possible range from offset 0, which covers the whole file
// whatever its size (locking beyond the end of a file is allowed). Windows releases the
// lock when the handle is closed or the process ends.
class WinFileLock final : public FileLock {
public:
    explicit WinFileLock(HANDLE handle)
        : _handle(handle)
    {
    }

    ~WinFileLock() override
    {
        unlock();
        CloseHandle(_handle);
    }

    Attempt tryLock(QString* error) override
    {
        if (_locked)
            return Attempt::Locked;
        OVERLAPPED at{};
        if (LockFileEx(_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
            _locked = true;
            return Attempt::Locked;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return Attempt::Busy;
        if (error)
            *error = lastErrorText(code);
        return Attempt::Failed;
    }

    void unlock() override
    {
        if (!_locked)
            return;
        OVERLAPPED at{};
        UnlockFileEx(_handle, 0, MAXDWORD, MAXDWORD, &at);
        _locked = false;
    }

    bool isLocked() const override { return _locked; }

private:
    HANDLE _handle;
    bool _locked = false;
};

} // namespace

std::unique_ptr<FileLock> FileLock::open(const QString& path, QString* error)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Every user's copy of the application opens the same file, so all sharing modes
    // are allowed; the exclusion comes from the byte-range lock alone. The file is
    // not truncated here: nothing ever writes into it, and Windows byte-range locks
    // are mandatory, so truncating while another process holds the lock could fail.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link planted under this name itself
    // instead of the file it points at.
    const HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (error)
            *error = lastErrorText(GetLastError());
        return nullptr;
    }
    // Only a plain file on disk that this user (or the system) owns: in the shared
    // data folder another user can create files, and a lock of theirs must not decide
    // when this user may sign.
    QString refused;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        refused = QStringLiteral("it is not a regular file");
    else
        refused = fileOwnerProblem(handle);
    if (!refused.isEmpty()) {
        CloseHandle(handle);
        if (error)
            *error = refused;
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new WinFileLock(handle));
}

} // namespace halvex::platform
