#pragma once

#include "output/backends/audiobackend.h"
#include "realtime/threadaffinity.h"
#include "realtime/workerthread.h"

#include <vector>

namespace tombolix {

class Mixer;

// Stands in for a sound device when there is none: a thread that pulls one period of the mix at a time
// and throws it away at the pace a device would, so songs take their length and still end on time.
// Nothing is queued, so nothing is flushed, and the mix needs no lock of its own.
//
// Threading: constructed, started and destroyed on the UI thread; the mix is pulled on the sink's own
// thread only, which sleeps until the next period is due or it is to quit. The destructor returns after
// the last pull has finished.
class NullSink final : public AudioBackend {
public:
    NullSink(Mixer &mixer, int sampleRate, int periodFrames);
    ~NullSink() override;

    Kind kind() const override { return Kind::Null; }
    // The sink's thread starts pulling.
    void start() override;
    bool stopped() const override { return false; }
    int queueFrames() const override { return 0; }
    void flush(const MixLock &) override {}
    void rewriteAhead(const MixLock &) override {}
    void cutAhead(const MixLock &) override {}
    void lock() override {}
    void unlock() override {}

private:
    void run();

    Mixer &mixer_;
    const int rate_;
    const int period_;
    std::vector<float> buffer_;
    ThreadAffinity owner_; // the thread that made the sink: the output's
    WorkerThread thread_;
};

} // namespace tombolix
