#include "realtime/workerthread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

namespace tombolix {

namespace {

// The futex is private to this process; the word is the signal count.
void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t seen, const timespec *timeout)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

WorkerThread::~WorkerThread()
{
    join();
}

void WorkerThread::start(const char *name, std::function<void()> body)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    thread_ = std::thread([this, name = std::string(name), body = std::move(body)] {
        worker_.bind();
        ::pthread_setname_np(::pthread_self(), name.c_str());
        body();
        finished_.store(1, std::memory_order_release);
        futexWakeAll(finished_);
    });
}

bool WorkerThread::quitWithin(std::chrono::milliseconds limit)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!thread_.joinable())
        return true;
    quit();
    const auto until = Clock::now() + limit;
    while (finished_.load(std::memory_order_acquire) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        futexWait(finished_, 0, &timeout);
    }
    return true;
}

void WorkerThread::quit()
{
    quit_.store(true, std::memory_order_release);
    wake();
}

void WorkerThread::join()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!thread_.joinable())
        return;
    quit();
    thread_.join();
}

// Paired with wakeIf(): the worker says it sleeps, then looks at its condition; the waker changes the
// condition, then looks whether the worker sleeps. Both do it with a read-modify-write of sleeping_, and
// such writes of one atomic come in one order that each reads the last of: when the waker's comes
// first, the worker's acquires it and sees the change; otherwise the waker's reads the worker's 1 and
// wakes it. No fence (which ThreadSanitizer cannot follow), and no more than a fence costs: on x86 an
// xchg here and a lock xadd there in place of the mfence each side had.
void WorkerThread::announceSleep()
{
    sleeping_.exchange(1, std::memory_order_acq_rel);
}

void WorkerThread::signal()
{
    signals_.fetch_add(1, std::memory_order_release);
    futexWakeAll(signals_);
}

void WorkerThread::sleepWhile(std::uint32_t seen, std::optional<Clock::time_point> until)
{
    if (!until) {
        futexWait(signals_, seen, nullptr);
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
    if (left.count() <= 0)
        return;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
    futexWait(signals_, seen, &timeout);
}

} // namespace tombolix
