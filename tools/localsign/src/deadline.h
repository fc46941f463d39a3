#pragma once

// Time-boxed module work: a PKCS#11 module is code of its own maker, and a call into
// it may never return. The call runs on a thread of its own while the caller waits at
// most a limit for it; a call that does not return in time cannot be interrupted, so
// its thread is left behind (detached) and the caller goes on without that module.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace halvex::localsign {

// How long one module may take for one listing, or for one look of the watch.
inline constexpr std::chrono::milliseconds kModuleTimeLimit{10000};

// Runs `work` on a thread of its own and waits at most `limit` for it. True when it
// finished in time. `work` must own (by value or shared pointer) everything it
// touches, since it may outlive the caller's frame; it must not throw.
template <typename Work>
bool finishWithin(std::chrono::milliseconds limit, Work work)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    std::thread([state, work = std::move(work)]() mutable {
        work();
        {
            const std::lock_guard<std::mutex> hold(state->mutex);
            state->finished = true;
        }
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(state->mutex);
    return state->done.wait_for(hold, limit, [&state] { return state->finished; });
}

} // namespace halvex::localsign
