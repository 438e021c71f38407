#pragma once

#include "workerthread.h"

#include <functional>
#include <vector>

namespace tombolix {

// Stands in for a sound device when there is none: a thread that pulls one period of the mix at a time
// and throws it away at the pace a device would, so songs take their length and still end on time.
//
// Threading: constructed and destroyed on the UI thread; `pull` runs on the sink's own thread only, which
// sleeps until the next period is due or it is to quit. The destructor returns after the last pull has
// finished.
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
    WorkerThread thread_; // last: it starts when everything it uses is made
};

} // namespace tombolix
