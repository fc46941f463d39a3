#pragma once

#include "platform/file_lock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace halvex {

// Serialises token work across the processes of the computer: every process that runs
// its token work through TokenLock::run waits until the others have released
// "token.lock" in the data directory. Only the file's exclusive lock matters; its
// contents are never read or written. When the lock cannot be taken at all (read-only
// or missing data directory, a file that cannot be opened or locked) the work goes
// ahead without it.
class TokenLock {
public:
    // The lock while held; releasing then closing the file when destroyed. Empty when
    // the work goes ahead without the lock.
    class Held {
    public:
        Held() = default;
        explicit Held(std::unique_ptr<platform::FileLock> lock)
            : _lock(std::move(lock))
        {
        }
        bool locked() const { return _lock != nullptr; }

    private:
        std::unique_ptr<platform::FileLock> _lock;
    };

    // Runs the asynchronous `work` (a callable returning QCoro::Task<T>) while holding
    // the lock and yields its result. Failures travel inside T, so they pass through
    // unchanged; the lock is released in every case.
    template <typename Work>
    static auto run(Work work) -> decltype(work())
    {
        const Held held = co_await _acquire();
        co_return co_await work();
    }

    // Takes the lock, waiting without a time limit while another holder has it. The
    // wait retries a non-blocking attempt every retryInterval(), so the event loop
    // keeps running.
    static QCoro::Task<Held> _acquire();

    static std::chrono::milliseconds retryInterval();
    // For tests and tools; the default is 20 ms.
    static void setRetryInterval(std::chrono::milliseconds interval);

    static QString fileName() { return QStringLiteral("token.lock"); }
};

} // namespace halvex
