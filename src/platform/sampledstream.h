#pragma once

#include "framering.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tombolix {

class SampledFile;

// One playback of a sound file: a decoder thread reads the file ahead into a bounded ring, and the audio
// thread takes frames from the ring. The song's end is known to the frame.
//
// Threading: constructed and destroyed on the UI thread; mix() on the audio thread only. Destroy it only
// after the audio thread can no longer reach it (AudioOutput::synchronize()). The decoder thread and the
// audio thread share nothing but the ring and the atomic end flag; the mutex is the decoder's and the
// UI thread's only, for waking the decoder when it must quit.
class SampledStream {
public:
    // Ring size: long enough to ride out a slow disk, short enough that a stream costs little memory.
    static constexpr int kRingFrames = 32768;
    // A stopped song fades out over this many frames (about 5 ms) instead of stopping with a click.
    static constexpr int kFadeFrames = 256;

    // Decodes the first block at once, so the song can sound in the very next output period, then starts
    // the decoder thread for the rest. `serial` names the "Play" this stream belongs to.
    SampledStream(std::unique_ptr<SampledFile> file, quint64 serial);
    ~SampledStream();
    SampledStream(const SampledStream &) = delete;
    SampledStream &operator=(const SampledStream &) = delete;

    quint64 serial() const { return serial_; }
    // The thread that calls mix(), for diagnostics: frames decoded and not yet mixed, and whether the
    // decoder has put the file's last frame in the ring.
    int framesBuffered() const { return ring_.readable(); }
    bool fullyDecoded() const { return decoded_.load(std::memory_order_acquire); }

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

private:
    void decode();
    void stopDecoder();

    const quint64 serial_;
    std::unique_ptr<SampledFile> file_;
    FrameRing ring_;
    std::atomic<bool> decoded_{false};  // the decoder has put the file's last frame in the ring
    std::atomic<bool> fading_{false};
    std::atomic<int> fadeFrames_{kFadeFrames}; // published before fading_
    bool ended_ = false;           // audio thread only: the end has been reported
    int fadeLeft_ = -1;            // audio thread only; -1 until the fade begins
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false; // guarded by mutex_
    std::thread decoder_;
};

} // namespace tombolix
