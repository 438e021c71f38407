/*
 * Moves sampled songs through the three slots of a voice. A new song is decoded into a stream, put
 * in a free slot and published to the voice, either to sound at once or to wait behind another
 * song. Taking over a cued song only shifts the slot indices, since its stream is already in
 * place. Stopped streams keep their slots while they fade, until a later song needs the slot.
 */
#include "player/sampledtrack.h"

#include "decoder/sampledfile.h"
#include "decoder/sampledstream.h"
#include "player/playervoice.h"

namespace tombolix {

// The header sizes its arrays with a literal 3 while the loops here run to kStreamSlots, so the
// two must agree.
static_assert(PlayerVoice::kStreamSlots == 3, "one stream per slot of the voice");

SampledTrack::SampledTrack(AudioOutput &output, PlayerVoice &voice) : output_(output), voice_(voice) {}

SampledTrack::~SampledTrack()
{
    for (std::unique_ptr<SampledStream> &stream : streams_)
        SampledStream::release(std::move(stream));
}

namespace {
qint64 lengthOf(const SampledFile &file)
{
    // Microseconds: 441000 frames at 44100 Hz give 10000000. A file without a rate gives -1, the
    // same answer as an unknown song.
    return file.fileRate() > 0 ? file.fileFrames() * 1000000 / file.fileRate() : -1;
}
} // namespace

bool SampledTrack::start(std::unique_ptr<SampledFile> file, quint64 serial, int cuedSlot, quint64 wall,
                         const std::function<void(const AudioOutput::MixLock &)> &published)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // Read now, because the file is moved into the stream on the next line.
    const qint64 length = lengthOf(*file);
    auto stream = std::make_unique<SampledStream>(std::move(file), serial);
    if (stream->givesNothing())
        return false;
    std::unique_ptr<SampledStream> retired; // freed after the lock is released
    {
        AudioOutput::MixLock lock(output_);
        voice_.holdAtEndOf(wall);
        const int slot = freeSlot(cuedSlot);
        previousSlot_ = slot_;
        slot_ = slot;
        retired = take(slot_);
        streams_[slot_] = std::move(stream);
        lengths_[slot_] = length;
        voice_.setStream(slot_, streams_[slot_].get());
        playing_ = true;
        published(lock);
    }
    SampledStream::release(std::move(retired));
    return true;
}

void SampledTrack::stop(const AudioOutput::MixLock &, int fadeFrames, int cuedSlot)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A cued stream that sounds is the latest song by now.
    if (cuedSlot >= 0 && cuedSlot != slot_ && streams_[cuedSlot])
        streams_[cuedSlot]->fadeOut(fadeFrames);
    if (playing_) {
        // While playing_ is set, slot_ holds a stream, so no null check is needed.
        streams_[slot_]->fadeOut(fadeFrames);
        playing_ = false;
    }
}

void SampledTrack::ended()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // After a stop the stream may still be fading, so it stays in its slot.
    if (!playing_)
        return;
    playing_ = false;
    SampledStream::release(take(slot_));
}

int SampledTrack::arm(std::unique_ptr<SampledFile> file, quint64 serial, quint64 follows, int cuedSlot)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const qint64 length = lengthOf(*file);
    auto stream = std::make_unique<SampledStream>(std::move(file), serial);
    if (stream->givesNothing())
        return -1;
    const int slot = freeSlot(cuedSlot);
    SampledStream::release(take(slot));
    streams_[slot] = std::move(stream);
    lengths_[slot] = length;
    voice_.setStream(slot, streams_[slot].get(), follows);
    return slot;
}

qint64 SampledTrack::lengthMicros(quint64 serial) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // Searching by serial also finds a cued song or the one before; an emptied slot's old length
    // is never returned.
    for (int slot = 0; slot < PlayerVoice::kStreamSlots; ++slot) {
        if (streams_[slot] && streams_[slot]->serial() == serial)
            return lengths_[slot];
    }
    return -1;
}

bool SampledTrack::cueBegun(const SongCue::Song &cued) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return cued.slot >= 0 && voice_.begun(cued.slot);
}

void SampledTrack::silence(const SongCue::Song &cued)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (cued.slot >= 0 && streams_[cued.slot])
        streams_[cued.slot]->fadeOut(0); // it will never begin
}

void SampledTrack::takeOver(const SongCue::Song &cued)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    previousSlot_ = slot_;
    slot_ = cued.slot;
    playing_ = true;
}

void SampledTrack::holdAtEndOf(quint64 serial)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    voice_.holdAtEndOf(serial);
}

std::unique_ptr<SampledStream> SampledTrack::take(int slot)
{
    if (!streams_[slot])
        return nullptr;
    {
        // A server stream asks the voice how much is ready outside a mix pass, under this lock only.
        AudioOutput::MixLock lock(output_);
        voice_.setStream(slot, nullptr);
    }
    // A mix pass may have loaded the pointer before it was cleared, so the stream is handed over
    // only after this.
    output_.synchronize();
    return std::move(streams_[slot]);
}

int SampledTrack::freeSlot(int cuedSlot) const
{
    // At most two of the three slots are barred, so one is found. With slot_ 2, previousSlot_ 0
    // and cuedSlot 1, only 0 is left, and the song before gives up its slot even if still fading.
    int fallback = -1;
    for (int slot = 0; slot < PlayerVoice::kStreamSlots; ++slot) {
        if (slot == slot_ || slot == cuedSlot)
            continue;
        if (slot != previousSlot_)
            return slot;
        fallback = slot;
    }
    return fallback;
}

} // namespace tombolix
