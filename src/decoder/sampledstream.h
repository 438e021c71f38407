#pragma once

#include "realtime/framering.h"
#include "realtime/stopfade.h"
#include "realtime/threadaffinity.h"
#include "realtime/workerthread.h"

#include <QtGlobal>

#include <atomic>
#include <memory>

namespace tombolix {

class SampledFile;

// One playback of a sound file: a decoder thread reads the file ahead into a bounded ring, and the audio
// thread takes frames from the ring. The song's end is known to the frame.
//
// Threading: constructed and destroyed on the UI thread; mix() on the audio thread only. Destroy it only
// after the audio thread can no longer reach it (AudioOutput::synchronize()). The decoder thread and the
// audio thread share nothing but the ring and the atomic end flag. The decoder sleeps while the ring has
// less than kRefillFrames of room, without a timeout: mix() wakes it when it has made that much room,
// fadeOut() and the destructor when it is to quit. A stream nobody reads (a pause) costs no wake-up.
class SampledStream {
public:
    // Ring size: long enough to ride out a slow disk, short enough that a stream costs little memory.
    static constexpr int kRingFrames = 65536;
    // The room the decoder waits for once the ring is full: a quarter of it (0.34 s at 48 kHz), so it
    // wakes a few times a second while the song plays and refills long before the output could drain it.
    static constexpr int kRefillFrames = kRingFrames / 4;
    // A stopped song fades out over this many frames (about 5 ms) instead of stopping with a click.
    static constexpr int kFadeFrames = StopFade::kFrames;
    // What the constructor reads before the decoder thread starts (and what a file primed ahead of its
    // stream holds, so that the thread that makes the stream reads nothing).
    static constexpr int kFirstBlockFrames = 4096;

    // Decodes the first block at once, so the song can sound in the very next output period, then starts
    // the decoder thread for the rest. `serial` names the "Play" this stream belongs to.
    SampledStream(std::unique_ptr<SampledFile> file, quint64 serial);
    ~SampledStream();
    SampledStream(const SampledStream &) = delete;
    SampledStream &operator=(const SampledStream &) = delete;

    quint64 serial() const { return serial_; }
    // The thread that calls mix(), for diagnostics: frames decoded and not yet mixed, and whether the
    // decoder has put the file's last frame in the ring.
    int framesBuffered() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
        return ring_.readable();
    }
    bool fullyDecoded() const { return decoded_.load(std::memory_order_acquire); }
    // The thread that made it, before it is handed to the mix: the file gave not one frame (a header
    // that reads over audio that does not), so there is nothing to play, nor an end to wait for.
    bool givesNothing() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return fullyDecoded() && ring_.readable() == 0;
    }

    // Audio thread: adds up to `frames` frames, times `gain`, into `out`. Returns the index within this
    // block of the first frame after the song's last one the first time the song runs out, else -1. If
    // the decoder falls behind, the missing frames are silence and the song goes on.
    int mix(float *out, int frames, float gain);
    // Audio thread: frames mix() can give before a late decoder would be heard as silence.
    int readyFrames() const;
    // Audio thread: the same, counting the song's end as a wall: frames before it, once it is decoded.
    int framesBeforeEnd() const;

    // UI thread: the song stops. From the next block on, the stream fades to silence over `fadeFrames`
    // (none: it falls silent at once, for an output that fades what is already queued itself), then
    // stays silent and never reports an end; its decoder quits.
    void fadeOut(int fadeFrames = kFadeFrames);
    // Any thread: fadeOut() has been called.
    bool stopped() const { return fading_.load(std::memory_order_acquire); }

    // UI thread, once the audio thread can no longer reach it: frees the stream where that cannot wait
    // for a file system. Its decoder is told to quit and is waited for kReleaseWaitMs at most; one that
    // has not ended by then is in a read that does not answer (a network share gone, a hung FUSE file
    // system), and the stream is handed to a thread of its own that frees it whenever the read returns,
    // so that a stop, a song change or the exit never waits on it.
    static constexpr int kReleaseWaitMs = 100;
    static void release(std::unique_ptr<SampledStream> stream);

private:
    void decode();

    ThreadAffinity ui_;   // the thread that made the stream stops it
    ExclusiveUse mixing_; // the audio thread's members: one thread at a time, whichever it is
    const quint64 serial_;
    std::unique_ptr<SampledFile> file_;
    FrameRing ring_;
    std::atomic<bool> decoded_{false};  // the decoder has put the file's last frame in the ring
    std::atomic<bool> fading_{false};
    std::atomic<int> fadeFrames_{kFadeFrames}; // published before fading_
    bool ended_ = false;           // audio thread only: the end has been reported
    bool fadeBegun_ = false;       // audio thread only
    StopFade fade_;                // audio thread only
    WorkerThread decoder_;
};

} // namespace tombolix
