#pragma once

#include "realtime/threadaffinity.h"

#include <QFlags>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tombolix {

// The cue of one player: the song the engine expects next, made ready behind the current one so that it
// begins on the frame after the current song's last (gapless). When it does, the player takes it as its
// current song and tells the engine it began (MediaPlayer::cueBegan); the engine only follows. This class
// only decides: MediaControl, through its tracks, opens the streams, tells the synthesizer, fades and
// flushes, and tells this class what it found; every decision is a row of kTransitions below.
//
// Threading: the owning player's thread (the UI thread) only. No I/O, no locks.
class SongCue {
public:
    // What the cue is doing.
    enum class State : quint8 {
        None,      // nothing made ready (the engine may still want a song: wanted())
        Armed,     // made ready behind the current song, to begin on the frame after its last
        Withdrawn, // unwanted since, but it may have begun already (a server runs a second ahead): the
                   // current song's end shows whether it did
        kCount
    };
    // What happened, told by the player.
    enum class Event : quint8 {
        Set,          // the engine expects another song next (or none)
        Arm,          // the wanted song was made ready behind the current one
        Unbegun,      // asked after a Set: the waiting cue had not begun, and now never will
        MayHaveBegun, // asked after a Set: the waiting cue may have begun (a MIDI cue always may)
        EndFollowed,  // the current song was heard to end, and the waiting cue had begun after it
        EndAlone,     // the current song was heard to end with no cue begun after it
        Stop,         // Stop, Close, a new Open (the engine's stop on a device change too)
        Play,         // a new Play, after its own Stop
        kCount
    };
    // What the player does on a transition; several may go together, in the order the player's code
    // gives them.
    enum class Action : quint16 {
        None = 0,
        PostArm = 1 << 0,      // make the wanted song ready one turn of the event loop later
        AskBegun = 1 << 1,     // see whether the waiting cue began (a cued stream: under the MixLock) and
                               // tell withdrawn()
        Cancel = 1 << 2,       // tell the synthesizer to begin no cued song (a stream that began is past
                               // telling)
        Silence = 1 << 3,      // the waiting cue never sounds: the synthesizer's cue is withdrawn, a cued
                               // stream is stopped before its first frame
        FadeWithSong = 1 << 4, // a waiting cued stream stops with the song it waited behind
        TakeOver = 1 << 5,     // the cued song is the player's current one now: its stream or its
                               // synthesizer goes on, the clock counts from the end just heard, and the
                               // engine is told it began
        Drop = 1 << 6,         // the cued song began though unwanted: it stops at once, and the song it
                               // followed is reported ended
    };
    Q_DECLARE_FLAGS(Actions, Action)

    enum class Kind : quint8 { Sampled, Midi };
    // The song made ready. `serial` numbers it among the player's playbacks; `slot` is its stream's
    // (sampled).
    struct Song {
        QString path;
        quint64 serial = 0;
        Kind kind = Kind::Sampled;
        int slot = -1;
    };
    // One row of the table: in `from`, `event` leads to `to`, and the player does `actions`.
    struct Transition {
        State from;
        Event event;
        State to;
        Actions actions;
    };
    // What an event did: the row applied (`event` empty: the call was no event of the cue's), and the
    // cued song as it was before it, which the actions act on.
    struct Step {
        std::optional<Event> event;
        State from = State::None;
        State to = State::None;
        Actions actions;
        Song song;
    };

    static constexpr Transition kTransitions[] = {
        // clang-format off
        {State::None,      Event::Set,          State::None,      Action::PostArm},
        {State::None,      Event::Arm,          State::Armed,     Action::None},
        {State::None,      Event::EndAlone,     State::None,      Action::None},
        {State::None,      Event::Stop,         State::None,      Action::None},
        {State::None,      Event::Play,         State::None,      Action::PostArm},

        {State::Armed,     Event::Set,          State::Armed,     Actions(Action::AskBegun) | Action::PostArm},
        {State::Armed,     Event::Unbegun,      State::None,      Action::Silence},
        {State::Armed,     Event::MayHaveBegun, State::Withdrawn, Action::Cancel},
        {State::Armed,     Event::EndFollowed,  State::None,      Actions(Action::TakeOver) | Action::PostArm},
        {State::Armed,     Event::EndAlone,     State::None,      Action::Silence},
        {State::Armed,     Event::Stop,         State::None,      Action::FadeWithSong},

        {State::Withdrawn, Event::Set,          State::Withdrawn, Actions(Action::AskBegun) | Action::PostArm},
        {State::Withdrawn, Event::Unbegun,      State::None,      Action::Silence},
        {State::Withdrawn, Event::MayHaveBegun, State::Withdrawn, Action::Cancel},
        {State::Withdrawn, Event::EndFollowed,  State::None,      Action::Drop},
        {State::Withdrawn, Event::EndAlone,     State::None,      Action::Silence},
        {State::Withdrawn, Event::Stop,         State::None,      Action::FadeWithSong},
        // clang-format on
    };

    // The row for `event` in `state`; none when the table does not allow it.
    static constexpr const Transition *find(State state, Event event)
    {
        for (const Transition &t : kTransitions) {
            if (t.from == state && t.event == event)
                return &t;
        }
        return nullptr;
    }

    State state() const { return state_; }
    // The cued song (serial 0 in None).
    const Song &song() const { return song_; }
    // The song the engine expects next; empty: none.
    const QString &wanted() const { return wanted_; }
    // A cued song waits behind the current one (whether still wanted or not).
    bool waiting() const { return state_ == State::Armed || state_ == State::Withdrawn; }
    // The wanted song may be made ready now (the player adds what it knows: a song plays and owes its
    // notification, and the wanted file is of its kind).
    bool mayArm() const { return state_ == State::None && !wanted_.isEmpty(); }

    // The engine's expectation; the same path again is no event.
    Step set(const QString &path);
    // The wanted song was made ready as `serial`, in `slot` (sampled).
    Step arm(quint64 serial, Kind kind, int slot);
    // What AskBegun found.
    Step withdrawn(bool mayHaveBegun);
    // The current song was heard to end; `cueBegun`: the waiting cue had begun after it.
    Step ended(bool cueBegun);
    Step stop();
    // A new Play, after its own Stop.
    Step play();

    // Applies the row for `event`. One the table does not allow is a fault of the player's: it fails the
    // checked builds; otherwise it changes nothing and asks for nothing.
    Step apply(Event event);

private:
    Step unchanged() const;

    ThreadAffinity thread_;
    State state_ = State::None;
    Song song_;
    QString wanted_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SongCue::Actions)

const char *toString(SongCue::State state);
const char *toString(SongCue::Event event);

} // namespace tombolix
