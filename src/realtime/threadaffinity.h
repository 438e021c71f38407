#pragma once

#include <QtGlobal>

#include <thread>

namespace tombolix {

// The thread a member is meant for, checked in debug builds: it is the thread that made the object,
// unless bind() names another. Release builds keep nothing and check nothing.
class ThreadAffinity {
public:
#ifndef NDEBUG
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

} // namespace tombolix

// Asserts, in debug builds, that the calling thread is the one `affinity` names.
#define TOMBOLIX_ASSERT_THREAD(affinity) Q_ASSERT_X((affinity).here(), Q_FUNC_INFO, "called on the wrong thread")
