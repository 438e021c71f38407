#pragma once

#include "audiosource.h"

#include <QtGlobal>

#include <atomic>
#include <memory>

namespace tombolix {

class AudioOutput;
class MidiRenderer;
class SampledStream;

// What one player sounds like inside the mix: its current sampled stream and its synthesizer, muted or
// not, and the serial of the last song the audio thread saw run out.
//
// Threading: the setters and endedSerial() are for the UI thread; render() for the audio thread. The two
// meet only in atomics. Whatever the UI thread unpublishes (a stream slot set back to null) stays its to
// free, after AudioOutput::synchronize().
class PlayerVoice final : public AudioSource {
public:
    explicit PlayerVoice(AudioOutput &output);
    ~PlayerVoice() override;

    void setSilent(bool silent) { silent_.store(silent, std::memory_order_relaxed); }
    // Sampled streams sound from two slots, so that a stopped song can fade out in one while the next
    // begins in the other without either being moved.
    static constexpr int kStreamSlots = 2;
    void setStream(int slot, SampledStream *stream) { streams_[slot].store(stream); }
    // The synthesizer; set once, before it first renders, and kept until the voice leaves the mix.
    void setMidiRenderer(MidiRenderer *renderer) { midi_.store(renderer); }
    // The serial of the MIDI song about to begin, or 0 while none plays. Set it before the song begins
    // and clear it before the song is stopped, so an end is never credited to the wrong "Play".
    void setMidiSerial(quint64 serial) { midiSerial_.store(serial); }
    // The highest serial whose song has run out.
    quint64 endedSerial() const { return endedSerial_.load(std::memory_order_acquire); }

    void render(float *out, int frames) override;

private:
    void reportEnded(quint64 serial);
    void renderMidi(MidiRenderer &renderer, float *out, int frames, bool silent);

    // Largest block the synthesizer renders into the scratch buffer at once while muted.
    static constexpr int kScratchFrames = 1024;

    AudioOutput &output_;
    std::atomic<bool> silent_{false};
    std::atomic<SampledStream *> streams_[kStreamSlots] = {};
    std::atomic<MidiRenderer *> midi_{nullptr};
    std::atomic<quint64> midiSerial_{0};
    std::atomic<quint64> endedSerial_{0};
    std::unique_ptr<float[]> scratch_; // audio thread only
};

} // namespace tombolix
