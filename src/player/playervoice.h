#pragma once

#include "mixing/audiosource.h"
#include "realtime/threadaffinity.h"

#include <QtGlobal>

#include <atomic>

namespace tombolix {

class AudioOutput;
class MidiStream;
class SampledStream;

// What one player sounds like inside the mix: its current sampled stream and its MIDI stream, muted or
// not, and the serial of the last song heard to its end.
//
// Threading: the setters and endedSerial() are for the UI thread; render(), readyFrames() and
// publishEnded() for the output thread. The two meet only in atomics. Whatever the UI thread unpublishes
// (a stream slot set back to null) stays its to free, after AudioOutput::synchronize().
class PlayerVoice final : public AudioSource {
public:
    explicit PlayerVoice(AudioOutput &output);
    ~PlayerVoice() override;

    void setSilent(bool silent)
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        silent_.store(silent, std::memory_order_relaxed);
    }
    // Sampled streams sound from slots, so that a stopped song can fade out in one while the next begins
    // in another, and a cued song waits in a third, without any of them being moved.
    static constexpr int kStreamSlots = 3;
    // As `follows`: the stream begins on the frame after the next song of another voice ends that no
    // song of that voice follows (the other player's, in a list that alternates between the players).
    static constexpr quint64 kAfterAnother = ~quint64(0);
    // Publishes `stream` in `slot` (null: the slot is empty). With `follows`, the serial of a song of this
    // voice, the stream stays silent until that song ends and then begins on the very frame after its
    // last one (a stream stopped before then never begins); with kAfterAnother the same after another
    // voice's song; with 0 it sounds from the next block.
    void setStream(int slot, SampledStream *stream, quint64 follows = 0)
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        follows_[slot].store(follows);
        streams_[slot].store(stream);
    }
    // While set, the output takes no frame past the end of the sampled song numbered `serial`: an output
    // that queues far ahead waits there until the song that follows, if any, has been put behind it.
    // 0 lets it go on.
    void holdAtEndOf(quint64 serial)
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        holdAtEndOf_.store(serial);
    }
    // UI thread: the stream in `slot` is sounding, or done: it followed its song, or never waited.
    bool begun(int slot) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return follows_[slot].load(std::memory_order_acquire) == 0;
    }
    // The MIDI stream; set before it first renders. One replaced (the output's rate changed) stays the
    // UI thread's to free, after AudioOutput::synchronize().
    void setMidiStream(MidiStream *stream)
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        midi_.store(stream);
    }
    // UI thread: while set (not 0), the MIDI stream, held back (MidiStream::playHeldForJoin) with the song
    // numbered `serial`, waits to begin on the frame after another voice's song ends, as a stream slot
    // with kAfterAnother does.
    void setMidiAfterAnother(quint64 serial)
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        midiAfterAnother_.store(serial, std::memory_order_release);
    }
    // UI thread: the latest song begun after another voice's song that has been heard to begin.
    quint64 begunHeard() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return begunHeard_.load(std::memory_order_acquire);
    }
    // The highest serial whose song has been heard to its end.
    quint64 endedSerial() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return endedSerial_.load(std::memory_order_acquire);
    }

    SongEnd render(float *out, int frames) override;
    int readyFrames() const override;
    void publishEnded(quint64 serial) override;
    bool awaitsAnother() const override;
    SongEnd beginAfterAnother(float *out, int frames, int from, quint64 &begun) override;
    void publishBegun(quint64 serial) override;

private:
    AudioOutput &output_;
    std::atomic<bool> silent_{false};
    std::atomic<SampledStream *> streams_[kStreamSlots] = {};
    std::atomic<quint64> follows_[kStreamSlots] = {};
    std::atomic<MidiStream *> midi_{nullptr};
    std::atomic<quint64> endedSerial_{0};
    std::atomic<quint64> holdAtEndOf_{0};
    std::atomic<quint64> midiAfterAnother_{0};
    std::atomic<quint64> begunHeard_{0};
    ThreadAffinity ui_;   // the thread that made the voice sets it
    ExclusiveUse mixing_; // the output thread's members: one thread at a time, whichever it is
};

} // namespace tombolix
