#pragma once

#include <QObject>

#include <coroutine>
#include <deque>
#include <utility>

namespace halvex {

// Lets asynchronous calls run one at a time, in the order in which they asked:
//
//     const CallQueue::Turn turn = co_await queue.enter();
//
// waits until every earlier turn has ended. A turn ends when its Turn object is
// destroyed, whether the call succeeded or failed, so a failed call never blocks the
// ones behind it. The next waiter is resumed from the event loop of `context`, never
// from inside the destructor of the previous turn.
class CallQueue {
public:
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : _queue(std::exchange(other._queue, nullptr))
        {
        }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn()
        {
            if (_queue)
                _queue->_leave();
        }

    private:
        friend class CallQueue;
        explicit Turn(CallQueue* queue)
            : _queue(queue)
        {
        }
        CallQueue* _queue;
    };

    class Awaiter {
    public:
        bool await_ready() noexcept
        {
            if (_queue->_busy)
                return false;
            _queue->_busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { _queue->_waiting.push_back(waiter); }
        Turn await_resume() noexcept { return Turn(_queue); }

    private:
        friend class CallQueue;
        explicit Awaiter(CallQueue* queue)
            : _queue(queue)
        {
        }
        CallQueue* _queue;
    };

    explicit CallQueue(QObject* context)
        : _context(context)
    {
    }
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;

    Awaiter enter() { return Awaiter(this); }
    // True while a turn is held (or being handed to the next waiter).
    bool busy() const { return _busy; }
    std::size_t waiting() const { return _waiting.size(); }

private:
    void _leave()
    {
        if (_waiting.empty()) {
            _busy = false;
            return;
        }
        // The queue stays busy: the turn passes straight to the next waiter.
        const std::coroutine_handle<> next = _waiting.front();
        _waiting.pop_front();
        QMetaObject::invokeMethod(_context, [next] { next.resume(); }, Qt::QueuedConnection);
    }

    QObject* _context;
    bool _busy = false;
    std::deque<std::coroutine_handle<>> _waiting;
};

} // namespace halvex
