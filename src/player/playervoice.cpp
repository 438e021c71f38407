#include "player/playervoice.h"

#include "decoder/sampledstream.h"
#include "midi/midistream.h"
#include "output/audiooutput.h"

#include <algorithm>

namespace tombolix {

PlayerVoice::PlayerVoice(AudioOutput &output) : output_(output) {}

PlayerVoice::~PlayerVoice() = default;

void PlayerVoice::publishEnded(quint64 serial)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // Only the output thread writes, so a plain compare is enough; a stale end never hides a newer one.
    if (serial > endedSerial_.load(std::memory_order_relaxed)) {
        endedSerial_.store(serial, std::memory_order_release);
        output_.signalFromAudio();
    }
}

AudioSource::SongEnd PlayerVoice::render(float *out, int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // Muted sources still take their frames, so a song keeps its time.
    const float gain = silent_.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    SongEnd latest;
    const auto note = [&latest](quint64 serial, int at) {
        if (serial > latest.serial)
            latest = {serial, at, false};
    };
    SampledStream *waiting[kStreamSlots] = {};
    quint64 endedHere[kStreamSlots] = {};
    int endedAt[kStreamSlots] = {};
    for (int s = 0; s < kStreamSlots; ++s) {
        SampledStream *stream = streams_[s].load();
        if (!stream)
            continue;
        if (follows_[s].load(std::memory_order_relaxed) != 0) {
            waiting[s] = stream;
            continue;
        }
        if (const int at = stream->mix(out, frames, gain); at >= 0) {
            endedHere[s] = stream->serial();
            endedAt[s] = at;
            note(endedHere[s], at);
        }
    }
    // A cued stream takes over on the frame after its song's last one, within this very block.
    for (int s = 0; s < kStreamSlots; ++s) {
        if (!waiting[s])
            continue;
        const quint64 follows = follows_[s].load(std::memory_order_relaxed);
        for (int e = 0; e < kStreamSlots; ++e) {
            if (endedHere[e] != follows || endedHere[e] == 0)
                continue;
            if (waiting[s]->stopped())
                break; // withdrawn: it never begins
            follows_[s].store(0, std::memory_order_release);
            const int from = endedAt[e];
            if (latest.serial == follows)
                latest.followed = true;
            if (const int at = waiting[s]->mix(out + 2 * static_cast<std::ptrdiff_t>(from), frames - from, gain);
                at >= 0)
                note(waiting[s]->serial(), from + at);
            break;
        }
    }
    if (MidiStream *midi = midi_.load()) {
        int at = 0;
        bool followed = false;
        if (const quint64 serial = midi->mix(out, frames, gain, at, &followed); serial > latest.serial)
            latest = {serial, at, followed};
    }
    return latest;
}

bool PlayerVoice::awaitsAnother() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // A MIDI song held for a join waits only once its synthesizer has begun it: one not ready by the
    // other's end is not joined, and the player flushes it in as any song nothing cued.
    if (const MidiStream *midi = midi_.load();
        midi && midiAfterAnother_.load(std::memory_order_acquire) != 0 && midi->joinReady())
        return true;
    for (int s = 0; s < kStreamSlots; ++s) {
        if (follows_[s].load(std::memory_order_relaxed) == kAfterAnother && streams_[s].load())
            return true;
    }
    return false;
}

AudioSource::SongEnd PlayerVoice::beginAfterAnother(float *out, int frames, int from, quint64 &begun)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    const float gain = silent_.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    SongEnd latest;
    begun = 0;
    for (int s = 0; s < kStreamSlots; ++s) {
        SampledStream *stream = streams_[s].load();
        if (!stream || follows_[s].load(std::memory_order_relaxed) != kAfterAnother)
            continue;
        if (stream->stopped())
            continue; // withdrawn: it never begins
        follows_[s].store(0, std::memory_order_release);
        begun = std::max(begun, stream->serial());
        if (const int at = stream->mix(out + 2 * static_cast<std::ptrdiff_t>(from), frames - from, gain);
            at >= 0 && stream->serial() > latest.serial)
            latest = {stream->serial(), from + at, false};
    }
    MidiStream *midi = midi_.load();
    const bool midiJoins = midi && midi->joinReady();
    if (const quint64 serial = midiJoins ? midiAfterAnother_.exchange(0, std::memory_order_acq_rel) : 0;
        serial != 0) {
        midi->join();
        begun = std::max(begun, serial);
        int at = 0;
        bool followed = false;
        if (const quint64 ended =
                midi->mix(out + 2 * static_cast<std::ptrdiff_t>(from), frames - from, gain, at, &followed);
            ended > latest.serial)
            latest = {ended, from + at, followed};
    }
    return latest;
}


void PlayerVoice::publishBegun(quint64 serial)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // Only the output thread writes, as for the ends.
    if (serial > begunHeard_.load(std::memory_order_relaxed)) {
        begunHeard_.store(serial, std::memory_order_release);
        output_.signalFromAudio();
    }
}

int PlayerVoice::readyFrames() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    int ready = kUnbounded;
    const quint64 held = holdAtEndOf_.load();
    for (const auto &slot : streams_) {
        if (const SampledStream *stream = slot.load())
            ready = std::min(ready, held != 0 && stream->serial() == held ? stream->framesBeforeEnd()
                                                                          : stream->readyFrames());
    }
    if (const MidiStream *midi = midi_.load())
        ready = std::min(ready, midi->readyFrames());
    return ready;
}

} // namespace tombolix
