// The cue's states and transitions on the class alone: each case starts in a state, feeds events the
// way MediaControl reports them, and expects the state reached and what the player is asked to do.

#include "player/songcue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tombolix;

namespace {

using State = SongCue::State;
using Event = SongCue::Event;
using Action = SongCue::Action;
using Actions = SongCue::Actions;

constexpr int kCuedSlot = 2;

// Feeds `event` through the call MediaControl makes for it, with the arguments that lead to it.
SongCue::Step feed(SongCue &cue, Event event, int &paths)
{
    switch (event) {
    case Event::Set:
        return cue.set(QStringLiteral("song-%1.wav").arg(++paths));
    case Event::Arm:
        return cue.arm(quint64(100 + paths), SongCue::Kind::Sampled, kCuedSlot);
    case Event::Unbegun:
        return cue.withdrawn(false);
    case Event::MayHaveBegun:
        return cue.withdrawn(true);
    case Event::EndFollowed:
        return cue.ended(true);
    case Event::EndAlone:
        return cue.ended(false);
    case Event::Stop:
        return cue.stop();
    case Event::Play:
        return cue.play();
    case Event::kCount:
        break;
    }
    return {};
}

// How each start state is reached from a new cue, through the class's own transitions.
std::vector<Event> pathTo(State state)
{
    switch (state) {
    case State::None:
        return {};
    case State::Armed:
        return {Event::Set, Event::Arm};
    case State::Withdrawn:
        return {Event::Set, Event::Arm, Event::Set, Event::MayHaveBegun};
    case State::kCount:
        break;
    }
    return {};
}

struct Case {
    const char *name;
    State start;
    std::vector<std::pair<Event, Actions>> steps; // each event, and what the player is asked to do
    State end;
};

const Case kCases[] = {
    // A gapless change: the end finds the cue begun, and the player takes it as its song and says so;
    // the engine's hint for what follows comes with its answer.
    {"cued", State::Armed,
     {{Event::EndFollowed, Action::TakeOver | Action::PostArm}, {Event::Set, Action::PostArm}, {Event::Arm, {}}},
     State::Armed},
    {"cued, the same song wanted next: made ready again though the hint did not change", State::Armed,
     {{Event::EndFollowed, Action::TakeOver | Action::PostArm}, {Event::Arm, {}}},
     State::Armed},
    {"changed in time: the first never sounds, the second is made ready", State::Armed,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::Unbegun, Action::Silence}, {Event::Arm, {}},
      {Event::EndFollowed, Action::TakeOver | Action::PostArm}},
     State::None},
    {"withdrawn before it began: the list ends there", State::Armed,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::Unbegun, Action::Silence},
      {Event::EndAlone, {}}},
     State::None},
    {"withdrawn after it may have begun, and it had: it stops at once", State::Armed,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::MayHaveBegun, Action::Cancel},
      {Event::EndFollowed, Action::Drop}, {Event::Stop, {}}, {Event::Play, Action::PostArm}},
     State::None},
    {"withdrawn after it may have begun, and it had not: silenced at the end", State::Armed,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::MayHaveBegun, Action::Cancel},
      {Event::EndAlone, Action::Silence}},
     State::None},
    {"withdrawn and changed again: it is asked again, nothing new is made ready while it waits",
     State::Withdrawn,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::MayHaveBegun, Action::Cancel}},
     State::Withdrawn},
    {"withdrawn, found unbegun when changed again", State::Withdrawn,
     {{Event::Set, Action::AskBegun | Action::PostArm}, {Event::Unbegun, Action::Silence}, {Event::Arm, {}}},
     State::Armed},
    {"too late for the song it was to follow", State::Armed,
     {{Event::EndAlone, Action::Silence}},
     State::None},
    // A Stop at each state; a device change reaches the player as the engine's Stop and Close.
    {"Stop with nothing cued", State::None,
     {{Event::Stop, {}}, {Event::Stop, {}}},
     State::None},
    {"Stop while a cue waits: it goes with the song", State::Armed,
     {{Event::Stop, Action::FadeWithSong}, {Event::Stop, {}}},
     State::None},
    {"Stop while a withdrawn cue waits", State::Withdrawn,
     {{Event::Stop, Action::FadeWithSong}},
     State::None},
    // Songs without a cue: a Play asks for the wanted song to be made ready.
    {"played, then the next song wanted and made ready", State::None,
     {{Event::Stop, {}}, {Event::Play, Action::PostArm}, {Event::Set, Action::PostArm}, {Event::Arm, {}}},
     State::Armed},
    {"a song ends with nothing cued", State::None,
     {{Event::EndAlone, {}}},
     State::None},
};

struct Ran {
    std::vector<SongCue::Step> steps; // the case's own, after the path to its start
    State end = State::None;
};

// Runs `c`; every event fed must be the one the class applied.
Ran run(const Case &c)
{
    SongCue cue;
    int paths = 0;
    for (Event e : pathTo(c.start)) {
        const SongCue::Step step = feed(cue, e, paths);
        EXPECT_EQ(step.event, std::optional(e)) << "on the way to " << toString(c.start);
    }
    EXPECT_EQ(cue.state(), c.start) << "the path to the start state";
    Ran ran;
    for (const auto &[event, actions] : c.steps)
        ran.steps.push_back(feed(cue, event, paths));
    ran.end = cue.state();
    return ran;
}

TEST(SongCueTest, TransitionsFollowTheTable)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Ran ran = run(c);
        ASSERT_EQ(ran.steps.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "event " << i << ": " << toString(c.steps[i].first));
            ASSERT_TRUE(ran.steps[i].event.has_value()) << "not an event the cue took";
            EXPECT_EQ(*ran.steps[i].event, c.steps[i].first);
            EXPECT_EQ(ran.steps[i].actions.toInt(), c.steps[i].second.toInt());
        }
        EXPECT_EQ(toString(ran.end), std::string(toString(c.end)));
    }
}

// Every row of the table is taken by some case above: a row added or changed without a case fails here.
TEST(SongCueTest, EveryRowOfTheTableIsTakenByACase)
{
    std::set<std::pair<State, Event>> taken;
    for (const Case &c : kCases) {
        for (const SongCue::Step &step : run(c).steps) {
            if (step.event)
                taken.insert({step.from, *step.event});
        }
    }
    for (const SongCue::Transition &t : SongCue::kTransitions) {
        EXPECT_TRUE(taken.count({t.from, t.event}))
            << "no case takes " << toString(t.from) << " + " << toString(t.event);
    }
}

// A pair the table does not have stops a checked build (every test tree), and changes nothing in one
// without the checks.
TEST(SongCueTest, EventsTheTableDoesNotAllowChangeNothing)
{
    // Each death runs in a fresh copy of the test program: a fork of a process with threads (the
    // sanitizers' own) could hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int refused = 0;
    for (int s = 0; s < int(State::kCount); ++s) {
        for (int e = 0; e < int(Event::kCount); ++e) {
            const auto state = State(s);
            const auto event = Event(e);
            if (SongCue::find(state, event))
                continue;
            ++refused;
            SongCue cue;
            int paths = 0;
            for (Event step : pathTo(state))
                feed(cue, step, paths);
            ASSERT_EQ(cue.state(), state);
#if !TOMBOLIX_THREAD_CHECKS
            const SongCue::Song before = cue.song();
            const SongCue::Step step = cue.apply(event);
            EXPECT_FALSE(step.event) << toString(state) << " + " << toString(event);
            EXPECT_EQ(step.actions.toInt(), 0);
            EXPECT_EQ(cue.state(), state);
            EXPECT_EQ(cue.song().serial, before.serial);
            EXPECT_EQ(cue.song().path, before.path);
#else
            EXPECT_DEATH(cue.apply(event), "SongCue::apply.*a transition the table does not allow")
                << toString(state) << " + " << toString(event);
#endif
        }
    }
    // Arming over a cue is among them.
    EXPECT_FALSE(SongCue::find(State::Armed, Event::Arm));
    EXPECT_GT(refused, 0);
}

// Which calls are events at all: the same expectation again is none.
TEST(SongCueTest, TheSameExpectationAgainIsNoEvent)
{
    const QString cued = QStringLiteral("next.mid");
    SongCue wanted;
    EXPECT_TRUE(wanted.set(cued).event);
    EXPECT_FALSE(wanted.set(cued).event);
    EXPECT_TRUE(wanted.set({}).event);
    EXPECT_FALSE(wanted.mayArm()) << "nothing is wanted";
}

// The song the actions act on is the one made ready, until it is adopted or dropped.
TEST(SongCueTest, TheCuedSongTravelsWithItsSteps)
{
    SongCue cue;
    EXPECT_FALSE(cue.mayArm());
    cue.set(QStringLiteral("b.wav"));
    EXPECT_TRUE(cue.mayArm());
    cue.arm(12, SongCue::Kind::Sampled, 1);
    EXPECT_FALSE(cue.mayArm()) << "one cue at a time";
    EXPECT_TRUE(cue.waiting());
    EXPECT_EQ(cue.song().path, QStringLiteral("b.wav"));
    EXPECT_EQ(cue.song().serial, 12u);
    EXPECT_EQ(cue.song().slot, 1);

    SongCue::Step step = cue.set(QStringLiteral("c.wav"));
    EXPECT_EQ(step.song.serial, 12u);
    step = cue.withdrawn(true);
    EXPECT_EQ(cue.song().serial, 12u) << "kept until the end shows whether it began";
    EXPECT_FALSE(cue.mayArm()) << "nothing new while it may sound";
    EXPECT_EQ(cue.wanted(), QStringLiteral("c.wav"));

    step = cue.ended(true);
    EXPECT_EQ(step.event, std::optional(Event::EndFollowed));
    EXPECT_TRUE(step.actions & Action::Drop) << "begun, but no longer wanted";
    EXPECT_EQ(step.song.slot, 1) << "the slot that is stopped";
    EXPECT_EQ(step.song.serial, 12u) << "the dropped song is the one acted on";
    EXPECT_EQ(cue.song().serial, 0u);
    EXPECT_TRUE(cue.mayArm()) << "the wanted song can be made ready again";

    // Taken over, the song leaves the cue with its path, for the engine to hear of.
    cue.arm(13, SongCue::Kind::Sampled, 2);
    step = cue.ended(true);
    EXPECT_TRUE(step.actions & Action::TakeOver);
    EXPECT_EQ(step.song.path, QStringLiteral("c.wav"));
    EXPECT_EQ(step.song.serial, 13u);
    EXPECT_FALSE(cue.waiting());
}

} // namespace
