#include "mediacontrol.h"

#include "audiooutput.h"
#include "filebytes.h"
#include "midirenderer.h"
#include "midistream.h"
#include "playervoice.h"
#include "sampledfile.h"
#include "sampledstream.h"

#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <optional>

namespace tombolix {

namespace {
// Enough of the head of a file to tell a MIDI file (plain or RIFF-wrapped) from anything else.
constexpr qint64 kSniffBytes = 16;
} // namespace

MediaControl::MediaControl(DeviceBinding binding, QObject *parent) : MediaPlayer(parent), binding_(binding) {}

MediaControl::~MediaControl()
{
    halt();
    if (voice_)
        output_->removeSource(voice_.get()); // the audio thread lets go of the voice and its synthesizer
}

void MediaControl::setFileName(const QString &path)
{
    fileName_ = path;
}

void MediaControl::setFrom(qint64 position)
{
    from_ = position;
}

void MediaControl::setSilent(bool silent)
{
    silent_ = silent;
    if (voice_)
        voice_->setSilent(silent);
}

void MediaControl::setCommand(QStringView command)
{
    if (command == u"Open")
        open();
    else if (command == u"Play")
        play();
    else if (command == u"Stop")
        stop();
    else if (command == u"Close")
        close();
}

bool MediaControl::ensureOutput()
{
    if (voice_)
        return true;
    std::shared_ptr<AudioOutput> output = AudioOutput::shared();
    auto voice = std::make_unique<PlayerVoice>(*output);
    voice->setSilent(silent_);
    if (!output->addSource(voice.get()))
        return false;
    output_ = std::move(output);
    voice_ = std::move(voice);
    connect(output_.get(), &AudioOutput::sourcesSignalled, this, &MediaControl::checkEnded);
    return true;
}

MidiStream &MediaControl::midiStream()
{
    if (!midi_) {
        // On a server the output queues a second and flushes it on a new song, so the stream may render
        // far ahead.
        midi_ = std::make_unique<MidiStream>(
            output_->sampleRate(), [output = output_.get()] { output->signalFromAudio(); }, MidiStream::FontSource{},
            output_->onServer() ? MidiStream::Lead::FarAhead : MidiStream::Lead::CloseBetweenSongs);
        voice_->setMidiStream(midi_.get());
    }
    return *midi_;
}

void MediaControl::open()
{
    close(); // a new "Open" ends the current playback and forgets the file opened before
    openedPath_ = fileName_;
    opened_ = Opened::Failed;
    // Only regular files play: reading a FIFO or a device node could block the UI thread for ever.
    if (!isPlainFile(openedPath_) || !ensureOutput())
        return;
    // Only the head is read here: the synthesizer's thread reads and checks the whole song when it
    // plays, so a large file never holds up the window.
    QFile file;
    if (!openForReading(file, openedPath_))
        return;
    const bool midi = MidiRenderer::looksLikeMidi(file.read(kSniffBytes));
    if (midi) {
        if (file.size() <= MidiRenderer::kMaxFileBytes) {
            midiStream();
            opened_ = Opened::Midi;
        }
    } else if (binding_ == DeviceBinding::ByContent) {
        file.close();
        file_ = SampledFile::open(openedPath_, output_->sampleRate());
        if (file_)
            opened_ = Opened::Sampled;
    }
}

void MediaControl::play()
{
    stop(); // a second "Play" ends the first one, with its own notification
    ++serial_;
    owed_ = true;

    if (opened_ == Opened::Sampled) {
        if (!file_) // played before: read it again from the start
            file_ = SampledFile::open(openedPath_, output_->sampleRate());
        if (file_) {
            file_->seek(from_);
            output_->hold();
            holdsOutput_ = true;
            startStream(std::move(file_));
            return;
        }
    } else if (opened_ == Opened::Midi) {
        // The output starts when the synthesizer's thread says the song began: a broken file must not
        // open a device.
        midi_->play(openedPath_, serial_);
        midiPlaying_ = true;
        return;
    }
    failLater();
}

void MediaControl::failLater()
{
    QTimer::singleShot(kFailureDelayMs, this, [this, serial = serial_] {
        if (owed_ && serial_ == serial) {
            owed_ = false;
            Q_EMIT finished(kFailed);
        }
    });
}

void MediaControl::stop()
{
    answer(kStopped);
    halt();
}

void MediaControl::close()
{
    stop();
    file_.reset();
    opened_ = Opened::None;
}

void MediaControl::answer(Code code)
{
    if (!owed_)
        return;
    owed_ = false;
    QMetaObject::invokeMethod(this, [this, code] { Q_EMIT finished(code); }, Qt::QueuedConnection);
}

void MediaControl::startStream(std::unique_ptr<SampledFile> file)
{
    auto stream = std::make_unique<SampledStream>(std::move(file), serial_);
    // The song is heard at once, not after what the output has queued: no mix pass may take its
    // first frames before the queue is flushed. With another player sounding nothing is flushed, and
    // the song follows what is queued.
    const bool flush = output_->canFlush(holdsOutput_ ? 1 : 0);
    AudioOutput::MixLock lock(*output_);
    // The other slot holds the song before the last one, long faded out by now.
    slot_ ^= 1;
    retireStream(slot_);
    streams_[slot_] = std::move(stream);
    voice_->setStream(slot_, streams_[slot_].get());
    streamPlaying_ = true;
    if (flush)
        output_->flush();
}

void MediaControl::halt()
{
    // Stopping the only player that sounds flushes what the output queued: the stop is heard at once
    // (the streams' own fades would begin a second later in the song, so they are skipped).
    const bool sounding = streamPlaying_ || midiPlaying_;
    const bool flush = sounding && output_->canFlush(holdsOutput_ ? 1 : 0);
    const int fade = flush ? 0 : SampledStream::kFadeFrames;
    std::optional<AudioOutput::MixLock> lock;
    if (sounding)
        lock.emplace(*output_);
    if (streamPlaying_) {
        streams_[slot_]->fadeOut(fade);
        streamPlaying_ = false;
    }
    if (midiPlaying_) {
        midi_->stop(fade);
        midiPlaying_ = false;
    }
    if (flush)
        output_->flush();
    lock.reset();
    releaseOutput();
}

void MediaControl::releaseOutput()
{
    if (holdsOutput_) {
        output_->release();
        holdsOutput_ = false;
    }
}

void MediaControl::retireStream(int slot)
{
    if (!streams_[slot])
        return;
    voice_->setStream(slot, nullptr);
    output_->synchronize();
    streams_[slot].reset();
}

// The output woke the UI thread: see whether the audio thread saw this player's current song run out, or
// the synthesizer's thread found it could not play it.
void MediaControl::checkEnded()
{
    if (!owed_)
        return;
    if (midiPlaying_ && midi_->failedSerial() == serial_) {
        midiPlaying_ = false;
        midi_->release(); // what still rings of the song before goes on
        failLater();
        return;
    }
    if (midiPlaying_ && !holdsOutput_ && midi_->startedSerial() == serial_) {
        output_->hold();
        holdsOutput_ = true;
        const bool flush = output_->canFlush(1);
        AudioOutput::MixLock lock(*output_);
        midi_->release();
        if (flush)
            output_->flush();
    }
    if (voice_->endedSerial() != serial_)
        return;
    owed_ = false;
    if (streamPlaying_) {
        streamPlaying_ = false;
        retireStream(slot_); // played out: nothing left to fade
    }
    // A MIDI song's last notes may still be sounding: they ring on in its stream.
    midiPlaying_ = false;
    releaseOutput();
    Q_EMIT finished(kEnded);
}

} // namespace tombolix
