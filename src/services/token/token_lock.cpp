/*
 * Opens the lock file and tries it in a loop, turning the result into a Held that carries the
 * lock, is empty, or is marked busy: a setup problem or a lock error gives the empty one, a
 * timeout the busy one. The retry interval, the wait limit and the last logged reason are shared
 * by all callers in the process.
 */
#include "services/token/token_lock.h"

#include "services/halvex_paths.h"

#include <QDebug>

#include <qcoro/qcorotimer.h>

namespace halvex {

namespace {

std::chrono::milliseconds g_retryInterval{20};
std::chrono::milliseconds g_waitLimit{15000};

// Says once why calls go ahead without the lock, and again only when the reason
// changes, so a read-only data directory does not fill the log at every poll.
QString g_lastReason;

void noteWithoutLock(const QString& reason)
{
    if (reason == g_lastReason)
        return;
    g_lastReason = reason;
    qDebug().noquote() << "[TokenLock] going on without the token lock:" << reason;
}

} // namespace

std::chrono::milliseconds TokenLock::retryInterval()
{
    return g_retryInterval;
}

void TokenLock::setRetryInterval(std::chrono::milliseconds interval)
{
    // Zero or a negative interval becomes 1 ms, so a waiting coroutine still pauses between
    // attempts.
    g_retryInterval = interval.count() > 0 ? interval : std::chrono::milliseconds(1);
}

std::chrono::milliseconds TokenLock::waitLimit()
{
    return g_waitLimit;
}

void TokenLock::setWaitLimit(std::chrono::milliseconds limit)
{
    g_waitLimit = limit;
}

QCoro::Task<TokenLock::Held> TokenLock::_acquire()
{
    const std::optional<QString> dir = co_await HalvexPaths::ensureDir();
    if (!dir) {
        noteWithoutLock(QStringLiteral("the data directory cannot be created"));
        co_return Held();
    }
    const QString path = HalvexPaths::file(fileName());
    QString error;
    std::unique_ptr<platform::FileLock> lock = platform::FileLock::open(path, &error);
    if (!lock) {
        noteWithoutLock(QStringLiteral("cannot open %1: %2").arg(path, error));
        co_return Held();
    }
    // Fixed once per call on the steady clock, so neither a change of the system time nor a later
    // setWaitLimit moves it.
    const auto deadline = std::chrono::steady_clock::now() + g_waitLimit;
    for (;;) {
        switch (lock->tryLock(&error)) {
        case platform::FileLock::Attempt::Locked:
            // Forgetting the reason lets the same problem be logged again when it returns after a
            // success.
            g_lastReason.clear();
            co_return Held(std::move(lock));
        case platform::FileLock::Attempt::Failed:
            noteWithoutLock(QStringLiteral("cannot lock %1: %2").arg(path, error));
            co_return Held(); // `lock` closes the file
        case platform::FileLock::Attempt::Busy:
            break;
        }
        // Checked after an attempt, so even a limit of zero tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline) {
            qDebug().noquote() << "[TokenLock]" << kInUse << QStringLiteral("(%1 held longer than %2 ms)")
                                                                    .arg(path)
                                                                    .arg(g_waitLimit.count());
            co_return Held::busy();
        }
        co_await QCoro::sleepFor(g_retryInterval);
    }
}

} // namespace halvex
