#pragma once

#include "audiosource.h"
#include "limiter.h"

#include <QtGlobal>

#include <array>
#include <atomic>

namespace tombolix {

// The mix of the output: the registered sources, summed and kept within full scale by the limiter, on
// one time line of frames, and the song ends found in it. A back end (the server stream, the SDL
// device, the null sink) pulls from it on its audio thread; ends are reported to their source at once
// on a back end that plays what it is given at once, or when the back end says their frame is heard.
//
// Threading: addSource(), removeSource(), synchronize() and setRate() are for the thread that owns the
// output (setRate() only while no audio thread runs); the rest for the one audio thread of the back
// end, or for the owner while it holds that back end's lock (a server stream's flush). Sources are
// read through atomics.
class Mixer {
public:
    static constexpr int kMaxSources = 8;

    explicit Mixer(int rate);
    Mixer(const Mixer &) = delete;
    Mixer &operator=(const Mixer &) = delete;

    // The limiter is made again for `rate`; no audio thread may run.
    void setRate(int rate);

    // Adds a source to the mix; false when every slot is taken.
    bool addSource(AudioSource *source);
    // Takes a source out of the mix: its ends still waiting to be heard are no one's now. Call
    // synchronize() before freeing it.
    void removeSource(AudioSource *source);
    // Returns once every mix pass that may have seen the slots as they were before the call has ended.
    void synchronize() const;

    // Mixes `frames` frames into `out`: the stretch of the time line that starts at `at`. Ends are
    // reported at once unless `queued`, when they wait for publishHeard().
    void renderAt(float *out, int frames, qint64 at, bool queued);
    // A back end that plays what it is given at once: the next `frames` frames of its own time line.
    void mix(float *out, int frames);
    // How many frames every source can give now (AudioSource::kUnbounded with none).
    int readyFrames() const;
    // Frames up to `heard` have been heard: ends up to there are reported.
    void publishHeard(qint64 heard);
    // The frame of the earliest end not yet reported, or -1.
    qint64 firstPendingEnd() const;
    // The frame after the last song end mixed that no next song of the same source followed, or -1.
    qint64 lastEnd() const { return lastEnd_; }
    // A new time line (a flush, a new stream, the null sink): ends still waiting are reported now.
    void resetTimeline();

    // The longest a mix pass has taken since the last reset, in nanoseconds of wall-clock time.
    qint64 longestMixNs() const { return longestMixNs_.load(std::memory_order_relaxed); }
    void resetLongestMix() { longestMixNs_.store(0, std::memory_order_relaxed); }

private:
    struct PendingEnd {
        int slot = 0;
        quint32 generation = 0;
        quint64 serial = 0;
        qint64 frame = 0;
    };
    static constexpr int kMaxPendingEnds = 32;

    void publishEnd(const PendingEnd &end);

    Limiter limiter_;
    std::array<std::atomic<AudioSource *>, kMaxSources> sources_{};
    std::array<std::atomic<quint32>, kMaxSources> generations_{};
    std::array<PendingEnd, kMaxPendingEnds> pending_{};
    int pendingCount_ = 0;
    qint64 lastEnd_ = -1;
    qint64 position_ = 0; // mix(): frames mixed so far
    std::atomic<quint64> mixStarts_{0};
    std::atomic<quint64> mixEnds_{0};
    std::atomic<qint64> longestMixNs_{0};
};

} // namespace tombolix
