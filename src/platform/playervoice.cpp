#include "playervoice.h"

#include "audiooutput.h"
#include "midistream.h"
#include "sampledstream.h"

#include <algorithm>

namespace tombolix {

PlayerVoice::PlayerVoice(AudioOutput &output) : output_(output) {}

PlayerVoice::~PlayerVoice() = default;

void PlayerVoice::publishEnded(quint64 serial)
{
    // Only the output thread writes, so a plain compare is enough; a stale end never hides a newer one.
    if (serial > endedSerial_.load(std::memory_order_relaxed)) {
        // Stored before the signal, so whoever it wakes can already read the new serial.
        endedSerial_.store(serial, std::memory_order_release);
        output_.signalFromAudio();
    }
}

quint64 PlayerVoice::render(float *out, int frames, int &endedAt)
{
    // Muted sources still take their frames, so a song keeps its time.
    const float gain = silent_.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    quint64 ended = 0;
    endedAt = 0;
    for (auto &slot : streams_) {
        if (SampledStream *stream = slot.load()) {
            const int at = stream->mix(out, frames, gain);
            if (at >= 0 && stream->serial() > ended) {
                ended = stream->serial();
                endedAt = at;
            }
        }
    }
    if (MidiStream *midi = midi_.load()) {
        int at = 0;
        if (const quint64 serial = midi->mix(out, frames, gain, at); serial > ended) {
            ended = serial;
            endedAt = at;
        }
    }
    return ended;
}

int PlayerVoice::readyFrames() const
{
    int ready = kUnbounded;
    for (const auto &slot : streams_) {
        if (const SampledStream *stream = slot.load())
            ready = std::min(ready, stream->readyFrames());
    }
    if (const MidiStream *midi = midi_.load())
        ready = std::min(ready, midi->readyFrames());
    return ready;
}

} // namespace tombolix
