#include "playervoice.h"

#include "audiooutput.h"
#include "midirenderer.h"
#include "sampledstream.h"

#include <algorithm>

namespace tombolix {

PlayerVoice::PlayerVoice(AudioOutput &output)
    : output_(output), scratch_(std::make_unique<float[]>(2 * kScratchFrames))
{
}

PlayerVoice::~PlayerVoice() = default;

void PlayerVoice::reportEnded(quint64 serial)
{
    // Only the audio thread writes, so a plain compare is enough; a stale end never hides a newer one.
    if (serial > endedSerial_.load(std::memory_order_relaxed)) {
        endedSerial_.store(serial, std::memory_order_release);
        output_.signalFromAudio();
    }
}

void PlayerVoice::render(float *out, int frames)
{
    const bool silent = silent_.load(std::memory_order_relaxed);
    for (auto &slot : streams_) {
        if (SampledStream *stream = slot.load()) {
            // Muted streams still take their frames, so the song keeps its time.
            if (stream->mix(out, frames, silent ? 0.0f : 1.0f) >= 0)
                reportEnded(stream->serial());
        }
    }
    if (MidiRenderer *renderer = midi_.load())
        renderMidi(*renderer, out, frames, silent);
}

void PlayerVoice::renderMidi(MidiRenderer &renderer, float *out, int frames, bool silent)
{
    // Read before rendering: an end found in this block belongs to the song that was current when the
    // block began.
    const quint64 serial = midiSerial_.load();
    bool ended = false;
    int endedAt = 0;
    if (!silent) {
        renderer.render(out, frames, ended, endedAt);
    } else {
        // The synthesizer only adds, so a muted block goes to scratch and is dropped.
        for (int done = 0; done < frames;) {
            const int n = std::min(kScratchFrames, frames - done);
            std::fill(scratch_.get(), scratch_.get() + 2 * n, 0.0f);
            bool blockEnded = false;
            renderer.render(scratch_.get(), n, blockEnded, endedAt);
            ended = ended || blockEnded;
            done += n;
        }
    }
    if (ended && serial != 0)
        reportEnded(serial);
}

} // namespace tombolix
