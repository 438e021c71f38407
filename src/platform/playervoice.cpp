#include "playervoice.h"

#include "audiooutput.h"
#include "midistream.h"
#include "sampledstream.h"

namespace tombolix {

PlayerVoice::PlayerVoice(AudioOutput &output) : output_(output) {}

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
    // Muted sources still take their frames, so a song keeps its time.
    const float gain = silent_.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    for (auto &slot : streams_) {
        if (SampledStream *stream = slot.load()) {
            if (stream->mix(out, frames, gain) >= 0)
                reportEnded(stream->serial());
        }
    }
    if (MidiStream *midi = midi_.load()) {
        int at = 0;
        if (const quint64 serial = midi->mix(out, frames, gain, at))
            reportEnded(serial);
    }
}

} // namespace tombolix
