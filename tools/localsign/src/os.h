#pragma once

// The helper's operating-system layer: loading a PKCS#11 module, the standard
// streams, sleeping, the cross-process token lock and what the watch needs to
// notice that its parent is gone. os_posix.cpp and os_win.cpp implement it; the
// rest of the helper is the same everywhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halvex::localsign::os {

// A loaded shared library. It stays mapped until the process ends, since some
// modules leave exit handlers behind.
struct Library {
    void* handle = nullptr;
};

// Loads the library at `path` (UTF-8). On Windows only the library's own folder
// and System32 are searched for its dependencies, never the working folder or
// PATH, so a DLL planted beside the caller is not picked up. Returns an empty
// Library and sets `error` on failure.
Library loadLibrary(const std::string& path, std::string& error);

// The address of an exported symbol, or nullptr.
void* findSymbol(const Library& library, const char* name);

// Whether a file exists and can be read.
bool isReadableFile(const std::string& path);

// A short text that changes when the file at `path` appears, goes, or is
// replaced; "" when there is no such file. The watch retries a module that
// could not be loaded only when this changes.
std::string fileStamp(const std::string& path);

// Puts standard input and output in binary mode (Windows; nothing elsewhere),
// so that no line-ending translation touches the JSON.
void prepareStandardStreams();

// Reads up to `size` bytes from standard input. Returns the count, 0 at the
// end, -1 on an error (an interrupted read is retried).
long readStandardInput(char* buffer, std::size_t size);

// Writes all of `text` to standard output and flushes it. False when the reader
// is gone.
bool writeStandardOutput(const std::string& text);

void sleepFor(std::chrono::milliseconds duration);

// Asks to be ended when the parent process ends (where the system offers
// that) and remembers the parent, for parentGone(). `expectedParent`, when not 0,
// is the process id the parent said it has: a different parent means the one that
// asked has already ended.
void followParent(long long expectedParent = 0);

// True when the parent recorded by followParent() has ended.
bool parentGone();

// Blocks the calling thread until the parent recorded by followParent() has ended,
// without waking in between where the system can wait on a process (Linux: a pidfd;
// Windows: the parent's handle); elsewhere it asks parentGone() every 200 ms. Never
// returns while the parent runs, nor when there is no parent to follow.
void waitForParentEnd();

// An exclusive, whole-file lock held only between tryLock() and unlock(): the
// same lock the application takes around every token call.
class FileLock {
public:
    virtual ~FileLock() = default;
    // True when the lock is now held; false when another holder has it or it
    // cannot be taken.
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;

    // Opens (creating it when missing) the lock file; nullptr when that fails.
    static std::unique_ptr<FileLock> open(const std::string& path);
};

} // namespace halvex::localsign::os
