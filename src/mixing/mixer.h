#pragma once

#include "mixing/audiosource.h"
#include "mixing/limiter.h"
#include "realtime/threadaffinity.h"

#include <QtGlobal>

#include <array>
#include <atomic>
#include <vector>

namespace tombolix {

// The mix of the output: the registered sources, summed and kept within full scale by the limiter, on
// one time line of frames, and the song ends found in it. A back end (the server stream, the SDL
// device, the null sink) pulls from it on its audio thread; ends are reported to their source at once
// on a back end that plays what it is given at once, or when the back end says their frame is heard.
//
// Pause and gain: the mix keeps the last kReplayMs of what it took from the sources (before gain and
// limiter) in a replay ring, and every kRewriteBlockFrames of its time line where it was then (the
// frame of the ring, the fades, the gain ramp, the limiter). A pause fades out over kFadeFrames and then
// takes nothing more from the sources; a resume fades in; a new gain (the user's volume) is ramped to
// over kGainRampFrames, before the limiter. A back end that queues (a server) takes the mix back to a
// frame a little ahead of the listener (rewindTo()) and writes the queue again from there: each queued
// position keeps its frame, the fade or the ramp falls where the listener is about to be, and the frames
// after a fade-out, already taken from the sources, play again from the ring on resume. Song ends are
// kept on the sources' own count of frames, so an end not yet heard stays on its frame across a pause,
// a rewind and a new stream.
//
// Threading: addSource(), removeSource(), synchronize() and setRate() are for the thread that owns the
// output (setRate() only while no audio thread runs); setPaused() and setGain() for any thread (the
// audio thread takes them up at its next pass); the rest for the one audio thread of the back end, or
// for the owner while it holds that back end's lock (a server stream's flush or rewrite). Sources are read through
// atomics.
class Mixer {
public:
    static constexpr int kMaxSources = 8;
    // A pause or resume is a fade this long (about 5 ms at 48 kHz): short enough to sound at once,
    // long enough not to click.
    static constexpr int kFadeFrames = 256;
    // A change of gain is ramped over this many frames.
    static constexpr int kGainRampFrames = 256;
    // What the replay ring holds: more than a server queues ahead of the listener (a second, plus the
    // sink's own latency).
    static constexpr int kReplayMs = 2500;
    // The time line can be taken back to any multiple of this (about 2.7 ms at 48 kHz).
    static constexpr int kRewriteBlockFrames = 128;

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
    qint64 lastEnd() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
        return lastEnd_ < 0 ? -1 : toTimeline(lastEnd_);
    }
    // A new time line (a flush, a new stream, the null sink): ends still waiting are reported now, unless
    // the mix is paused or still owes frames from its ring, which then play on the new time line.
    void resetTimeline();
    // What was queued is dropped for good (a flush for a command) and the time line goes on from `heard`:
    // ends still waiting are reported now and the frames the ring owes are forgotten, so the mix goes on
    // from what the sources give now.
    void dropQueued(qint64 heard);
    // The back end writes its time line again from the first multiple of kRewriteBlockFrames at or after
    // `earliest` (and before `end`) that a pass mixed since the last new time line and whose frames the
    // ring still holds: the mix is taken back to where it was there, and the next pass mixes from it
    // with the pause and gain asked for now. Returns that frame, or -1 when there is none. Ends stay
    // where they are.
    qint64 rewindTo(qint64 earliest, qint64 end);
    // After rewindTo(): a cut that does not click. From the frame it took the mix back to, what the ring
    // replays fades out over kFadeFrames and the rest of what it owes is forgotten, as dropQueued()
    // forgets it (ends in that rest are reported then); the mix goes on from what the sources give now,
    // faded in. What the sources gave before the rewind is the only thing faded: the owner silences
    // what it cuts away before it starts what follows.
    void cutAfterFade();

    // Any thread: true holds the mix (fade out, then take nothing more from the sources and give
    // silence); false lets it go on (fade in).
    void setPaused(bool paused) { pauseWanted_.store(paused, std::memory_order_release); }
    // Audio thread (or the back end's lock): the pause asked for has faded out, and nothing is mixed.
    bool silent() const;
    // Audio thread (or the back end's lock): the last pass ended faded out, whatever is asked now.
    bool fadedOut() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
        return fadeLevel_ == 0;
    }
    // Any thread: the gain (0 to 1) the mix is ramped to, before the limiter.
    void setGain(float gain) { gainWanted_.store(gain, std::memory_order_relaxed); }
    float gain() const { return gainWanted_.load(std::memory_order_relaxed); }

    // The longest a mix pass has taken since the last reset, in nanoseconds of wall-clock time.
    qint64 longestMixNs() const { return longestMixNs_.load(std::memory_order_relaxed); }
    void resetLongestMix() { longestMixNs_.store(0, std::memory_order_relaxed); }

private:
    struct PendingEnd {
        int slot = 0;
        quint32 generation = 0;
        quint64 serial = 0;
        qint64 frame = 0;
        bool begun = false; // not an end: the song that began after another source's (publishBegun)
    };
    static constexpr int kMaxPendingEnds = 32;

    void publishEnd(const PendingEnd &end);
    // Every end still waiting is reported now, as heard; the songs begun after another source's in what
    // is dropped are not.
    void publishAllDropped();
    // The same for the ends in source frames [from, to), which a cut leaves unheard.
    void publishDropped(qint64 from, qint64 to);
    // The cut asked of cutAfterFade() has faded out: the ring's frames still owed are forgotten.
    void cut();
    // Mixes and shapes (fades, gain) up to `frames` frames of one block into `block`; returns how many,
    // fewer where a fade-out ends first.
    int shape(float *block, int frames, bool fadingOut);
    void pend(const PendingEnd &end);
    void takeRequests();
    // Mixes `frames` frames into `out` from the ring, then from the sources; fades and gain not applied.
    void pull(float *out, int frames);
    void keep(const float *mixed, int frames);
    // Mixes the sources' next `frames` frames into `block` and keeps them in the ring.
    void take(float *block, int frames);
    // The time line's frame of source frame `frame`, and back (offset_ as of the last pass).
    qint64 toTimeline(qint64 frame) const { return frame - offset_; }
    // Where the mix was at the start of a block of the time line: all a rewrite from there needs.
    struct Snapshot {
        qint64 at = -1;         // the time line's frame
        quint64 timeline = 0;   // timeline_ then
        qint64 playFrom = 0;
        int fadeLevel = 0;
        float gain = 1.0f;
        float gainTarget = 1.0f;
        float gainStep = 0.0f;
        int gainLeft = 0;
        bool cutting = false;
        qint64 cutTo = 0;
        Limiter::State limiter;
    };
    void keepSnapshot(qint64 at);

    Limiter limiter_;
    std::array<std::atomic<AudioSource *>, kMaxSources> sources_{};
    std::array<std::atomic<quint32>, kMaxSources> generations_{};
    std::array<PendingEnd, kMaxPendingEnds> pending_{};
    int pendingCount_ = 0;
    qint64 lastEnd_ = -1; // in frames taken from the sources, as are the pending ends
    qint64 position_ = 0; // mix(): frames mixed so far
    // Frames taken from the sources so far, the next one the mix plays (before taken_ while the ring
    // owes frames), and the difference between that count and the time line of the last pass.
    qint64 taken_ = 0;
    qint64 playFrom_ = 0;
    qint64 offset_ = 0;
    std::vector<float> ring_; // the last ringFrames_ frames taken, stereo, at frame % ringFrames_
    qint64 ringFrames_ = 0;
    // One per block of the ring's length, at (at / kRewriteBlockFrames) % size; only those of the
    // current time line count.
    std::vector<Snapshot> snapshots_;
    quint64 timeline_ = 0;
    std::atomic<bool> pauseWanted_{false};
    bool paused_ = false; // taken up by the audio thread: fading out or silent
    // cutAfterFade(): the ring's frames fade out, then the mix skips to source frame cutTo_, the first
    // the sources gave after the cut was asked for.
    bool cutting_ = false;
    qint64 cutTo_ = 0;
    int fadeLevel_ = kFadeFrames + 1; // the pause fade's gain now, in steps of 1 / (kFadeFrames + 1)
    std::atomic<float> gainWanted_{1.0f};
    float gainTarget_ = 1.0f;
    float gain_ = 1.0f;
    float gainStep_ = 0.0f;
    int gainLeft_ = 0;
    std::atomic<quint64> mixStarts_{0};
    std::atomic<quint64> mixEnds_{0};
    std::atomic<qint64> longestMixNs_{0};
    ThreadAffinity owner_; // the thread that made the mix: the output's
    ExclusiveUse pass_;    // the audio thread's members: one thread at a time, whichever it is
};

} // namespace tombolix
