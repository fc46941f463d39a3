#pragma once

// Time-boxed module work: a PKCS#11 module is code of its own maker, and a call into
// it may never return. The call runs on a thread of its own while the caller waits at
// most a limit for it; a call that does not return in time cannot be interrupted, so
// its thread is left behind (detached) and the caller goes on without that module.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace halvex::localsign {

// How long one module may take for one listing, or for one look of the watch.
inline constexpr std::chrono::milliseconds kModuleTimeLimit{10000};

// A thread kept for time-boxed work that comes again and again (the watch's looks), so
// that each piece does not start a thread of its own. A piece that overruns its limit
// keeps the thread: the worker is then spent and the caller takes a new one. The thread
// ends once the worker is destroyed and it is idle.
class BoxedWorker {
public:
    BoxedWorker()
        : _state(std::make_shared<State>())
    {
        std::thread([state = _state] { state->serve(); }).detach();
    }
    ~BoxedWorker()
    {
        {
            const std::lock_guard<std::mutex> hold(_state->mutex);
            _state->quit = true;
        }
        _state->wake.notify_all();
    }
    BoxedWorker(const BoxedWorker&) = delete;
    BoxedWorker& operator=(const BoxedWorker&) = delete;

    // Runs `work` on the worker's thread and waits at most `limit` for it. True when it
    // finished in time; false leaves the worker spent. `work` must own (by value or
    // shared pointer) everything it touches, since it may outlive the caller's frame;
    // it must not throw.
    bool run(std::chrono::milliseconds limit, std::function<void()> work)
    {
        std::unique_lock<std::mutex> hold(_state->mutex);
        _state->job = std::move(work);
        _state->hasJob = true;
        _state->done = false;
        _state->wake.notify_all();
        if (_state->wake.wait_for(hold, limit, [this] { return _state->done; }))
            return true;
        _spent = true;
        return false;
    }
    bool spent() const { return _spent; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> job;
        bool hasJob = false;
        bool done = false;
        bool quit = false;

        void serve()
        {
            std::unique_lock<std::mutex> hold(mutex);
            for (;;) {
                wake.wait(hold, [this] { return hasJob || quit; });
                if (!hasJob)
                    return;
                std::function<void()> work = std::move(job);
                hasJob = false;
                hold.unlock();
                work();
                work = nullptr; // what the piece holds goes before the caller hears
                hold.lock();
                done = true;
                wake.notify_all();
            }
        }
    };
    std::shared_ptr<State> _state;
    bool _spent = false;
};

// Runs `work` once on a thread of its own and waits at most `limit` for it; true when
// it finished in time. The same rules for `work` as for BoxedWorker::run().
template <typename Work>
bool finishWithin(std::chrono::milliseconds limit, Work work)
{
    BoxedWorker worker;
    return worker.run(limit, std::move(work));
}

} // namespace halvex::localsign
