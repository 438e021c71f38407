#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tombolix {

// Stands in for a sound device when there is none: a thread that pulls one period of the mix at a time
// and throws it away at the pace a device would, so songs take their length and still end on time.
//
// Threading: constructed and destroyed on the UI thread; `pull` runs on the sink's own thread only.
// The destructor returns after the last pull has finished.
class NullSink {
public:
    using Pull = std::function<void(float *out, int frames)>;
    NullSink(int sampleRate, int periodFrames, Pull pull);
    ~NullSink();
    NullSink(const NullSink &) = delete;
    NullSink &operator=(const NullSink &) = delete;

private:
    void run();

    const int rate_;
    const int period_;
    Pull pull_;
    std::vector<float> buffer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false; // guarded by mutex_
    std::thread thread_;
};

} // namespace tombolix
