#pragma once

#include <QString>

#include <memory>

namespace halvex::platform {

// An exclusive lock on a whole file, seen by every process of the computer that locks
// the same file (flock on Linux, LockFileEx on Windows). The lock belongs to this open
// file: it is released by unlock(), by destroying the object, or when the process ends,
// so a crashed holder never leaves the file locked.
class FileLock {
public:
    enum class Attempt {
        Locked, // this object now holds the lock (or already held it)
        Busy,   // another holder has it; try again later
        Failed, // the lock cannot be taken on this file at all
    };

    // Opens `path` for writing, creating it when missing (Linux: mode 0600). Refused
    // without waiting: a symbolic link in its place, anything but a regular file (a
    // FIFO, a device, a folder) and, on Linux, a file that belongs to another user.
    // None when the file cannot be opened or is refused; `error` then says why.
    static std::unique_ptr<FileLock> open(const QString& path, QString* error = nullptr);

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases the lock when held and closes the file; failures of either are ignored.
    virtual ~FileLock() = default;

    // One attempt to take the lock, without waiting. `error` is set on Failed.
    virtual Attempt tryLock(QString* error = nullptr) = 0;
    // Releases the lock when held; failures are ignored.
    virtual void unlock() = 0;
    virtual bool isLocked() const = 0;

protected:
    FileLock() = default;
};

} // namespace halvex::platform
