#include "player/mediacontrol.h"

#include "base/filebytes.h"
#include "decoder/sampledfile.h"
#include "decoder/sampledstream.h"
#include "midi/midirenderer.h"
#include "output/audiooutput.h"
#include "player/miditrack.h"
#include "player/playervoice.h"
#include "player/sampledtrack.h"
#include "realtime/stopfade.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>

namespace tombolix {

namespace {
using Action = SongCue::Action;
// Why a song was skipped; QT_LOGGING_RULES="tombolix.player.debug=false" silences it.
Q_LOGGING_CATEGORY(lcPlayer, "tombolix.player")
// A file's name for the log: readable, and whole (a NUL in it would cut the line where the name stops
// naming the file).
QByteArray loggedPath(const QString &path)
{
    return shownPath(path).replace(QChar(0), QStringLiteral("\\0")).toUtf8();
}
} // namespace

MediaControl::MediaControl(DeviceBinding binding, QObject *parent, OutputSource output)
    : MediaPlayer(parent), binding_(binding), outputSource_(std::move(output))
{
    endWatch_.setSingleShot(true);
    // A coarse timer may fire up to 5% early, before the song is overdue by the clock that counts it,
    // and would then have to be set again; one wake-up a song is cheap at any precision.
    endWatch_.setTimerType(Qt::PreciseTimer);
    connect(&endWatch_, &QTimer::timeout, this, &MediaControl::endOverdue);
    probeLimit_.setSingleShot(true);
    connect(&probeLimit_, &QTimer::timeout, this, &MediaControl::probeTimedOut);
    cueWait_.setSingleShot(true);
    connect(&cueWait_, &QTimer::timeout, this, &MediaControl::letEndGo);
    connect(relay_.get(), &ProbeRelay::answered, this, &MediaControl::probeAnswered, Qt::QueuedConnection);
}

MediaControl::~MediaControl()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (paused_)
        output_->resume(); // the output outlives this player in the other one
    halt();
    if (voice_)
        output_->removeSource(voice_.get()); // the audio thread lets go of the voice and its synthesizer
}

void MediaControl::setFileName(const QString &path)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    fileName_ = path;
}

void MediaControl::setFrom(qint64 position)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    from_ = position;
}

void MediaControl::setSilent(bool silent)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    silent_ = silent;
    if (voice_)
        voice_->setSilent(silent);
}

void MediaControl::setCommand(PlayerCommand command)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    switch (command) {
    case PlayerCommand::Open:
        open();
        break;
    case PlayerCommand::Play:
        play();
        break;
    case PlayerCommand::Stop:
        stop();
        break;
    case PlayerCommand::Close:
        close();
        break;
    case PlayerCommand::Pause:
        pause();
        break;
    case PlayerCommand::Resume:
        resume();
        break;
    }
    watchEnd();
}

void MediaControl::pause()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (paused_ || !ensureOutput())
        return;
    paused_ = true;
    // The song's clock stops where it is heard: what was counted so far is kept, and it runs again from
    // the resume.
    if (heard_.isValid())
        heardFromMicros_ += heard_.nsecsElapsed() / 1000;
    output_->pause();
}

void MediaControl::resume()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!paused_)
        return;
    paused_ = false;
    if (heard_.isValid())
        heard_.start();
    output_->resume();
}

bool MediaControl::ensureOutput()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (voice_)
        return true;
    std::shared_ptr<AudioOutput> output = outputSource_ ? outputSource_() : AudioOutput::shared();
    if (!output)
        return false;
    auto voice = std::make_unique<PlayerVoice>(*output);
    voice->setSilent(silent_);
    if (!output->addSource(voice.get()))
        return false;
    output_ = std::move(output);
    voice_ = std::move(voice);
    midi_ = std::make_unique<MidiTrack>(*output_, *voice_);
    sampled_ = std::make_unique<SampledTrack>(*output_, *voice_);
    connect(output_.get(), &AudioOutput::songsBegan, this, &MediaControl::checkBegun);
    connect(output_.get(), &AudioOutput::sourcesSignalled, this, &MediaControl::checkEnded);
    return true;
}

void MediaControl::open()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    close(); // a new "Open" ends the current playback and forgets the file opened before
    openedPath_ = fileName_;
    failure_ = nullptr;
    probe_ = startProbe(openedPath_);
    probeRate_ = output_ ? output_->sampleRate() : 0;
    opened_ = Opened::Probing;
    probeLimit_.start(kFileAnswerMs);
    if (probe_->waitFor(std::chrono::milliseconds(kPromptMs)))
        finishProbe();
}

std::shared_ptr<MediaControl::Probe> MediaControl::startProbe(const QString &path) const
{
    const bool anySound = binding_ == DeviceBinding::ByContent;
    const int rate = output_ ? output_->sampleRate() : 0;
    return Probe::start([path, anySound, rate] { return probeSong(path, anySound, rate, SampledStream::kFirstBlockFrames); },
                        [relay = relay_] { Q_EMIT relay->answered(); });
}

void MediaControl::finishProbe()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    probeLimit_.stop();
    std::optional<SongProbe> answer = probe_ ? probe_->take() : std::nullopt;
    probe_.reset();
    if (!answer) {
        opened_ = Opened::Failed;
        failure_ = "not opened";
    } else if (answer->kind == SongProbe::Kind::Failed) {
        opened_ = Opened::Failed;
        failure_ = answer->why;
    } else if (!ensureOutput()) {
        // The output is made only for a file that can play: a broken one opens no device.
        opened_ = Opened::Failed;
        failure_ = "no audio output";
    } else if (answer->kind == SongProbe::Kind::Midi) {
        opened_ = Opened::Midi;
        midi_->prepare();
    } else {
        opened_ = Opened::Sampled;
        file_ = std::move(answer->sampled);
        // Looked at before there was an output, it was opened at its own rate and read nothing yet;
        // primed at a rate the output no longer has, it is opened again when it plays.
        if (file_->outputRate() != output_->sampleRate() && (probeRate_ != 0 || !file_->resampleTo(output_->sampleRate())))
            file_.reset();
    }
    if (std::exchange(playWhenProbed_, false))
        playOpened();
}

void MediaControl::probeTimedOut()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!probe_)
        return;
    probe_.reset(); // left to its thread
    opened_ = Opened::Failed;
    failure_ = "its file did not answer within 3 s";
    if (std::exchange(playWhenProbed_, false))
        failLater(failure_);
}

void MediaControl::abandonProbe()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    probe_.reset();
    probeLimit_.stop();
    playWhenProbed_ = false;
}

void MediaControl::probeAnswered()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // Any probe of this player's may have answered; one let go of since is no one's.
    if (probe_ && probe_->waitFor(std::chrono::milliseconds(0)))
        finishProbe();
    if (cueProbe_ && cueProbe_->waitFor(std::chrono::milliseconds(0)))
        finishCueProbe();
    if (seekProbe_ && seekProbe_->waitFor(std::chrono::milliseconds(0)))
        finishSeekProbe();
    watchEnd();
}

void MediaControl::play()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    stop(); // a second "Play" ends the first one, with its own notification
    const SongCue::Step step = cue_.play();
    serial_ = ++lastSerial_;
    owed_ = true;
    owedKind_.reset();
    startMicros_ = from_ * 1000;
    playingPath_ = openedPath_;
    if (step.actions & Action::PostArm)
        postArmCue();
    if (opened_ == Opened::Probing && probe_->waitFor(std::chrono::milliseconds(kPromptMs)))
        finishProbe();
    if (opened_ == Opened::Probing) {
        // The file has not answered yet: the song starts when it does, or fails when it never does.
        playWhenProbed_ = true;
        return;
    }
    playOpened();
}

void MediaControl::playOpened()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A song that begins with nothing else sounding is where the output may follow a new sink rate;
    // what was made at the old rate is made again.
    if (opened_ == Opened::Sampled || opened_ == Opened::Midi)
        output_->followSink();
    if (opened_ == Opened::Sampled) {
        if (file_ && file_->outputRate() != output_->sampleRate())
            file_.reset();
        if (!file_) {
            // Played before, or made at another rate: looked at again, from the start.
            probe_ = startProbe(openedPath_);
            probeRate_ = output_->sampleRate();
            opened_ = Opened::Probing;
            probeLimit_.start(kFileAnswerMs);
            if (!probe_->waitFor(std::chrono::milliseconds(kPromptMs))) {
                playWhenProbed_ = true;
                return;
            }
            finishProbe();
        }
        if (opened_ == Opened::Sampled && file_) {
            owedKind_ = SongCue::Kind::Sampled;
            file_->seek(from_);
            output_->hold();
            holdsOutput_ = true;
            // The song is heard at once, not after what the output has queued: no mix pass may take its
            // first frames before the queue is flushed. With another player sounding nothing is flushed,
            // and the song follows what is queued.
            const bool flush = output_->canFlush(1);
            endHeld_ = true; // until the engine's cue for what follows has been settled (letEndGo)
            if (sampled_->start(std::move(file_), serial_, cuedSlot(), wall(), [&](const AudioOutput::MixLock &lock) {
                    if (flush)
                        output_->flush(lock);
                    heardFromMicros_ = startMicros_;
                    heard_.start();
                }))
                return;
            releaseOutput();
            failure_ = "not one frame of it decodes";
        } else if (!failure_) {
            failure_ = "it could no longer be read";
        }
    } else if (opened_ == Opened::Midi) {
        // The output starts when the synthesizer's thread says the song began: a broken file must not
        // open a device.
        owedKind_ = SongCue::Kind::Midi;
        endHeld_ = true;
        startMicros_ = 0;
        midi_->play(openedPath_, serial_);
        return;
    }
    failLater(opened_ == Opened::None ? "not opened" : failure_ ? failure_ : "cannot play");
}

void MediaControl::failLater(const char *reason, const char *detail)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // The list moves on without a word on screen; whoever wonders why a song was skipped finds it here.
    qCDebug(lcPlayer, "Tombolix: skipping %s: %s%s%s",
            loggedPath(openedPath_).constData(), reason,
            detail ? ": " : "", detail ? detail : "");
    QTimer::singleShot(kFailureDelayMs, this, [this, serial = serial_] {
        if (owed_ && serial_ == serial) {
            owed_ = false;
            Q_EMIT finished(kFailed);
        }
    });
}

void MediaControl::stop()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    playWhenProbed_ = false; // a Play that waits for its file ends here too
    answer(kStopped);
    halt();
}

void MediaControl::close()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    stop();
    abandonProbe();
    file_.reset();
    opened_ = Opened::None;
}

void MediaControl::answer(FinishedCode code)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!owed_)
        return;
    owed_ = false;
    QMetaObject::invokeMethod(this, [this, code] { Q_EMIT finished(code); }, Qt::QueuedConnection);
}

bool MediaControl::halt(QueueCut queueCut)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const SongCue::Step step = cue_.stop();
    // A cue that began is the current song by now. One that waits, or began after a song whose end has
    // not been heard, goes with the song it follows.
    heard_.invalidate();
    endHeld_ = false;
    const int cued = (step.actions & Action::FadeWithSong) && step.song.kind == SongCue::Kind::Sampled
                         ? step.song.slot
                         : -1;
    // Behind another player's song, one that began is in that player's queue, not yet heard (or it
    // would have been taken over): it goes silent at once, before anything after a flush could hear it.
    const bool afterAnother = (step.actions & Action::FadeWithSong) && step.song.serial == afterAnother_;
    const bool streamPlaying = sampled_ && sampled_->playing();
    const bool midiPlaying = midi_ && midi_->playing();
    // Stopping the only player that sounds flushes what the output queued: the stop is heard at once
    // (the streams' own fades would begin a second later in the song, so they are skipped).
    const bool sounding = streamPlaying || midiPlaying;
    const bool flush = sounding && output_->canFlush(holdsOutput_ ? 1 : 0);
    // A cut left to the caller silences the song at once too: it fades out with what was queued.
    const int fade = flush || afterAnother ? 0 : StopFade::kFrames;
    std::optional<AudioOutput::MixLock> lock;
    if (sounding || cued >= 0)
        lock.emplace(*output_);
    if (streamPlaying || cued >= 0)
        sampled_->stop(*lock, fade, cued);
    if (midiPlaying)
        midi_->stop(*lock, fade);
    const bool cutLater = flush && queueCut == QueueCut::Later;
    if (flush && !cutLater)
        output_->flush(*lock);
    lock.reset();
    releaseOutput();
    return cutLater;
}

void MediaControl::releaseOutput()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (holdsOutput_) {
        output_->release();
        holdsOutput_ = false;
    }
}

// The output woke the UI thread: see whether the audio thread saw this player's current song run out, or
// the synthesizer's thread found it could not play it.
void MediaControl::checkEnded()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    checkBegun();
    checkOwedEnd();
    watchEnd();
}

void MediaControl::checkOwedEnd()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!owed_)
        return;
    if (midi_->refused(serial_)) {
        failLater("not a MIDI song the synthesizer can play", midi_->failure());
        return;
    }
    // A cued song that already began after this one counts too: it can only have followed it.
    if (midi_->playing() && !holdsOutput_ && midi_->begun(serial_)) {
        output_->hold();
        holdsOutput_ = true;
        const bool flush = output_->canFlush(1);
        AudioOutput::MixLock lock(*output_);
        midi_->release(lock);
        if (flush)
            output_->flush(lock);
        heardFromMicros_ = startMicros_;
        heard_.start();
    }
    // Serials only grow, and a cued song begins only when the song it follows ends.
    if (voice_->endedSerial() < serial_)
        return;
    heard_.invalidate();
    sampled_->ended();
    midi_->ended(); // its last notes may still be sounding: they ring on in the synthesizer
    const SongCue::Step step = cue_.ended(cue_.waiting() && cueBegun());
    if (step.actions & Action::TakeOver) {
        takeOverCue(step); // it answers for the song it followed
        return;
    }
    owed_ = false;
    if (step.actions & Action::Drop)
        dropBegun(step);
    // Too late for the song it was to follow, or withdrawn in time: it never sounds.
    settleCue(step);
    releaseOutput();
    // A song of the other player's that began on this end says so first: the engine then knows this end
    // was followed.
    output_->announceBegins();
    Q_EMIT finished(kEnded);
}

void MediaControl::checkBegun()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // Heard to begin behind the other player's song, whose end came with it: it sounds now.
    if (afterAnother_ == 0 || afterAnother_ != cue_.song().serial || !cue_.waiting() || !voice_ ||
        voice_->begunHeard() != afterAnother_)
        return;
    afterAnother_ = 0;
    const SongCue::Step step = cue_.ended(true);
    if (step.actions & Action::TakeOver)
        takeOverCue(step);
    else if (step.actions & Action::Drop)
        dropBegun(step);
}

void MediaControl::takeOverCue(const SongCue::Step &step)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    serial_ = step.song.serial;
    owed_ = true;
    owedKind_ = step.song.kind;
    playingPath_ = step.song.path;
    startMicros_ = 0;
    heardFromMicros_ = 0;
    heard_.start(); // it follows the end just heard
    track(step.song.kind).takeOver(step.song);
    if (!holdsOutput_) {
        output_->hold();
        holdsOutput_ = true;
    }
    endHeld_ = true; // its own end waits for the engine's cue of what follows it
    updateWall();
    // A cued song shorter than what the output queues may have ended already.
    if (voice_->endedSerial() >= serial_)
        QMetaObject::invokeMethod(this, &MediaControl::checkEnded, Qt::QueuedConnection);
    if (step.actions & Action::PostArm)
        postArmCue();
    watchEnd(); // begun behind the other player's song, it may be told of inside that player's turn
    Q_EMIT cueBegan(serial_, step.song.path);
}

void MediaControl::dropBegun(const SongCue::Step &step)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // It sounds as this player's latest song: it stops as one does.
    track(step.song.kind).takeOver(step.song);
    halt();
}

void MediaControl::setCue(const QString &path)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A cue still waiting makes way.
    const SongCue::Step step = cue_.set(path);
    if (step.actions & Action::AskBegun)
        withdrawCue();
    if (!(step.actions & Action::PostArm))
        return;
    // A player that plays nothing has no end of its own to hold the output at: the song it is to follow
    // is the other player's, which waits at its end only until that player's own turn of the event loop
    // after its Play. So the song is made ready now, within the engine's command.
    if (idle())
        armAfterAnother();
    else
        postArmCue();
}

// After the engine's commands of the moment: a "Play" is followed by the engine's hint for the song
// after it, and only that one is worth opening.
void MediaControl::postArmCue()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (armPosted_)
        return;
    armPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            armPosted_ = false;
            if (idle())
                armAfterAnother(); // what it played ended meanwhile: the other player's song is the one to follow
            else
                armCue();
            // A cue whose file has not answered yet keeps the current song's end waiting for it a little
            // longer (a server has a second queued: the wait is not heard); then it goes on regardless.
            if (cueProbe_ && !cueProbeAfterAnother_) {
                cueWait_.start(kCueWaitMs);
                return;
            }
            letEndGo();
        },
        Qt::QueuedConnection);
}

void MediaControl::letEndGo()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    cueWait_.stop();
    // The engine has had its say: what waits at a song's end for its cue goes on.
    endHeld_ = false;
    updateWall();
    const SongCue::Song &cued = cue_.song();
    if (midi_ && !(cued.serial != 0 && cued.kind == SongCue::Kind::Midi))
        midi_->withdrawCue();
}

quint64 MediaControl::wall() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A cued sound file's own end is the wall until it has begun and the engine's cue for what follows
    // it has been settled in turn: on a server the output runs a second ahead, past the whole of a short
    // cued song before then, and its successor would be too late to follow it. Before the cue is
    // settled, the current sound file's end is the wall.
    const SongCue::Song &cued = cue_.song();
    if (cue_.waiting() && cued.kind == SongCue::Kind::Sampled)
        return cued.serial;
    if (endHeld_ && owed_ && owedKind_ == SongCue::Kind::Sampled)
        return serial_;
    return 0;
}

void MediaControl::updateWall()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (sampled_)
        sampled_->holdAtEndOf(wall());
}

bool MediaControl::idle() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return !owed_ && !(sampled_ && sampled_->playing()) && !(midi_ && midi_->playing());
}

void MediaControl::armCue()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!cue_.mayArm() || !owed_ || !voice_ || !(midi_->playing() || sampled_->playing()))
        return;
    probeCue(cue_.wanted(), false);
}

void MediaControl::armAfterAnother()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // The engine cues a player that plays nothing only while the other one sounds: its song's end is
    // where this one begins.
    if (!cue_.mayArm() || !ensureOutput())
        return;
    probeCue(cue_.wanted(), true);
}

void MediaControl::probeCue(const QString &path, bool afterAnother)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (cueProbe_ && cueProbePath_ == path && cueProbeAfterAnother_ == afterAnother)
        return; // its answer arms it
    cueProbe_ = startProbe(path);
    cueProbePath_ = path;
    cueProbeAfterAnother_ = afterAnother;
    // Behind another player's song the cue must be armed within the engine's command (setCue()); a file
    // that takes longer is armed when it answers, if that song has not ended by then.
    if (cueProbe_->waitFor(std::chrono::milliseconds(kPromptMs)))
        finishCueProbe();
}

void MediaControl::finishCueProbe()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    std::optional<SongProbe> answer = cueProbe_->take();
    cueProbe_.reset();
    const QString path = std::exchange(cueProbePath_, QString());
    // The engine may have wanted another song since.
    if (answer && cue_.mayArm() && cue_.wanted() == path && voice_) {
        if (cueProbeAfterAnother_)
            armAfterAnotherWith(path, *answer);
        else
            armCueWith(path, *answer);
    }
    if (cueWait_.isActive())
        letEndGo(); // armed or not, the end waits no more
}

void MediaControl::armCueWith(const QString &path, SongProbe &probe)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!owed_ || !(midi_->playing() || sampled_->playing()))
        return;
    // Only a song of the kind now playing can follow it on the frame: the two kinds end in different
    // threads.
    if (probe.kind == SongProbe::Kind::Midi && midi_->playing()) {
        const quint64 serial = ++lastSerial_;
        cue_.arm(serial, SongCue::Kind::Midi, -1);
        midi_->cue(path, serial, serial_);
        return;
    }
    if (probe.kind != SongProbe::Kind::Sampled || !sampled_->playing() ||
        probe.sampled->outputRate() != output_->sampleRate())
        return;
    const quint64 serial = ++lastSerial_;
    // One that gives no frame is not cued: at this song's end the engine plays it, and it is skipped then.
    if (const int slot = sampled_->arm(std::move(probe.sampled), serial, serial_, cuedSlot()); slot >= 0) {
        cue_.arm(serial, SongCue::Kind::Sampled, slot);
        updateWall();
    }
}

void MediaControl::armAfterAnotherWith(const QString &path, SongProbe &probe)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // It plays nothing still, or it is too late to follow the other player's song.
    if (!idle() || !ensureOutput())
        return;
    if (probe.kind == SongProbe::Kind::Midi) {
        // The synthesizer begins it at once, held back: the voice lets it go on the frame after the other
        // player's end. Its End of Track waits for the cue of what follows, as after any Play.
        const quint64 serial = ++lastSerial_;
        midi_->playAfterAnother(path, serial);
        cue_.arm(serial, SongCue::Kind::Midi, -1);
        afterAnother_ = serial;
        return;
    }
    if (probe.kind != SongProbe::Kind::Sampled || probe.sampled->outputRate() != output_->sampleRate())
        return;
    const quint64 serial = ++lastSerial_;
    const int slot = sampled_->arm(std::move(probe.sampled), serial, PlayerVoice::kAfterAnother, cuedSlot());
    if (slot < 0)
        return;
    cue_.arm(serial, SongCue::Kind::Sampled, slot);
    afterAnother_ = serial;
    updateWall();
}

void MediaControl::watchEnd()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const qint64 length = owedLength();
    if (!owed_ || paused_ || !heard_.isValid() || length < 0) {
        endWatch_.stop();
        return;
    }
    const qint64 leftMs = std::max<qint64>(length - heardMicros(), 0) / 1000;
    endWatch_.start(static_cast<int>(std::min<qint64>(leftMs + kOverdueMs, std::numeric_limits<int>::max())));
}

qint64 MediaControl::owedLength() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return owedKind_ && voice_ ? track(*owedKind_).lengthMicros(serial_) : -1;
}

// The last line of defence: the song was heard to its end a while ago and nothing moved the list on.
// It is reported ended as a song that ran out is, after one line that says where it was stuck, so
// whoever reads the log can find why.
void MediaControl::endOverdue()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const qint64 length = owedLength();
    if (!owed_ || paused_ || !heard_.isValid() || length < 0)
        return;
    const qint64 overMs = (heardMicros() - length) / 1000;
    if (overMs < kOverdueMs) {
        watchEnd(); // the clock went on less than the timer (a pause in between, a late start)
        return;
    }
    qCDebug(lcPlayer,
            "Tombolix: %s was heard to its end %lld ms ago and did not move on (cue %s, sampled %s, MIDI %s, "
            "end heard of song %llu of %llu%s): moving on",
            loggedPath(openedPath_).constData(),
            static_cast<long long>(overMs), toString(cue_.state()),
            sampled_ && sampled_->playing() ? "playing" : "idle", midi_ && midi_->playing() ? "playing" : "idle",
            static_cast<unsigned long long>(voice_ ? voice_->endedSerial() : 0),
            static_cast<unsigned long long>(serial_), holdsOutput_ ? ", holding the output" : "");
    owed_ = false;
    heard_.invalidate();
    halt();
    Q_EMIT finished(kEnded);
}

qint64 MediaControl::heardMicros() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!heard_.isValid() || !owed_)
        return 0;
    if (paused_)
        return heardFromMicros_;
    return heardFromMicros_ + heard_.nsecsElapsed() / 1000;
}

bool MediaControl::seekable() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A MIDI song can be moved from its Play on, before the synthesizer has begun it (the media controls
    // learn CanSeek as the song starts); a sound file once it is in the mix (a file that fails never is).
    if (!owed_ || !owedKind_ || !voice_)
        return false;
    return heard_.isValid() || (*owedKind_ == SongCue::Kind::Midi && midi_->playing());
}

void MediaControl::seekTo(qint64 micros)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!seekable())
        return;
    micros = std::max<qint64>(micros, 0);
    const qint64 length = owedLength();
    if (length >= 0 && micros >= length) {
        // The song ends here, as at its last frame: the list moves on as it would have then.
        seekProbe_.reset();
        answer(kEnded);
        halt();
        watchEnd();
        return;
    }
    if (*owedKind_ == SongCue::Kind::Midi) {
        seekProbe_.reset();
        restartAt(SongCue::Kind::Midi, micros, nullptr);
        return;
    }
    seekProbe_ = startProbe(playingPath_);
    seekMicros_ = micros;
    seekSerial_ = serial_;
    if (seekProbe_->waitFor(std::chrono::milliseconds(kPromptMs)))
        finishSeekProbe();
}

void MediaControl::finishSeekProbe()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    std::optional<SongProbe> answer = seekProbe_->take();
    seekProbe_.reset();
    // The song may have ended or been stopped meanwhile, or its file changed: it then stays as it is.
    if (!answer || answer->kind != SongProbe::Kind::Sampled || !owed_ || serial_ != seekSerial_ ||
        owedKind_ != SongCue::Kind::Sampled || !answer->sampled ||
        answer->sampled->outputRate() != output_->sampleRate()) {
        if (answer && answer->kind != SongProbe::Kind::Sampled)
            qCDebug(lcPlayer, "Tombolix: cannot seek in %s: %s", loggedPath(playingPath_).constData(),
                    answer->why ? answer->why : "no longer a sound file");
        return;
    }
    restartAt(SongCue::Kind::Sampled, seekMicros_, std::move(answer->sampled));
}

void MediaControl::restartAt(SongCue::Kind kind, qint64 micros, std::unique_ptr<SampledFile> file)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // The old position stops as a Stop stops it, the cue with it; only the notification stays owed.
    // Where it alone sounds on a server, what it queued is cut once the new position is in the mix, with
    // a fade from the one into the other (AudioOutput::cutAhead) in place of a flush's click.
    const bool cut = halt(QueueCut::Later);
    const SongCue::Step step = cue_.play();
    serial_ = ++lastSerial_;
    owedKind_ = kind;
    startMicros_ = micros;
    endHeld_ = true; // until the cue behind the new position is settled (letEndGo)
    if (step.actions & Action::PostArm)
        postArmCue();
    if (kind == SongCue::Kind::Midi) {
        // The clock reads the new position at once, and counts from it again when the synthesizer has
        // begun there (checkOwedEnd).
        heardFromMicros_ = micros;
        heard_.start();
        midi_->play(playingPath_, serial_, micros);
        if (cut) {
            // Silence follows the fade-out until the synthesizer has begun the new position, which is
            // then flushed in as a Play's first block is (checkOwedEnd).
            AudioOutput::MixLock lock(*output_);
            output_->cutAhead(lock);
        }
        watchEnd();
        return;
    }
    file->seek(micros / 1000);
    output_->hold();
    holdsOutput_ = true;
    const bool flush = output_->canFlush(1);
    if (!sampled_->start(std::move(file), serial_, cuedSlot(), wall(), [&](const AudioOutput::MixLock &lock) {
            if (cut)
                output_->cutAhead(lock);
            else if (flush)
                output_->flush(lock);
            heardFromMicros_ = micros;
            heard_.start();
        })) {
        // Nothing decodes from there: the song is over.
        if (cut) {
            AudioOutput::MixLock lock(*output_);
            output_->flush(lock);
        }
        releaseOutput();
        answer(kEnded);
    }
    watchEnd();
}

bool MediaControl::cueBegun() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const SongCue::Song &cued = cue_.song();
    return track(cued.kind).cueBegun(cued);
}

SongTrack &MediaControl::track(SongCue::Kind kind) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (kind == SongCue::Kind::Midi)
        return *midi_;
    return *sampled_;
}

// A cue that has not begun makes way. One that may have begun is only marked unwanted: the end of the
// song it follows shows whether it did, and it is stopped then.
void MediaControl::withdrawCue()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (cue_.song().serial == afterAnother_) {
        // No end of this player's shows whether it began behind the other player's: it goes silent now
        // either way (begun, it is at most in that player's queue, or a few milliseconds heard).
        afterAnother_ = 0;
        if (cue_.song().kind == SongCue::Kind::Midi) {
            AudioOutput::MixLock lock(*output_);
            midi_->stop(lock, 0);
        }
        settleCue(cue_.withdrawn(false));
        return;
    }
    AudioOutput::MixLock lock(*output_); // on a server the mix cannot begin it meanwhile
    settleCue(cue_.withdrawn(track(cue_.song().kind).mayHaveBegun(cue_.song())));
}

void MediaControl::settleCue(const SongCue::Step &step)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    SongTrack &cuedTrack = track(step.song.kind);
    if (step.actions & Action::Cancel)
        cuedTrack.cancel(step.song);
    if (step.actions & Action::Silence)
        cuedTrack.silence(step.song);
    updateWall();
}

int MediaControl::cuedSlot() const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const SongCue::Song &cued = cue_.song();
    return cued.serial != 0 && cued.kind == SongCue::Kind::Sampled ? cued.slot : -1;
}

} // namespace tombolix

