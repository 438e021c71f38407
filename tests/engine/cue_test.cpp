// The song each player is told to expect next: what it is after each command, and, over thousands of
// random command sequences, that it is always the song the engine then gives that player.

#include "engine/engine.h"
#include "fakeplayer.h"
#include "listrig.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <string>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

struct CueRig : ListRig {
    CueRig(const Options &options, int midiSongs, int wavSongs) { setUp(options, midiSongs, wavSongs); }
    explicit CueRig(RandomSource &draws) : ListRig(draws) {}
};

} // namespace

TEST(Cue, NamesTheSongThatComesNextOrNothing)
{
    using Steps = std::function<void(CueRig &)>;
    const Steps start = [](CueRig &r) { r.engine.StartPlaying(); };
    struct Case {
        const char *name;
        Options options;
        int midiSongs;
        int wavSongs;
        Steps steps;
        QString midiCue;
        QString wavCue;
        int draws; // the cues draw nothing: only what the commands themselves draw
    };
    const std::vector<Case> cases = {
        {"MIDI: the second song once the first plays", marks(1, 0, 0, 0), 3, 0, start, u"m1.mid"_s, {}, 0},
        {"MIDI: the third once the second plays", marks(1, 0, 0, 0), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
         },
         u"m2.mid"_s, {}, 0},
        {"MIDI: nothing after the last song without Repeat", marks(1, 0, 0, 0), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.ends(r.midi);
         },
         {}, {}, 0},
        // Random Play with every draw 0 orders the three songs 1, 2, 0: slot 0 holds song 1.
        {"Repeat: the last slot is followed by slot 0's song", marks(1, 0, 0, 0, true, false, true), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.ends(r.midi);
             ASSERT_EQ(r.midi.played().last(), u"m0.mid"_s);
         },
         u"m1.mid"_s, {}, 3},
        {"Repeat: one song follows itself", marks(1, 0, 0, 0, true), 1, 0, start, u"m0.mid"_s, {}, 0},
        {"Reshuffle: mid-list the next slot is known", marks(1, 0, 0, 0, true, true), 3, 0, start,
         u"m1.mid"_s, {}, 0},
        {"Reshuffle: the wrap's order is drawn only when the song ends", marks(1, 0, 0, 0, true, true), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.ends(r.midi);
         },
         {}, {}, 0},
        // Every draw 0 picks WAV. The next song's player is drawn as a song starts, and the next song is
        // cued on it: the same player's next song, or the other player's, which plays nothing meanwhile
        // (its list's first song comes from slot 1).
        {"Either: the next song on the same player is cued", marks(0, 0, 1, 0, true), 3, 3, start, {},
         u"w1.wav"_s, 2},
        {"Either: the next song on the other player is cued there", marks(0, 0, 1, 0, true), 3, 3,
         [](CueRig &r) {
             r.random.script = {0.0, 0.05}; // WAV first, then MIDI
             r.engine.StartPlaying();
         },
         u"m1.mid"_s, {}, 2},
        {"Either checked with MIDI: the draw is made as the first song starts", marks(1, 0, 1, 0, true), 3, 3,
         start, {}, {}, 1},
        {"WAV: its own list", marks(0, 1, 0, 0), 3, 3, start, {}, u"w1.wav"_s, 0},
        {"Both: each player its own list", marks(0, 0, 0, 1), 3, 3, start, u"m1.mid"_s, u"w1.wav"_s, 0},
        {"Both: a used-up WAV list ends alone", marks(0, 0, 0, 1), 3, 1, start, u"m1.mid"_s, {}, 0},
        {"Stop: nothing", marks(0, 0, 0, 1, true), 3, 3,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.engine.CommandButtonClicked();
         },
         {}, {}, 0},
        {"Device change: nothing", marks(1, 0, 0, 0, true), 3, 3,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.engine.selectDevice(DeviceMode::WAV);
         },
         {}, {}, 0},
        {"Next: the slot after the stopped song", marks(1, 0, 0, 0), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.engine.Next();
         },
         u"m1.mid"_s, {}, 0},
        {"Previous from slot 2: slot 1", marks(1, 0, 0, 0), 5, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.ends(r.midi);
             r.engine.Previous();
         },
         u"m1.mid"_s, {}, 0},
        {"Previous from slot 1: slot 0", marks(1, 0, 0, 0), 5, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.engine.Previous();
         },
         u"m0.mid"_s, {}, 0},
        {"Repeat unchecked on the last song", marks(1, 0, 0, 0, true), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.ends(r.midi);
             r.ends(r.midi);
             ASSERT_EQ(r.midi.cue(), u"m0.mid"_s);
             r.engine.setOptions(marks(1, 0, 0, 0, false));
         },
         {}, {}, 0},
        {"Lists replaced while playing: the new list's entry", marks(1, 0, 0, 0), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.engine.setSongLists(songs(u"n"_s, 4, u".mid"_s), {});
             r.engine.CreateSongLists();
         },
         u"n1.mid"_s, {}, 0},
        {"List emptied while playing: nothing", marks(1, 0, 0, 0, true), 3, 0,
         [](CueRig &r) {
             r.engine.StartPlaying();
             r.engine.setSongLists({}, {});
             r.engine.CreateSongLists();
         },
         {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CueRig rig(c.options, c.midiSongs, c.wavSongs);
        c.steps(rig);
        EXPECT_EQ(rig.midi.cue(), c.midiCue);
        EXPECT_EQ(rig.wav.cue(), c.wavCue);
        EXPECT_EQ(rig.engine.expectedSong(Kind::MIDI), c.midiCue);
        EXPECT_EQ(rig.engine.expectedSong(Kind::WAV), c.wavCue);
        EXPECT_EQ(rig.random.draws, c.draws);

        // And the cued songs are the ones that then play.
        if (rig.queue.empty()) {
            for (FakePlayer *player : {&rig.midi, &rig.wav}) {
                if (player->isPlaying())
                    player->endSong();
            }
        }
        rig.queue.drain();
        if (!c.midiCue.isEmpty()) {
            EXPECT_EQ(rig.midi.played().last(), c.midiCue);
        }
        if (!c.wavCue.isEmpty()) {
            EXPECT_EQ(rig.wav.played().last(), c.wavCue);
        }
    }
}

TEST(Cue, APlayerIsToldOnlyWhenItsCueChanges)
{
    CueRig rig(marks(1, 0, 0, 0, true), 3, 0);
    EXPECT_EQ(rig.midi.cueCalls(), 0) << "nothing to expect before a start";
    rig.engine.StartPlaying();
    EXPECT_EQ(rig.midi.cueCalls(), 1);

    Options same = rig.engine.options();
    // Flips an option that has no bearing on the order of songs, so setOptions receives a real
    // change and still has to leave the cue alone.
    same.SaveSettings = !same.SaveSettings;
    rig.engine.setOptions(same);
    rig.engine.selectDevice(DeviceMode::MIDI); // already checked: does nothing
    rig.engine.CreateSongLists();              // the same natural order again
    EXPECT_EQ(rig.midi.cueCalls(), 1) << "nothing changed what comes next";

    // The start played m0 and cued m1 with call 1. The three ends play m1, m2 and m0, which cue
    // m2, m0 and m1 with calls 2, 3 and 4; the last two cross the wrap.
    const QStringList expected = {u"m2.mid"_s, u"m0.mid"_s, u"m1.mid"_s};
    for (int i = 0; i < expected.size(); ++i) {
        rig.ends(rig.midi);
        EXPECT_EQ(rig.midi.cue(), expected[i]);
        EXPECT_EQ(rig.midi.cueCalls(), 2 + i) << "one cue per song, whatever runs inside the notification";
    }

    rig.engine.StopPlaying();
    EXPECT_EQ(rig.midi.cue(), QString());
    // The count is taken after the stop has cleared the cue, so the second stop and the late
    // notifications must not send the empty cue again.
    const int afterStop = rig.midi.cueCalls();
    rig.engine.StopPlaying();
    rig.queue.drain();
    EXPECT_EQ(rig.midi.cueCalls(), afterStop);
    EXPECT_EQ(rig.wav.cueCalls(), 0) << "the WAV player never had anything to expect";
}

// --- Random command sequences -------------------------------------------------------------------------

namespace {

// Draws for the engine from the run's own generator, so a seed replays the whole run.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::mt19937 &rng) : rng_(rng) {}
    // The shift keeps the upper 24 of 32 bits, and dividing by 2^24 gives a value from 0 up to but
    // not including 1. The largest is 16777215 / 16777216.
    double draw() override { return static_cast<double>(rng_() >> 8) / double(1u << 24); }

private:
    // A reference, not a copy: the engine's draws and the choice of commands come from one stream,
    // so an extra draw in the engine changes all the commands that follow it.
    std::mt19937 &rng_;
};

Options randomOptions(std::mt19937 &rng)
{
    const unsigned bits = rng();
    // Each mark is set independently, so several device marks or none can occur together. For
    // example, bits 0100101 check MIDI, Either and Reshuffle, and MIDI is then the mode in force.
    return marks(bits & 1, bits & 2, bits & 4, bits & 8, bits & 16, bits & 32, bits & 64);
}

// Notifications that moved a player on to a song on that same player, and how many of those were cued,
// by the mode in force when they arrived.
struct CueStats {
    std::array<int, 4> movedOn{};
    std::array<int, 4> cued{};
    int cuedOnTheOther = 0; // Either mode: songs that followed on the other player as it was cued
};

class SequenceRun {
public:
    SequenceRun(unsigned seed, CueStats &stats) : seed_(seed), rng_(seed), draws_(rng_), stats_(stats) {}

    // False after the first broken property, which is reported with the seed and step.
    bool run(int steps)
    {
        rig_.engine.setOptions(randomOptions(rng_));
        replaceLists();
        // The step is a member so that note() and fail() can print it. Checking after each command
        // pins a stale cue to the command that caused it.
        for (step_ = 0; step_ < steps; ++step_) {
            if (!command() || !cuesAreCurrent())
                return false;
        }
        // Let everything still queued arrive, with no further commands.
        for (int i = 0; i < 200 && !rig_.queue.empty(); ++i, ++step_) {
            if (!deliver() || !cuesAreCurrent())
                return false;
        }
        // No songs are ended in the loop above, so the queue has to run dry. The bound of 200
        // turns an engine that keeps causing its own notifications into a failure instead of a
        // hang.
        if (!rig_.queue.empty())
            return fail("notifications keep coming");
        return true;
    }

private:
    bool command()
    {
        // The ranges are weights: 5 of 20 values try to end a song and 7 deliver a notification,
        // so notifications often wait while other commands overtake them. The result is false only
        // when a delivery breaks a property.
        const unsigned what = rng_() % 20;
        switch (what) {
        case 0:
        case 1:
            note("Start/Stop");
            rig_.engine.CommandButtonClicked();
            break;
        case 2:
            note("Next");
            rig_.engine.Next();
            break;
        case 3:
            note("Previous");
            rig_.engine.Previous();
            break;
        case 4:
            note("Reshuffle");
            rig_.engine.CommandReshuffleClicked();
            break;
        case 5: {
            const auto mode = static_cast<DeviceMode>(rng_() % 4);
            note("device " + std::to_string(static_cast<int>(mode)));
            rig_.engine.selectDevice(mode);
            break;
        }
        case 6:
            rig_.engine.setOptions(randomOptions(rng_));
            note("options " + optionsText(rig_.engine.options()));
            break;
        case 7:
            // Replacement happens for about 1 command in 60, which leaves most lists in place long
            // enough to move on and wrap.
            if (rng_() % 3 == 0)
                replaceLists();
            break;
        case 8:
        case 9:
        case 10:
        case 11:
        case 12: {
            FakePlayer &player = rng_() % 2 ? rig_.midi : rig_.wav;
            if (player.isPlaying()) {
                note(std::string("end ") + (&player == &rig_.midi ? "MIDI" : "WAV"));
                // This only queues the notification. Its delivery is a separate later step, so a
                // stop, a start or new options can come in between.
                player.endSong();
            }
            break;
        }
        default:
            if (!rig_.queue.empty())
                return deliver();
            break;
        }
        return true;
    }

    // Delivers one notification and checks it against the cue its player held just before.
    bool deliver()
    {
        FakePlayer &player = rig_.queue.next() == &rig_.midi ? rig_.midi : rig_.wav;
        const char *name = &player == &rig_.midi ? "MIDI" : "WAV";
        const int k = &player == &rig_.midi ? 0 : 1;
        const QString cue = player.cue();
        const qsizetype before = player.played().size();
        // In Either mode the other player may be cued instead, while it owes nothing of its own (it plays
        // nothing and no notification of its waits): its song follows this one's end.
        FakePlayer &other = &player == &rig_.midi ? rig_.wav : rig_.midi;
        const bool otherIdle = !other.isPlaying() && rig_.queue.count(&other) == 0;
        const QString otherCue =
            rig_.engine.options().EitherDeviceSelect && otherIdle ? other.cue() : QString();
        const qsizetype otherBefore = other.played().size();
        // One notification per Play, in order: the n-th from a player answers its n-th Play.
        const bool answersLatestPlay = ++delivered_[k] == before;
        const Options options = rig_.engine.options();
        note(std::string("deliver ") + name + (answersLatestPlay ? "" : " (earlier play)") + ", cue '" +
             cue.toStdString() + "'");
        rig_.queue.deliverOne();

        const qsizetype started = player.played().size() - before;
        if (started > 1)
            return fail(std::string("one notification started several songs on ") + name);
        if (started == 1 && !cue.isEmpty() && player.played().last() != cue)
            return fail(std::string(name) + " was cued with '" + cue.toStdString() + "' but got '" +
                        player.played().last().toStdString() + "'");
        // In Either mode a cue may wait for the other player's notification instead (the next song on
        // this player after the other's song), while that player still owes one.
        if (!cue.isEmpty() && answersLatestPlay && started == 0 &&
            !(options.EitherDeviceSelect && !otherIdle))
            return fail(std::string(name) + " was cued with '" + cue.toStdString() + "' and got nothing");
        const qsizetype otherStarted = other.played().size() - otherBefore;
        if (otherStarted == 1 && !otherCue.isEmpty() && other.played().last() != otherCue)
            return fail(std::string("the other player was cued with '") + otherCue.toStdString() +
                        "' but got '" + other.played().last().toStdString() + "'");
        if (otherStarted == 1 && !otherCue.isEmpty())
            ++stats_.cuedOnTheOther;
        if (!otherCue.isEmpty() && answersLatestPlay && otherStarted == 0 && started == 0)
            return fail(std::string("the other player was cued with '") + otherCue.toStdString() +
                        "' and got nothing");

        if (answersLatestPlay && started == 1 && !options.EitherDeviceSelect) {
            const auto mode = static_cast<std::size_t>(effectiveDeviceMode(options));
            ++stats_.movedOn[mode];
            if (!cue.isEmpty())
                ++stats_.cued[mode];
        }
        return true;
    }

    bool cuesAreCurrent()
    {
        for (auto [player, kind] : {std::pair{&rig_.midi, Kind::MIDI}, std::pair{&rig_.wav, Kind::WAV}}) {
            if (player->cue() != rig_.engine.expectedSong(kind))
                return fail("a player's cue is out of date: '" + player->cue().toStdString() +
                            "', expected '" + rig_.engine.expectedSong(kind).toStdString() + "'");
            // Checked separately, because the cue and expectedSong() could agree on a song that
            // will not come.
            if (!rig_.engine.isPlaying() && !player->cue().isEmpty())
                return fail("a cue while stopped: '" + player->cue().toStdString() + "'");
        }
        return true;
    }

    // New lists, with names never used before in this run, so a cue left over from old lists shows.
    void replaceLists()
    {
        // The first lists hold names such as m1_0.mid, the next ones m2_0.mid. Plain m0.mid would
        // occur in both and let an old cue look right.
        ++generation_;
        const QString tag = QString::number(generation_) + u'_';
        // Sizes run from 0 to 4, so empty lists and lists of one song come up as well.
        const int midi = static_cast<int>(rng_() % 5);
        const int wav = static_cast<int>(rng_() % 5);
        note("lists " + std::to_string(midi) + "/" + std::to_string(wav));
        rig_.engine.setSongLists(songs(u"m"_s + tag, midi, u".mid"_s), songs(u"w"_s + tag, wav, u".wav"_s));
        rig_.engine.CreateSongLists();
    }

    static std::string optionsText(const Options &o)
    {
        // The digits end with Random, Repeat, Reshuffle, whereas marks() takes repeat, reshuffle,
        // random. A trail showing 1000100 is therefore marks(1, 0, 0, 0, false, false, true).
        std::string text;
        for (bool mark : {o.MIDIDeviceSelect, o.WAVDeviceSelect, o.EitherDeviceSelect, o.BothDevicesSelect,
                          o.RandomPlay, o.RepeatPlay, o.Reshuffle})
            text += mark ? '1' : '0';
        return text;
    }

    void note(std::string what)
    {
        recent_.push_back(std::to_string(step_) + ": " + std::move(what));
        if (recent_.size() > 16)
            recent_.pop_front();
    }

    bool fail(const std::string &what)
    {
        std::ostringstream trail;
        for (const std::string &line : recent_)
            trail << "\n  " << line;
        // ADD_FAILURE does not leave the function, so the false returned below is what carries the
        // end of the run up through the callers.
        ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": " << what
                      << "\nlast steps:" << trail.str();
        return false;
    }

    unsigned seed_;
    // Members are constructed in the order declared: the generator, then the draws that refer to
    // it, then the rig that uses those draws. Keep these three in this order.
    std::mt19937 rng_;
    SeededRandom draws_;
    EngineRig rig_{draws_};
    CueStats &stats_;
    int step_ = 0;
    int generation_ = 0;
    // Notifications delivered so far, MIDI at 0 and WAV at 1. They run for the whole sequence
    // without a reset, in step with the length of played().
    int delivered_[2] = {0, 0};
    std::deque<std::string> recent_;
};

} // namespace

TEST(Cue, RandomCommandSequencesCueExactlyTheSongsThatCome)
{
    CueStats stats;
    int failures = 0;
    for (unsigned seed = 1; seed <= 3000 && failures < 3; ++seed) {
        SequenceRun run(seed, stats);
        if (!run.run(80))
            ++failures;
    }
    ASSERT_EQ(failures, 0);

    // Outside Either mode only a wrap with Reshuffle checked moves on uncued: most songs must have been
    // cued, or the property above held only because nothing was.
    const char *modes[] = {"MIDI", "WAV", "Either", "Both"};
    for (DeviceMode mode : {DeviceMode::MIDI, DeviceMode::WAV, DeviceMode::Both}) {
        const auto m = static_cast<std::size_t>(mode);
        SCOPED_TRACE(modes[m]);
        ASSERT_GT(stats.movedOn[m], 400) << "the sequences hardly ever moved on in this mode";
        EXPECT_GT(stats.cued[m] * 10, stats.movedOn[m] * 7) << stats.cued[m] << " of " << stats.movedOn[m];
    }
    // In Either mode the songs that went to the other player were cued there too.
    EXPECT_GT(stats.cuedOnTheOther, 200);
}

// --- Songs the players begin themselves -----------------------------------------------------------------

namespace {

// Two engines over the same lists, options and draws: in one every song ends plainly and the engine plays
// the next with its commands; in the other a player begins its cued song itself and says so.
struct TwinRigs {
    TwinRigs(const Options &options, unsigned seed) : plainRng(seed), begunRng(seed)
    {
        for (CueRig *rig : {&plain, &begun}) {
            rig->engine.setOptions(options);
            rig->engine.setSongLists(songs(u"m"_s, 4, u".mid"_s), songs(u"w"_s, 3, u".wav"_s));
            rig->engine.CreateSongLists();
        }
    }
    std::mt19937 plainRng;
    std::mt19937 begunRng;
    SeededRandom plainDraws{plainRng};
    SeededRandom begunDraws{begunRng};
    CueRig plain{plainDraws};
    CueRig begun{begunDraws};
};

int playCommands(const QStringList &log)
{
    return static_cast<int>(log.filter(u":Play"_s).size());
}

} // namespace

// A cued song the player began moves the list on exactly as the plain end and the engine's Play of it
// would: the same positions, songs, draws, cues and running state after every change, in every mode, with
// Random, Repeat and Reshuffle; and not one command reaches the player for the song that already sounds.
TEST(Cue, ASongThePlayerBeganMovesTheListOnAsItsPlayWouldWithNoCommand)
{
    struct Case {
        const char *name;
        Options options;
    };
    const Case cases[] = {
        {"MIDI", marks(1, 0, 0, 0, true, false, true)},
        {"WAV, Reshuffle at the wrap", marks(0, 1, 0, 0, true, true, true)},
        {"Either", marks(0, 0, 1, 0, true, false, true)},
        {"Either, no Repeat", marks(0, 0, 1, 0, false, false, false)},
        {"Both", marks(0, 0, 0, 1, true, false, true)},
        {"Both, no Repeat", marks(0, 0, 0, 1)},
    };
    for (const Case &c : cases) {
        int announcedInAll = 0;
        for (unsigned seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
            TwinRigs twins(c.options, seed);
            std::mt19937 which(seed * 7919u);
            twins.plain.engine.StartPlaying();
            twins.begun.engine.StartPlaying();
            int announced = 0;
            for (int change = 0; change < 24 && twins.plain.engine.isPlaying(); ++change) {
                SCOPED_TRACE(::testing::Message() << "change " << change);
                // The same player's song ends in both (in Both mode either player's, drawn).
                std::vector<Kind> playing;
                for (Kind kind : {Kind::MIDI, Kind::WAV}) {
                    if ((kind == Kind::MIDI ? twins.plain.midi : twins.plain.wav).isPlaying())
                        playing.push_back(kind);
                }
                ASSERT_FALSE(playing.empty()) << "playing, with nothing that plays";
                const Kind kind = playing[which() % playing.size()];
                FakePlayer &plain = kind == Kind::MIDI ? twins.plain.midi : twins.plain.wav;
                FakePlayer &ends = kind == Kind::MIDI ? twins.begun.midi : twins.begun.wav;
                FakePlayer &other = kind == Kind::MIDI ? twins.begun.wav : twins.begun.midi;
                plain.endSong();
                twins.plain.queue.drain();

                const int commandsBefore = static_cast<int>(twins.begun.log.size());
                bool began = false;
                if (ends.isPlaying() && !ends.cue().isEmpty()) {
                    ends.beginCue();
                    began = true;
                } else if (!other.isPlaying() && !other.cue().isEmpty()) {
                    other.beginCueAfter(ends);
                    began = true;
                } else {
                    ends.endSong();
                }
                twins.begun.queue.drain();
                if (began) {
                    ++announced;
                    EXPECT_EQ(static_cast<int>(twins.begun.log.size()), commandsBefore)
                        << "commands for a song that already sounds: "
                        << twins.begun.log.mid(commandsBefore).join(u' ').toStdString();
                }

                const Engine &a = twins.plain.engine;
                const Engine &b = twins.begun.engine;
                ASSERT_EQ(b.isPlaying(), a.isPlaying());
                for (Kind k : {Kind::MIDI, Kind::WAV}) {
                    EXPECT_EQ(b.position(k), a.position(k));
                    EXPECT_EQ(b.nowPlaying(k), a.nowPlaying(k));
                    EXPECT_EQ(b.order(k), a.order(k));
                    EXPECT_EQ(b.expectedSong(k), a.expectedSong(k));
                }
                EXPECT_EQ(b.PlayMIDIFlag(), a.PlayMIDIFlag());
                EXPECT_EQ(b.PlayWAVFlag(), a.PlayWAVFlag());
                EXPECT_EQ(twins.begun.midi.played(), twins.plain.midi.played());
                EXPECT_EQ(twins.begun.wav.played(), twins.plain.wav.played());
                EXPECT_EQ(twins.begun.midi.isPlaying(), twins.plain.midi.isPlaying());
                EXPECT_EQ(twins.begun.wav.isPlaying(), twins.plain.wav.isPlaying());
                EXPECT_EQ(twins.begunRng(), twins.plainRng()) << "the engines drew differently";
                if (::testing::Test::HasFailure())
                    return;
            }
            EXPECT_EQ(playCommands(twins.begun.log) + announced, playCommands(twins.plain.log));
            EXPECT_EQ(twins.begun.engine.windowCaption(), twins.plain.engine.windowCaption());
            announcedInAll += announced;
        }
        EXPECT_GT(announcedInAll, 40) << c.name << ": hardly any song was begun by its player";
    }
}

// The engine took a song as begun only where it expected it: a player that says it began a song the
// engine did not cue it with (a player's fault) has it stopped, and the list goes on as at a plain end.
TEST(Cue, ASongBegunThatWasNotExpectedIsStopped)
{
    CueRig rig(marks(1, 0, 0, 0), 3, 0);
    rig.engine.StartPlaying();
    ASSERT_EQ(rig.midi.cue(), u"m1.mid"_s);
    Q_EMIT rig.midi.cueBegan(9, u"elsewhere.mid"_s);
    // The list moved on to its own next song, played with the usual commands.
    EXPECT_EQ(rig.midi.played().last(), u"m1.mid"_s);
    EXPECT_EQ(rig.engine.MIDIPosition(), 1);
    EXPECT_EQ(rig.engine.nowPlaying(Kind::MIDI), u"m1.mid"_s);
    EXPECT_EQ(rig.log.mid(rig.log.size() - 4),
              (QStringList{u"MIDI:Stop"_s, u"MIDI:Close"_s, u"MIDI:Open"_s, u"MIDI:Play"_s}));
    rig.queue.drain();
    EXPECT_TRUE(rig.engine.isPlaying());
}
