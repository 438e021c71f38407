#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

// Checks that stop the program when a rule of the code is broken: the thread a member is meant for, and
// invariants such as a transition a table does not allow. They run in every tree built with
// TOMBOLIX_THREAD_CHECKS (the test trees), whatever NDEBUG and QT_NO_DEBUG say, and are nothing at all
// without it (the release build): no state is kept, no condition evaluated. A check that holds costs a
// compare and a branch; none allocates or takes a lock, so the audio thread's members check too.
#ifndef TOMBOLIX_THREAD_CHECKS
#define TOMBOLIX_THREAD_CHECKS 0
#endif

namespace tombolix {

#if TOMBOLIX_THREAD_CHECKS
// Says which rule `function` broke on standard error and aborts. Out of line and cold, so that a check
// that holds costs its caller nothing more.
[[noreturn]] void failedCheck(const char *function, const char *what);
#endif

// The thread a member is meant for: it is the thread that made the object, unless bind() names another.
class ThreadAffinity {
public:
#if TOMBOLIX_THREAD_CHECKS
    ThreadAffinity() : owner_(std::this_thread::get_id()) {}
    // The calling thread owns the object from now on (a thread that starts after construction).
    void bind() { owner_ = std::this_thread::get_id(); }
    bool here() const { return owner_ == std::this_thread::get_id(); }

private:
    std::thread::id owner_;
#else
    void bind() {}
    bool here() const { return true; }
#endif
};

// Members that whichever thread plays the part may call, but never two threads at once: the audio
// thread of the back end that runs now, or the owner while it holds that back end's lock or while none
// runs. A call from the same thread may nest. The holder is kept with relaxed atomics, so the check adds
// no ordering of its own that could hide a missing one from ThreadSanitizer.
class ExclusiveUse {
public:
#if TOMBOLIX_THREAD_CHECKS
    class Scope {
    public:
        Scope(const ExclusiveUse &use, const char *function) : use_(use)
        {
            std::thread::id held;
            taken_ = use_.holder_.compare_exchange_strong(held, std::this_thread::get_id(), std::memory_order_relaxed);
            if (!taken_ && held != std::this_thread::get_id())
                failedCheck(function, "called on a second thread while another is inside");
        }
        ~Scope()
        {
            if (taken_)
                use_.holder_.store(std::thread::id(), std::memory_order_relaxed);
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        const ExclusiveUse &use_;
        bool taken_;
    };

private:
    static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the audio thread checks without a lock");
    mutable std::atomic<std::thread::id> holder_{};
#endif
};

} // namespace tombolix

#if TOMBOLIX_THREAD_CHECKS
// Stops the program, naming the function and `what` (a string literal), unless `condition` holds.
#define TOMBOLIX_CHECK(condition, what) \
    ((condition) ? static_cast<void>(0) : ::tombolix::failedCheck(Q_FUNC_INFO, what))
// For the rest of the enclosing block no other thread may use `use` (an ExclusiveUse).
#define TOMBOLIX_ASSERT_EXCLUSIVE(use) const ::tombolix::ExclusiveUse::Scope tombolixExclusiveScope_(use, Q_FUNC_INFO)
#else
#define TOMBOLIX_CHECK(condition, what) static_cast<void>(false && (condition))
#define TOMBOLIX_ASSERT_EXCLUSIVE(use) static_cast<void>(use)
#endif

// The calling thread is the one `affinity` (a ThreadAffinity) names.
#define TOMBOLIX_ASSERT_THREAD(affinity) TOMBOLIX_CHECK((affinity).here(), "called on the wrong thread")
