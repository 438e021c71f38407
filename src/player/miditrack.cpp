#include "player/miditrack.h"

#include "midi/midistream.h"
#include "player/playervoice.h"

namespace tombolix {

MidiTrack::MidiTrack(AudioOutput &output, PlayerVoice &voice) : output_(output), voice_(voice) {}

MidiTrack::~MidiTrack() = default;

void MidiTrack::prepare()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (stream_)
        return;
    // On a server the output queues a second and flushes it on a new song, so the stream may render far
    // ahead.
    rate_ = output_.sampleRate();
    stream_ = std::make_unique<MidiStream>(
        output_.sampleRate(), [output = &output_] { output->signalFromAudio(); }, MidiStream::FontSource{},
        output_.onServer() ? MidiStream::Lead::FarAhead : MidiStream::Lead::CloseBetweenSongs);
    voice_.setMidiStream(stream_.get());
}

void MidiTrack::play(const QString &path, quint64 serial, qint64 fromMicros)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    prepareAtOutputRate();
    stream_->play(path, serial, true, fromMicros); // the cue for what follows comes next
    playing_ = true;
}

void MidiTrack::playAfterAnother(const QString &path, quint64 serial)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    prepareAtOutputRate();
    stream_->playHeldForJoin(path, serial, true);
    voice_.setMidiAfterAnother(serial);
    playing_ = true;
}

void MidiTrack::prepareAtOutputRate()
{
    prepare();
    if (rate_ == output_.sampleRate())
        return;
    {
        AudioOutput::MixLock lock(output_);
        voice_.setMidiStream(nullptr);
    }
    output_.synchronize();
    stream_.reset(); // what still rang of the last song at the old rate goes with it
    prepare();
}

void MidiTrack::stop(const AudioOutput::MixLock &, int fadeFrames)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!playing_)
        return;
    voice_.setMidiAfterAnother(0); // a song held for another player's end goes unheard
    stream_->stop(fadeFrames);
    playing_ = false;
}

bool MidiTrack::refused(quint64 serial)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!playing_ || stream_->failedSerial() != serial)
        return false;
    playing_ = false;
    stream_->release(); // what still rings of the song before goes on
    return true;
}

const char *MidiTrack::failure() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return stream_ ? stream_->failure() : nullptr;
}

bool MidiTrack::begun(quint64 serial) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return stream_ && stream_->startedSerial() >= serial;
}

qint64 MidiTrack::lengthMicros(quint64 serial) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return stream_ ? stream_->lengthMicros(serial) : -1;
}

void MidiTrack::release(const AudioOutput::MixLock &)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    stream_->release();
}

void MidiTrack::cue(const QString &path, quint64 serial, quint64 follows)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    stream_->cue(path, serial, follows);
}

void MidiTrack::withdrawCue()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (stream_)
        stream_->cue({}, 0, 0);
}

} // namespace tombolix
