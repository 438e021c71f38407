#include "player/songcue.h"

#include "realtime/threadaffinity.h"

namespace tombolix {

namespace {
// One row per state and event at most: the table is a function, so a reader finds the one answer.
constexpr bool rowsUnique()
{
    const auto &t = SongCue::kTransitions;
    for (size_t i = 0; i < std::size(t); ++i) {
        for (size_t j = i + 1; j < std::size(t); ++j) {
            if (t[i].from == t[j].from && t[i].event == t[j].event)
                return false;
        }
    }
    return true;
}
static_assert(rowsUnique(), "two rows for one state and event");

// A cued song is dropped, adopted or silenced only where one is held; a song is made ready only from None.
constexpr bool rowsConsistent()
{
    for (const SongCue::Transition &t : SongCue::kTransitions) {
        const bool fromSounding = t.from == SongCue::State::Sounding || t.from == SongCue::State::SoundingUnwanted;
        if ((t.actions & (SongCue::Action::Drop | SongCue::Action::Adopt | SongCue::Action::TakeAsOpened)) &&
            !fromSounding)
            return false;
        if ((t.actions & SongCue::Action::TakeOver) &&
            (t.from != SongCue::State::Armed && t.from != SongCue::State::Withdrawn))
            return false;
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
    Step step = unchanged();
    const Transition *row = find(state_, event);
    TOMBOLIX_CHECK(row, "a transition the table does not allow");
    if (!row)
        return step;
    step.event = event;
    step.to = row->to;
    step.actions = row->actions;
    state_ = row->to;
    if (state_ == State::None)
        song_ = {};
    else if (state_ == State::Withdrawn || state_ == State::SoundingUnwanted)
        song_.path.clear(); // no "Open" or "Play" matches it any more
    return step;
}

SongCue::Step SongCue::set(const QString &path)
{
    if (path == wanted_)
        return unchanged();
    wanted_ = path;
    return apply(Event::Set);
}

SongCue::Step SongCue::arm(quint64 serial, Kind kind, int slot)
{
    const Song before = song_;
    Step step = apply(Event::Arm);
    if (step.event)
        song_ = {wanted_, serial, kind, slot};
    step.song = before;
    return step;
}

SongCue::Step SongCue::withdrawn(bool mayHaveBegun)
{
    return apply(mayHaveBegun ? Event::MayHaveBegun : Event::Unbegun);
}

SongCue::Step SongCue::ended(bool cueBegun)
{
    return apply(cueBegun ? Event::EndFollowed : Event::EndAlone);
}

SongCue::Step SongCue::stop()
{
    return apply(Event::Stop);
}

SongCue::Step SongCue::open(const QString &path)
{
    const bool cued = state_ == State::Sounding && !song_.path.isEmpty() && path == song_.path;
    return apply(cued ? Event::OpenCued : Event::OpenOther);
}

SongCue::Step SongCue::play(const QString &path, std::optional<Kind> kind, qint64 fromMs)
{
    // Only the whole song, as it was cued, is the one that sounds.
    const bool cued = state_ == State::Sounding && !song_.path.isEmpty() && path == song_.path &&
                      kind == song_.kind && fromMs == 0;
    return apply(cued ? Event::PlayCued : Event::PlayOther);
}

SongCue::Step SongCue::delivered(quint64 serial)
{
    if (!sounding() || song_.serial != serial)
        return unchanged();
    return apply(Event::Delivered);
}

const char *toString(SongCue::State state)
{
    switch (state) {
    case SongCue::State::None: return "None";
    case SongCue::State::Armed: return "Armed";
    case SongCue::State::Withdrawn: return "Withdrawn";
    case SongCue::State::Sounding: return "Sounding";
    case SongCue::State::SoundingUnwanted: return "SoundingUnwanted";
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
    case SongCue::Event::OpenCued: return "OpenCued";
    case SongCue::Event::OpenOther: return "OpenOther";
    case SongCue::Event::PlayCued: return "PlayCued";
    case SongCue::Event::PlayOther: return "PlayOther";
    case SongCue::Event::Delivered: return "Delivered";
    case SongCue::Event::kCount: break;
    }
    return "?";
}

} // namespace tombolix
