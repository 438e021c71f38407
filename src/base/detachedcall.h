#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tombolix {

// A call that may never return (a read from a network share that went away, a FUSE file system that
// hangs), run on a thread of its own that nobody joins: the caller waits for it only as long as it
// chooses, and a thread still stuck when the caller has gone on, or when the program ends, is simply left
// behind. What the call returns is kept here until taken; an answer nobody takes is freed on the thread
// that made it, by whichever of the two lets go last.
//
// Threading: start(), waitFor() and take() from one thread (the caller's); `work` and `answered` run on
// the new thread. `answered` runs once the answer can be taken and must not wait for the caller.
template <class T>
class DetachedCall {
public:
    static std::shared_ptr<DetachedCall> start(std::function<T()> work, std::function<void()> answered = {})
    {
        auto call = std::shared_ptr<DetachedCall>(new DetachedCall);
        std::thread([call, work = std::move(work), answered = std::move(answered)] {
            T value = work();
            {
                const std::lock_guard lock(call->mutex_);
                call->value_ = std::move(value);
                call->answered_ = true;
            }
            call->done_.notify_all();
            if (answered)
                answered();
        }).detach();
        return call;
    }

    // Waits at most `limit`; true once the answer has come (at once, if it had).
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [this] { return answered_; });
    }

    // The answer, once it has come; empty before, and after it was taken.
    std::optional<T> take()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    DetachedCall() = default;

    std::mutex mutex_;
    std::condition_variable done_;
    bool answered_ = false;
    std::optional<T> value_;
};

// Runs `work` detached and waits at most `limit` for what it returns; empty when it did not answer in
// time (it goes on, and its answer is dropped).
template <class T>
std::optional<T> callWithin(std::function<T()> work, std::chrono::milliseconds limit)
{
    const auto call = DetachedCall<T>::start(std::move(work));
    if (!call->waitFor(limit))
        return std::nullopt;
    return call->take();
}

} // namespace tombolix
