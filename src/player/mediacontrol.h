#pragma once

#include "base/detachedcall.h"
#include "player/mediaplayer.h"
#include "player/songcue.h"
#include "player/songprobe.h"
#include "realtime/threadaffinity.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tombolix {

class AudioOutput;
class MidiTrack;
class PlayerVoice;
class SampledFile;
class SampledTrack;
class SongTrack;

// What a player's device is bound to.
enum class DeviceBinding {
    Sequencer, // MIDI only: Standard MIDI Files (format 0 and 1) and RIFF RMID
    ByContent, // the file's content decides: MIDI to a synthesizer, anything libsndfile reads as sound
};

// A media player on the shared audio output (or the one it is given: OutputSource). Each playback (a
// Play, or a cued song it began) gets a serial number; its one finished notification is owed until the
// song runs out (the audio thread reports the serial that ended), Stop, Close or a new Open or Play ends
// it, or, for a file that could not be opened, a fixed delay passes. Ends reported for any other serial are stale and dropped.
// `From` applies to sampled sound; MIDI songs always start at their beginning (the engine only ever
// writes 0).
//
// What a song is to the player lives in its tracks: SampledTrack holds a sampled song's streams,
// MidiTrack the synthesizer. This class speaks the protocol (serials, the owed notification, the output's
// hold and flush, the song's clock) and carries out what its SongCue decides through them.
//
// Threading: UI thread only, as MediaPlayer says; the audio work happens in PlayerVoice, SampledStream
// and MidiStream, whose threads read and parse the files. `finished` and `cueBegan` are emitted from the
// event loop: a queued call for Stop, Close, Open and Play, the output's wake-up for a natural end or a
// cued song's beginning, a timer for a failed file.
class MediaControl final : public MediaPlayer {
    Q_OBJECT
public:
    // Delay before a file that failed to open or play is reported finished, so that a list of broken
    // files moves on without spinning the processor.
    static constexpr int kFailureDelayMs = 250;
    // How long past its end a song that is heard to the end may go unreported before the player reports
    // it itself. A server reports an end when the frame is heard, to within its timing's 250 ms; past a
    // second and a half something that should have moved the list on did not, and a jukebox must not
    // sit in silence saying it plays.
    static constexpr int kOverdueMs = 1500;
    // How long the UI thread waits for a song's file to be looked at (stat, head, sound header) before it
    // goes on and lets the answer come later: a local file answers in well under a millisecond, and the
    // window and the media controls must answer within a tenth of a second whatever a file system does.
    static constexpr int kPromptMs = 30;
    // How long a file may take to answer at all before its song is skipped as missing: long enough for
    // a disk to spin up or a share to wake, short enough that a list on a share that went away moves on.
    static constexpr int kFileAnswerMs = 3000;
    // How long past the engine's commands the current song's end waits for a cue whose file is slow to
    // answer: a server's queue (a second) hides it, so the cue still follows on the frame.
    static constexpr int kCueWaitMs = 500;

    // Where the player finds its output, asked when it first needs one (a file to decode at the
    // output's rate, or a song to sound): by default the process's shared output, so a player that never
    // plays opens none. Tests give an output of their own (AudioOutput::create) over a fake back end.
    using OutputSource = std::function<std::shared_ptr<AudioOutput>()>;

    explicit MediaControl(DeviceBinding binding, QObject *parent = nullptr, OutputSource output = {});
    ~MediaControl() override;

    void setFileName(const QString &path) override;
    void setFrom(qint64 position) override;
    void setSilent(bool silent) override;
    void setCommand(PlayerCommand command) override;
    // The cued song is opened and made ready while the current one plays, and begins on the frame after
    // its last one (sampled sound after sampled sound, MIDI after MIDI, on this player); the player then
    // takes it as its playback and emits cueBegan. Given to a player that plays nothing while another
    // player sounds (a list alternating between the players), the song is made ready at once and begins
    // on the frame after that player's song ends, announced before that player's end is reported.
    void setCue(const QString &path) override;
    // The output tells of a song only when it is heard to start (a flush: at once; a cued song: when the
    // song before it is heard to end) and to end; between the two the song plays at the output's rate,
    // so the time since it was heard to start is where the speakers are. A song started in Both mode
    // while the other player sounds follows what the output had queued (up to about 150 ms on a
    // server), and counts from its "Play".
    qint64 heardMicros() const override;
    // A seek is a new playback of the same song from the new position, under a new serial that no
    // notification shows (so an end of the old position that is heard late is stale) and owing the same
    // notification: a sound file, looked at again off the UI thread, starts as a Play does (flushed on a
    // server, heard at once; on a device the old position fades under it); a MIDI song is played again
    // by the synthesizer from there (MidiRenderer::begin). The cue goes with the old position and is
    // armed again behind the new one, as after a Play. The old position plays on until the file has
    // answered; a file that no longer plays leaves the song where it is.
    void seekTo(qint64 micros) override;
    bool seekable() const override;

private:
    // Probing: the file is being looked at on a thread of its own (SongProbe), and its answer has not
    // come yet.
    enum class Opened { None, Probing, Failed, Sampled, Midi };
    using Probe = DetachedCall<SongProbe>;

    void open();
    // Has the file at `path` looked at off the UI thread, for sampled sound opened at the output's rate
    // (when there is an output) and primed, so that nothing here stats, opens or reads a song's file.
    std::shared_ptr<Probe> startProbe(const QString &path) const;
    // The Open's file (probe_) has answered: what it is becomes opened_, and a Play that waited for it
    // goes on.
    void finishProbe();
    // The Open's file did not answer within kFileAnswerMs: it counts as missing.
    void probeTimedOut();
    void abandonProbe();
    void probeAnswered();
    void play();
    // The part of "Play" that needs the file's answer: starts the song, or has it fail.
    void playOpened();
    void stop();
    void close();
    void finishSeekProbe();
    // The owed song, of `kind`, plays from `micros` (a sound file: `file`, opened at the output's rate).
    void restartAt(SongCue::Kind kind, qint64 micros, std::unique_ptr<SampledFile> file);
    // "Pause" and "Resume": the shared output holds every player's sound while any player is paused
    // (AudioOutput::pause counts them), so both players of Both mode hold and go on on one frame.
    void pause();
    void resume();
    bool ensureOutput();
    // Reports the current "Play" failed after the delay, and leaves one debug line naming the file and
    // why (`detail`, when given, after the reason): on screen the song is skipped silently.
    void failLater(const char *reason, const char *detail = nullptr);
    // Ends the owed playback (if any) with `code`, delivered through the event loop.
    void answer(FinishedCode code);
    // Ends whatever the current playback sounds: a stream fades out, the synthesizer releases its notes.
    // Where it alone sounds on a server, what it queued is flushed, or, with QueueCut::Later, silenced
    // and left for the caller to cut (AudioOutput::cutAhead) once what follows is in the mix: returns
    // true then.
    enum class QueueCut { Now, Later };
    bool halt(QueueCut queueCut = QueueCut::Now);
    void releaseOutput();
    void checkEnded();
    void checkOwedEnd();
    // A song cued behind the other player's has been heard to begin (the other's end with it): it is
    // this player's playback now, and the engine is told so before the other player reports that end.
    void checkBegun();
    // The cued song began on the frame after the song it followed: it is this player's playback from
    // now on, owed its own notification, and the engine hears of it (MediaPlayer::cueBegan).
    void takeOverCue(const SongCue::Step &step);
    // The cued song began though the engine no longer wanted it: it stops as this player's song.
    void dropBegun(const SongCue::Step &step);
    // The song the notification is owed for is watched from when it is heard to begin: a timer set for
    // its end plus kOverdueMs, none while paused, stopped or not yet heard.
    void watchEnd();
    // How long the owed song lasts, in microseconds; -1: not known (yet).
    qint64 owedLength() const;
    void endOverdue();
    // The slot of the sampled song the cue holds, which no new stream may take; -1: none.
    int cuedSlot() const;
    void postArmCue();
    // What waits at the current song's end for the cue goes on: a cued sound file's end is the wall, or
    // none is, and the synthesizer no longer keeps the End of Track for a cue.
    void letEndGo();
    // The serial of the sampled song past whose end the output may not run yet (0: none); the one place
    // that decides it. updateWall() hands it to the voice.
    quint64 wall() const;
    void updateWall();
    // Nothing of this player's plays or is owed.
    bool idle() const;
    void armCue();
    // The wanted song, made ready behind whatever the other player sounds: see setCue().
    void armAfterAnother();
    // Looks at the wanted file for the cue (behind another player's song or this one's), and arms it
    // when the answer comes, if it is still wanted then.
    void probeCue(const QString &path, bool afterAnother);
    void finishCueProbe();
    void armCueWith(const QString &path, SongProbe &probe);
    void armAfterAnotherWith(const QString &path, SongProbe &probe);
    bool cueBegun() const;
    // The track of songs of `kind` (the voice is made).
    SongTrack &track(SongCue::Kind kind) const;
    void withdrawCue();
    // Carries out what the cue asked on withdrawing or silencing the song it had made ready.
    void settleCue(const SongCue::Step &step);

    ThreadAffinity ui_;
    const DeviceBinding binding_;
    const OutputSource outputSource_;
    QString fileName_;
    qint64 from_ = 0;
    bool silent_ = false;

    std::shared_ptr<AudioOutput> output_;
    std::unique_ptr<PlayerVoice> voice_;
    // What a song is to this player, one track per kind, made with the voice; freed after the voice
    // has left the mix, before the voice.
    std::unique_ptr<MidiTrack> midi_;
    std::unique_ptr<SampledTrack> sampled_;

    Opened opened_ = Opened::None;
    QString openedPath_;
    QString playingPath_; // the owed song's file: the Play's, or the cued song's that took over
    const char *failure_ = nullptr; // why the file opened last cannot play here
    std::unique_ptr<SampledFile> file_; // opened and not yet handed to a stream
    // The Open's file being looked at, the rate it is opened at (0: its own), and whether a "Play" waits
    // for it; none of it stays past the next Open or Close, and a probe let go of is left to its thread.
    std::shared_ptr<Probe> probe_;
    int probeRate_ = 0;
    bool playWhenProbed_ = false;
    QTimer probeLimit_;
    // The cue's file being looked at.
    std::shared_ptr<Probe> cueProbe_;
    QString cueProbePath_;
    bool cueProbeAfterAnother_ = false;
    // The file of a seek being looked at, the position it goes to and the playback it moves.
    std::shared_ptr<Probe> seekProbe_;
    qint64 seekMicros_ = 0;
    quint64 seekSerial_ = 0;
    QTimer cueWait_; // while it runs, the current song's end waits for the cue's file (letEndGo)
    const std::shared_ptr<ProbeRelay> relay_ = ProbeRelay::make();
    bool holdsOutput_ = false; // this player's song keeps the output running
    bool paused_ = false;      // this player asked the output to pause

    quint64 serial_ = 0; // the latest "Play"
    bool owed_ = false;  // its finished notification has not been sent yet
    quint64 lastSerial_ = 0; // numbers handed out, to Plays and cued songs alike

    // The song the engine expects next, and the one made ready to follow the current song: its states
    // and every decision about it.
    SongCue cue_;
    bool armPosted_ = false;
    bool endHeld_ = false; // the current song's end waits for the engine's cue to be settled
    quint64 afterAnother_ = 0; // the serial of the cued song when it waits behind another player's
    // Since when the song of serial_ (or the cued song that took over) is heard; invalid when none is.
    QElapsedTimer heard_;
    qint64 heardFromMicros_ = 0; // where in the song that was
    qint64 startMicros_ = 0;     // where in the song the latest playback started (a Play's From, a seek)
    // What the owed song is: its track tells its length.
    std::optional<SongCue::Kind> owedKind_;
    QTimer endWatch_;
};

} // namespace tombolix
