#pragma once

#include <QFlags>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tombolix {

// The cue of one player: the song the engine expects next, made ready behind the current one so that it
// begins on the frame after the current song's last (gapless), then taken by the engine's "Play" as it
// sounds. This class only decides: MediaControl, through its SampledTrack and MidiTrack, opens the
// streams, tells the synthesizer, fades and flushes, and tells this class what it found; every decision
// is a row of kTransitions below.
//
// Threading: the owning player's thread (the UI thread) only. No I/O, no locks.
class SongCue {
public:
    // What the cue is doing.
    enum class State : quint8 {
        None,     // nothing made ready (the engine may still want a song: wanted())
        Armed,    // made ready behind the current song, to begin on the frame after its last
        Withdrawn, // unwanted since, but it may have begun already (a server runs a second ahead): the
                   // current song's end shows whether it did
        Sounding, // took over at the end of the last song; the commands that the finished notification's
                  // handlers give may claim it, until the event loop has delivered what it queued
        SoundingUnwanted, // took over though withdrawn: no "Play" claims it, it only sounds until the
                          // handlers' commands, or the delivery, stop it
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
        Stop,         // "Stop", "Close", a new "Open" or "Play" (the engine's stop on a device change too)
        OpenCued,     // "Open" of the path of the cued song that sounds
        OpenOther,    // any other "Open"
        PlayCued,     // "Play" of the cued song that sounds, opened as it, from its start
        PlayOther,    // any other "Play"
        Delivered,    // the event loop delivered what the notification the cued song followed queued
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
        TakeOver = 1 << 5,     // the cued song is the current one now: its stream or its synthesizer
                               // goes on, the clock counts from the end just heard, the notification is
                               // sent and its delivery awaited
        TakeAsOpened = 1 << 6, // "Open" finds the file open and sounding: nothing is opened again
        Adopt = 1 << 7,        // "Play" answers for the cued song: its serial, its end
        Drop = 1 << 8,         // the cued song sounds but is not taken: it stops like any song
    };
    Q_DECLARE_FLAGS(Actions, Action)

    enum class Kind : quint8 { Sampled, Midi };
    // The song made ready. `serial` numbers it among the player's Plays; `slot` is its stream's (sampled).
    struct Song {
        QString path; // empty once withdrawn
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
        {State::None,             Event::Set,          State::None,             Action::PostArm},
        {State::None,             Event::Arm,          State::Armed,            Action::None},
        {State::None,             Event::EndAlone,     State::None,             Action::None},
        {State::None,             Event::Stop,         State::None,             Action::None},
        {State::None,             Event::OpenOther,    State::None,             Action::None},
        {State::None,             Event::PlayOther,    State::None,             Action::PostArm},

        {State::Armed,            Event::Set,          State::Armed,            Actions(Action::AskBegun) | Action::PostArm},
        {State::Armed,            Event::Unbegun,      State::None,             Action::Silence},
        {State::Armed,            Event::MayHaveBegun, State::Withdrawn,        Action::Cancel},
        {State::Armed,            Event::EndFollowed,  State::Sounding,         Action::TakeOver},
        {State::Armed,            Event::EndAlone,     State::None,             Action::Silence},
        {State::Armed,            Event::Stop,         State::None,             Action::FadeWithSong},

        {State::Withdrawn,        Event::Set,          State::Withdrawn,        Actions(Action::AskBegun) | Action::PostArm},
        {State::Withdrawn,        Event::Unbegun,      State::None,             Action::Silence},
        {State::Withdrawn,        Event::MayHaveBegun, State::Withdrawn,        Action::Cancel},
        {State::Withdrawn,        Event::EndFollowed,  State::SoundingUnwanted, Action::TakeOver},
        {State::Withdrawn,        Event::EndAlone,     State::None,             Action::Silence},
        {State::Withdrawn,        Event::Stop,         State::None,             Action::FadeWithSong},

        // The handlers' Stop and Close come before their Open and Play: the claim stays open.
        {State::Sounding,         Event::Set,          State::Sounding,         Action::None},
        {State::Sounding,         Event::Stop,         State::Sounding,         Action::None},
        {State::Sounding,         Event::OpenCued,     State::Sounding,         Action::TakeAsOpened},
        {State::Sounding,         Event::OpenOther,    State::None,             Action::Drop},
        {State::Sounding,         Event::PlayCued,     State::None,             Actions(Action::Adopt) | Action::PostArm},
        {State::Sounding,         Event::PlayOther,    State::None,             Actions(Action::Drop) | Action::PostArm},
        {State::Sounding,         Event::Delivered,    State::None,             Action::Drop},

        {State::SoundingUnwanted, Event::Set,          State::SoundingUnwanted, Action::None},
        {State::SoundingUnwanted, Event::Stop,         State::SoundingUnwanted, Action::None},
        {State::SoundingUnwanted, Event::OpenOther,    State::None,             Action::Drop},
        {State::SoundingUnwanted, Event::PlayOther,    State::None,             Actions(Action::Drop) | Action::PostArm},
        {State::SoundingUnwanted, Event::Delivered,    State::None,             Action::Drop},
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
    // A cued song took over and is not claimed yet.
    bool sounding() const { return state_ == State::Sounding || state_ == State::SoundingUnwanted; }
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
    // "Open" of `path` (after its own Stop).
    Step open(const QString &path);
    // "Play" of the file opened at `path`, of `kind` (none: not a song this player can play), from
    // `fromMs` (after its own Stop).
    Step play(const QString &path, std::optional<Kind> kind, qint64 fromMs);
    // The event loop delivered what the notification the cued song numbered `serial` followed queued;
    // for any other serial (claimed or dropped already) it is no event.
    Step delivered(quint64 serial);

    // Applies the row for `event`. One the table does not allow asserts in a debug build; otherwise it
    // changes nothing and asks for nothing.
    Step apply(Event event);

private:
    Step unchanged() const;

    State state_ = State::None;
    Song song_;
    QString wanted_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SongCue::Actions)

const char *toString(SongCue::State state);
const char *toString(SongCue::Event event);

} // namespace tombolix
