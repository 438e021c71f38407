#pragma once

#include "realtime/threadaffinity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace tombolix {

// A thread of a stream's or a sink's own, and the one way it sleeps: until what it waits for has come
// (room in its ring, a command), or it is to quit, or a deadline it asked for passes. Nothing wakes it
// on a timer it did not ask for, so a worker with nothing to do (a full ring nobody reads, no song)
// costs no wake-up at all.
//
// Whoever changes what the worker waits for calls wake() after the change; the worker asks its
// condition again after every wake-up, so a wake() is never lost and a spurious one costs one look.
// wake() takes no lock and allocates nothing, so the output's real-time thread may call it when it has
// made room in a ring: a system call (a futex wake) only when the worker sleeps.
//
// Threading: start() and join() on the thread that owns the object (the destructor joins); quit() and
// wake() on any thread; wait() on the worker only.
class WorkerThread {
public:
    using Clock = std::chrono::steady_clock;

    WorkerThread() = default;
    // Quits and joins.
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Runs `body` on a new thread called `name` (what ps and /proc show; 15 bytes at most).
    void start(const char *name, std::function<void()> body);
    bool started() const { return thread_.joinable(); }
    // Any thread: the worker is to quit; it is woken if it sleeps. Returns at once.
    void quit();
    // quit(), then waits for the body to return. Does nothing when no thread runs.
    void join();
    // Any thread: quit() has been called.
    bool quitting() const { return quit_.load(std::memory_order_acquire); }
    // Owner: quit(), then waits at most `limit` for the body to return; true once it has (a join then
    // does not wait), or when none was started. False: the body is stuck (in a read that does not answer).
    bool quitWithin(std::chrono::milliseconds limit);
    // The calling thread owns the object from now on: the owner handed it on (to a thread that may wait
    // in its join for as long as the body does) and never touches it again.
    void adopt() { owner_.bind(); }

    // Any thread, real-time ones included: what the worker waits for may have come.
    void wake()
    {
        wakeIf([] { return true; });
    }
    // The same, when `condition` holds: it is asked only if the worker sleeps, after the look that
    // found it asleep, so it may read what the worker wrote before it went to sleep (what it waits for).
    template <class Condition>
    void wakeIf(Condition &&condition)
    {
        // A read-modify-write that leaves the word as it is: paired with announceSleep()'s (see there).
        if (sleeping_.fetch_add(0, std::memory_order_acq_rel) != 0 && condition() &&
            sleeping_.exchange(0, std::memory_order_acq_rel) != 0)
            signal();
    }

    // Worker thread: returns true once `ready()` holds, false as soon as the worker is to quit or
    // `until` (when given) has passed, whichever comes first. `ready` is asked on the worker thread,
    // after the worker has said it sleeps, so a change made before a wake() is always seen.
    template <class Ready>
    bool wait(Ready &&ready, std::optional<Clock::time_point> until = std::nullopt)
    {
        TOMBOLIX_ASSERT_THREAD(worker_);
        for (;;) {
            const std::uint32_t seen = signals_.load(std::memory_order_acquire);
            announceSleep();
            if (quitting() || ready()) {
                awake();
                return !quitting();
            }
            if (until && Clock::now() >= *until) {
                awake();
                return false;
            }
            sleepWhile(seen, until);
            awake();
        }
    }

private:
    void announceSleep();
    // A read-modify-write as well, not a plain store: a store would end the chain of writes that carries
    // a waker's change to the worker's next announceSleep(), when that waker found it already woken.
    void awake() { sleeping_.exchange(0, std::memory_order_relaxed); }
    void signal();
    // Sleeps until signals_ differs from `seen` (or might), or `until` passes.
    void sleepWhile(std::uint32_t seen, std::optional<Clock::time_point> until);

    ThreadAffinity owner_;  // the thread that made the object starts and joins it
    ThreadAffinity worker_; // bound by the thread as it starts
    std::atomic<bool> quit_{false};
    std::atomic<std::uint32_t> finished_{0}; // a futex word: 1 once the body has returned
    std::atomic<std::uint32_t> sleeping_{0}; // 1 while the worker sleeps or is about to
    std::atomic<std::uint32_t> signals_{0}; // a futex word: bumped by each wake() that finds the worker asleep
    std::thread thread_;
};

} // namespace tombolix
