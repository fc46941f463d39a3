#pragma once

#include "platform/file_lock.h"
#include "services/token/local_signer.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace halvex {

// Serialises token work across the processes of the computer: every process that runs
// its token work through TokenLock::run waits until the others have released
// "token.lock" in the data directory. Only the file's exclusive lock matters; its
// contents are never read or written. When the lock cannot be taken at all (read-only
// or missing data directory, a file that cannot be opened or locked, or one refused
// for not being this user's regular file) the work goes ahead without it. When
// another holder keeps it past the wait limit, the work does not run.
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
        // Another holder kept the lock for longer than waitLimit().
        static Held busy()
        {
            Held h;
            h._busy = true;
            return h;
        }
        bool locked() const { return _lock != nullptr; }
        bool isBusy() const { return _busy; }

    private:
        std::unique_ptr<platform::FileLock> _lock;
        bool _busy = false;
    };

    // Runs the asynchronous `work` (a callable returning QCoro::Task<LocalSignOutcome<T>>)
    // while holding the lock and yields its result, or kInUse without running it when
    // the lock stayed busy. Failures travel inside the outcome, so they pass through
    // unchanged; the lock is released in every case.
    template <typename Work>
    static auto run(Work work) -> decltype(work())
    {
        const Held held = co_await _acquire();
        if (held.isBusy())
            co_return LocalSignError::localSign(kInUse);
        co_return co_await work();
    }

    // Takes the lock, waiting at most waitLimit() while another holder has it, then
    // yielding Held::busy(): no other program can stall token calls for good. The
    // wait retries a non-blocking attempt every retryInterval(), so the event loop
    // keeps running.
    static QCoro::Task<Held> _acquire();

    // What a call says when the lock stayed busy.
    static inline const QString kInUse = QStringLiteral("The token is in use by another program");

    static std::chrono::milliseconds retryInterval();
    // For tests and tools; the default is 20 ms.
    static void setRetryInterval(std::chrono::milliseconds interval);
    static std::chrono::milliseconds waitLimit();
    // For tests; the default is 15 s, about what one signature with its PIN check
    // takes on a slow token.
    static void setWaitLimit(std::chrono::milliseconds limit);

    static QString fileName() { return QStringLiteral("token.lock"); }
};

} // namespace halvex
