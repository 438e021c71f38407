#pragma once

#include <QObject>
#include <QString>
#include <QStringView>

namespace tombolix {

// What the engine tells a player to do.
enum class PlayerCommand : quint8 {
    Open,   // opens the file named by setFileName
    Play,   // plays the file opened, from setFrom
    Stop,   // ends the current playback; harmless when nothing plays
    Close,  // forgets the file opened; harmless when nothing is open
    // Holds the player's sound where it is heard, whatever it plays next, until Resume goes on from that
    // frame; a song does not end while paused, and commands given meanwhile (Stop, a new Play) act as
    // usual but are heard only from the resume. Both are harmless when repeated; a player that cannot
    // pause ignores them.
    Pause,
    Resume,
};

// "Open", "Play", "Stop", "Close", "Pause" or "Resume": for logs and tests.
const char *toString(PlayerCommand command);

// A media player as the engine drives it: five written members, and two notifications that say what
// became of the songs. The engine never learns whether a command worked; only views (the media
// controls) ask heardMicros().
//
// Threading: every member is called on the UI thread only. Implementations may do their work on other
// threads, but `finished` and `cueBegan` are always emitted on the UI thread, from the event loop.
class MediaPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MediaPlayer() override;

    // The path that the next Open opens.
    virtual void setFileName(const QString &path) = 0;
    // Where the next Play starts, in milliseconds. The engine always writes 0.
    virtual void setFrom(qint64 position) = 0;
    // True mutes the player's output while playback goes on; false lets it sound.
    virtual void setSilent(bool silent) = 0;
    // Carries out `command`. Never emits a notification before it returns.
    virtual void setCommand(PlayerCommand command) = 0;
    // A hint, not a command: the file the engine expects this player to play next when the current
    // playback runs out and nothing else happens first; empty when it expects none (another player goes
    // on, the list stops, or nothing plays). A player may ready that file and begin it itself on the very
    // frame the current song ends; it then says so with `cueBegan` in place of that song's `finished`.
    // Given to a player that plays nothing (Either mode, the next song on this player), the current
    // playback is the other player's: the song may begin on the frame that one ends, and `cueBegan` then
    // comes from this player before that one's `finished`. The engine gives a new hint whenever its
    // expectation changes; a player that uses none needs nothing here.
    virtual void setCue(const QString &path) { Q_UNUSED(path); }
    // How far into the song now playing the listener is, in microseconds: the sound at the speakers, not
    // what was decoded or queued. 0 before its first frame is heard and once it has ended or stopped; -1
    // from a player that cannot tell.
    virtual qint64 heardMicros() const { return -1; }
    // The song now playing goes on from `micros` into it (clamped at its start), heard at once, paused
    // or not: while paused it is heard from the resume, and heardMicros() reads it at once. A position at
    // or past the song's end ends it as its running out does (`finished`, kEnded, from the event loop).
    // Not a command: the playback, its serial and its one owed notification stay; ignored while
    // seekable() is false.
    virtual void seekTo(qint64 micros) { Q_UNUSED(micros); }
    // A song plays that seekTo() can move.
    virtual bool seekable() const { return false; }

Q_SIGNALS:
    // Exactly one per playback (a Play, or a cued song the player began): when that playback runs out,
    // or when Stop, Close or a new Open or Play ends it. Queued: delivered on the UI thread only after the
    // handler that issued the command has returned.
    // A failed Open or Play still ends in one notification (after a short delay), so a list moves on.
    // The code is one of FinishedCode: the engine tells a song nobody heard (kFailed) from one that
    // played, so that a list of nothing but broken files does not go round in silence for ever.
    void finished(int code);
    // The cued song at `path` (the hint given last) began on the frame after the current playback's
    // last: that playback ran out (no `finished` comes for it when it was this player's own), and the
    // song sounds now as this player's playback, numbered `serial` among its playbacks, owing its own
    // `finished`. Emitted from the event loop, never inside a command.
    void cueBegan(quint64 serial, const QString &path);

public:
    // What a finished notification says of the playback it ends.
    enum FinishedCode : int {
        kEnded = 1,   // it ran out
        kStopped = 2, // Stop, Close, a new Open or Play ended it
        kFailed = 3,  // the file could not be opened or played: nothing of it was heard
    };
};

} // namespace tombolix
