/*
 * Turns what the player reports into a Step for it to carry out: the row for the current state and
 * event is looked up, the state moves, and the row's actions go back with the cued song they
 * concern. The public calls go through apply(), the one place where state_ changes; set() alone
 * records the wanted path and arm() alone fills in the cued song.
 */
#include "player/songcue.h"

#include "realtime/threadaffinity.h"

namespace tombolix {

namespace {
// One row per state and event at most: the table is a function, so a reader finds the one answer.
constexpr bool rowsUnique()
{
    const auto &t = SongCue::kTransitions;
    for (size_t i = 0; i < std::size(t); ++i) {
        // find() returns the first match, so a second row for the same pair would never be
        // applied.
        for (size_t j = i + 1; j < std::size(t); ++j) {
            if (t[i].from == t[j].from && t[i].event == t[j].event)
                return false;
        }
    }
    return true;
}
static_assert(rowsUnique(), "two rows for one state and event");

// A cued song is taken over only while wanted and dropped only once withdrawn; a song is made ready only
// from None.
constexpr bool rowsConsistent()
{
    for (const SongCue::Transition &t : SongCue::kTransitions) {
        // A song that began is the current one at once: taken over when wanted, dropped when not.
        if ((t.actions & SongCue::Action::TakeOver) && (t.from != SongCue::State::Armed || t.to != SongCue::State::None))
            return false;
        if ((t.actions & SongCue::Action::Drop) && (t.from != SongCue::State::Withdrawn || t.to != SongCue::State::None))
            return false;
        // arm() overwrites song_, so arming while a song still waits would lose the one the player
        // has yet to take over, silence or drop.
        if (t.event == SongCue::Event::Arm && t.from != SongCue::State::None)
            return false;
    }
    return true;
}
static_assert(rowsConsistent(), "an action on a cue the state does not hold");
} // namespace

SongCue::Step SongCue::unchanged() const
{
    Step step;
    step.from = state_;
    step.to = state_;
    step.song = song_;
    return step;
}

SongCue::Step SongCue::apply(Event event)
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    Step step = unchanged();
    const Transition *row = find(state_, event);
    TOMBOLIX_CHECK(row, "a transition the table does not allow");
    if (!row)
        return step;
    step.event = event;
    step.to = row->to;
    step.actions = row->actions;
    state_ = row->to;
    // The step took its copy of song_ before this: an Armed song with serial 7 still reaches the
    // player in step.song after EndFollowed, while song() already answers serial 0.
    if (state_ == State::None)
        song_ = {};
    return step;
}

SongCue::Step SongCue::set(const QString &path)
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    if (path == wanted_)
        return unchanged();
    // Kept apart from song_: with A armed, set(B) stays Armed and returns A with AskBegun and
    // PostArm. Once withdrawn(false) has led to None, mayArm() answers true for B.
    wanted_ = path;
    return apply(Event::Set);
}

SongCue::Step SongCue::arm(quint64 serial, Kind kind, int slot)
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    const Song before = song_;
    Step step = apply(Event::Arm);
    if (step.event)
        song_ = {wanted_, serial, kind, slot};
    step.song = before;
    return step;
}

SongCue::Step SongCue::withdrawn(bool mayHaveBegun)
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    return apply(mayHaveBegun ? Event::MayHaveBegun : Event::Unbegun);
}

SongCue::Step SongCue::ended(bool cueBegun)
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    // With no cue waiting only false is allowed, as None has a row for EndAlone but not for
    // EndFollowed.
    return apply(cueBegun ? Event::EndFollowed : Event::EndAlone);
}

SongCue::Step SongCue::stop()
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    return apply(Event::Stop);
}

SongCue::Step SongCue::play()
{
    TOMBOLIX_ASSERT_THREAD(thread_);
    // Only None has a row for Play, and Stop leads there from each state, hence stop() first.
    return apply(Event::Play);
}

const char *toString(SongCue::State state)
{
    switch (state) {
    case SongCue::State::None: return "None";
    case SongCue::State::Armed: return "Armed";
    case SongCue::State::Withdrawn: return "Withdrawn";
    case SongCue::State::kCount: break;
    }
    return "?";
}

const char *toString(SongCue::Event event)
{
    switch (event) {
    case SongCue::Event::Set: return "Set";
    case SongCue::Event::Arm: return "Arm";
    case SongCue::Event::Unbegun: return "Unbegun";
    case SongCue::Event::MayHaveBegun: return "MayHaveBegun";
    case SongCue::Event::EndFollowed: return "EndFollowed";
    case SongCue::Event::EndAlone: return "EndAlone";
    case SongCue::Event::Stop: return "Stop";
    case SongCue::Event::Play: return "Play";
    case SongCue::Event::kCount: break;
    }
    return "?";
}

} // namespace tombolix
