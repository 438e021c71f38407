// Starting, stopping, moving on when a song ends, Next and Previous, through recording fake players whose
// notifications the tests deliver by hand.

#include "engine/engine.h"
#include "fakeplayer.h"
#include "listrig.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

const Options kMIDI = marks(true, false, false, false);
const Options kWAV = marks(false, true, false, false);
const Options kEither = marks(false, false, true, false);
const Options kBoth = marks(false, false, false, true);

class Playback : public ::testing::Test, protected ListRig {};

TEST_F(Playback, StartChecksTheListsOfTheModeInForce)
{
    // Every combination of the four marks, against lists that are empty or not. The first set mark of
    // MIDI, WAV, Either decides; none of them set behaves as Both.
    const QString noMIDI = u"You have not selected any MIDI files"_s;
    const QString noWAV = u"You have not selected any WAV files"_s;
    const QString noPair = u"You have not selected any MIDI and/or WAV files"_s;
    for (int bits = 0; bits < 16; ++bits) {
        const Options o = marks(bits & 1, bits & 2, bits & 4, bits & 8);
        for (auto [m, w] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{2, 2}}) {
            EngineRig rig;
            rig.random.fallback = kPickWAV;
            rig.engine.setOptions(o);
            rig.engine.setSongLists(songs(u"m"_s, m, u".mid"_s), songs(u"w"_s, w, u".wav"_s));
            rig.engine.CreateSongLists();
            rig.engine.CommandButtonClicked();

            QString expectedMessage;
            bool midiPlays = false, wavPlays = false;
            switch (effectiveDeviceMode(o)) {
            case DeviceMode::MIDI:
                if (m)
                    midiPlays = true;
                else
                    expectedMessage = noMIDI;
                break;
            case DeviceMode::WAV:
                if (w)
                    wavPlays = true;
                else
                    expectedMessage = noWAV;
                break;
            case DeviceMode::Either:
                if (!m || !w)
                    expectedMessage = noPair;
                else
                    wavPlays = true; // the scripted pick is even
                break;
            case DeviceMode::Both:
                if (!m || !w)
                    expectedMessage = noPair;
                else
                    midiPlays = wavPlays = true;
                break;
            }
            SCOPED_TRACE(::testing::Message() << "marks " << bits << " lists " << m << "/" << w);
            if (expectedMessage.isEmpty()) {
                EXPECT_TRUE(rig.messages.shown.empty());
                EXPECT_TRUE(rig.engine.isPlaying());
                EXPECT_EQ(rig.engine.commandCaption(), u"Stop"_s);
                EXPECT_EQ(rig.engine.windowCaption(), u"Tombolix - Playing..."_s);
            } else {
                ASSERT_EQ(rig.messages.shown.size(), 1u);
                EXPECT_EQ(rig.messages.shown[0].text, expectedMessage);
                EXPECT_EQ(rig.messages.shown[0].title, u"Error"_s);
                EXPECT_FALSE(rig.engine.isPlaying());
                EXPECT_FALSE(rig.engine.PlayMIDIFlag());
                EXPECT_FALSE(rig.engine.PlayWAVFlag());
                EXPECT_EQ(rig.engine.commandCaption(), u"Start"_s);
            }
            EXPECT_EQ(rig.midi.isPlaying(), midiPlays);
            EXPECT_EQ(rig.wav.isPlaying(), wavPlays);
        }
    }
}

TEST_F(Playback, PlaySongStopsClosesOpensAndPlaysFromTheStart)
{
    setUp(kMIDI, 2, 0);
    engine.StartPlaying();
    EXPECT_EQ(log, (QStringList{u"MIDI:Stop"_s, u"MIDI:Close"_s, u"MIDI:Open"_s, u"MIDI:Play"_s}));
    EXPECT_EQ(midi.from(), 0);
    EXPECT_FALSE(midi.silent());
    EXPECT_EQ(engine.nowPlaying(Kind::MIDI), u"m0.mid"_s);
    EXPECT_TRUE(queue.empty()) << "nothing was playing, so nothing to notify";
}

TEST_F(Playback, BothModeStartsMIDIFirstThenWAV)
{
    setUp(kBoth, 1, 1);
    engine.StartPlaying();
    EXPECT_EQ(log.indexOf(u"MIDI:Play"_s) < log.indexOf(u"WAV:Play"_s), true);
    EXPECT_TRUE(midi.isPlaying() && wav.isPlaying());
}

TEST_F(Playback, StopResetsEverythingAndLateNotificationsChangeNothing)
{
    setUp(kBoth, 3, 3);
    engine.StartPlaying();
    ends(midi); // slot 1 now
    engine.CommandButtonClicked(); // Stop
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.MIDIPosition(), 0);
    EXPECT_EQ(engine.WAVPosition(), 0);
    EXPECT_FALSE(engine.PlayMIDIFlag() || engine.PlayWAVFlag());
    EXPECT_EQ(queue.size(), 2u) << "both stopped playbacks notify";
    log.clear();
    queue.drain();
    EXPECT_TRUE(log.isEmpty()) << "notifications after a stop are ignored";
    EXPECT_EQ(engine.nowPlaying(Kind::MIDI), QString());
}

TEST_F(Playback, EndOfListPerModeWithoutRepeat)
{
    // MIDI mode, three songs: slots 0, 1, 2, then everything stops.
    setUp(kMIDI, 3, 0);
    engine.StartPlaying();
    ends(midi);
    ends(midi);
    EXPECT_TRUE(engine.isPlaying());
    ends(midi);
    EXPECT_EQ(midi.played(), (QStringList{u"m0.mid"_s, u"m1.mid"_s, u"m2.mid"_s}));
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.MIDIPosition(), 0);
}

TEST_F(Playback, BothModeWAVEndsAloneButMIDIEndsEverything)
{
    setUp(kBoth, 3, 1);
    engine.StartPlaying();
    ends(wav); // the WAV list is used up: only the WAV side ends
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_FALSE(engine.PlayWAVFlag());
    EXPECT_TRUE(midi.isPlaying());
    ends(midi);
    ends(midi);
    ends(midi);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(midi.played().size(), 3);
    EXPECT_EQ(wav.played().size(), 1);

    // MIDI running out first stops the WAV player too.
    setUp(kBoth, 1, 3);
    engine.StartPlaying();
    ends(midi);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(wav.isPlaying());
}

TEST_F(Playback, RepeatWrapsAndReshuffleMarkAloneDecides)
{
    // Random Play off but Reshuffle checked: the order is shuffled at every wrap all the same.
    setUp(marks(true, false, false, false, /*repeat*/ true, /*reshuffle*/ true), 3, 0);
    engine.StartPlaying();
    ends(midi);
    ends(midi);
    random.fallback = 0.0; // the wrap's shuffle, one draw a slot after the first: [0,1,2] -> [1,2,0]
    ends(midi);
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.MIDIPosition(), 0);
    EXPECT_EQ(midi.played().last(), u"m1.mid"_s);
    EXPECT_EQ(random.draws, 2);

    // Without Reshuffle the wrap replays the same order.
    setUp(marks(true, false, false, false, true, false), 1, 0);
    engine.StopPlaying();
    engine.StartPlaying();
    const int before = random.draws;
    for (int i = 0; i < 5; ++i)
        ends(midi);
    EXPECT_EQ(random.draws, before);
    EXPECT_EQ(midi.played().mid(midi.played().size() - 5), QStringList(5, u"m0.mid"_s));
}

TEST_F(Playback, EitherModeDrawsThePlayerForEachNextSongAsTheSongBeforeItStarts)
{
    setUp(marks(false, false, true, false, true), 3, 3);
    random.script = {kPickMIDI, kPickWAV}; // the first song's player, then, as it starts, the next one's
    engine.StartPlaying(); // MIDI slot 0
    EXPECT_EQ(midi.played(), QStringList{u"m0.mid"_s});
    EXPECT_EQ(random.draws, 2);
    // The other list's position is still 0, so its first song comes from slot 1.
    random.script = {kPickMIDI};
    ends(midi);
    EXPECT_EQ(wav.played(), QStringList{u"w1.wav"_s});
    EXPECT_EQ(engine.MIDIPosition(), 0) << "the list not picked does not move";
    EXPECT_EQ(random.draws, 3);
    random.script = {kPickMIDI};
    ends(wav);
    EXPECT_EQ(midi.played().last(), u"m1.mid"_s);
    EXPECT_TRUE(engine.PlayMIDIFlag() && engine.PlayWAVFlag());
    // Next decides afresh: the draw made for the song after m1 is dropped, the notification draws anew.
    random.script = {kPickWAV};
    engine.Next();
    queue.drain();
    EXPECT_EQ(wav.played().last(), u"w2.wav"_s);
}

TEST_F(Playback, NextAndPreviousAtBothEnds)
{
    struct Case {
        const char *name;
        int songs;
        int startSlot; // where the song playing sits
        bool next;     // Next, else Previous
        int positionAfter;
        int slotPlayed; // -1: the list ends and playback stops
    };
    const Case cases[] = {
        {"next mid-list", 5, 1, true, 1, 2},
        {"next on last slot, repeat off", 3, 2, true, 2, -1},
        {"previous at slot 1", 5, 1, false, -1, 0},
        {"previous at slot 0 of five", 5, 0, false, 3, 4},
        {"previous with one entry", 1, 0, false, -1, 0},
        {"previous at slot 3", 5, 3, false, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setUp(kMIDI, c.songs, 0);
        engine.StopPlaying();
        queue.drain();
        engine.StartPlaying();
        for (int i = 0; i < c.startSlot; ++i)
            ends(midi);
        ASSERT_EQ(engine.MIDIPosition(), c.startSlot);
        c.next ? engine.Next() : engine.Previous();
        EXPECT_EQ(engine.MIDIPosition(), c.positionAfter);
        EXPECT_FALSE(midi.isPlaying()) << "neither command starts a song itself";
        queue.drain();
        if (c.slotPlayed < 0) {
            EXPECT_FALSE(engine.isPlaying());
        } else {
            EXPECT_TRUE(engine.isPlaying());
            EXPECT_EQ(midi.played().last(), u"m"_s + QString::number(c.slotPlayed) + u".mid"_s);
        }
    }
}

TEST_F(Playback, PreviousWhileStoppedStartsWhereItLeftOff)
{
    setUp(kMIDI, 4, 0);
    engine.Previous(); // from the tray menu while stopped: 0 - 2 < -1, so entries - 2
    EXPECT_EQ(engine.MIDIPosition(), 2);
    EXPECT_FALSE(engine.isPlaying());
    engine.StartPlaying();
    EXPECT_EQ(midi.played().last(), u"m2.mid"_s);
}

TEST_F(Playback, ReshuffleStopsOnlyARunningPlayback)
{
    setUp(kMIDI, 3, 0);
    engine.StartPlaying();
    ends(midi);
    random.fallback = 0.0;
    engine.CommandReshuffleClicked();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.MIDIPosition(), 0);

    engine.Previous(); // position 1 while stopped
    const qint16 kept = engine.MIDIPosition();
    engine.CommandReshuffleClicked();
    EXPECT_EQ(engine.MIDIPosition(), kept) << "while stopped the positions stay";
    EXPECT_FALSE(engine.isPlaying());
}

TEST_F(Playback, DeviceChangeStopsButTheCheckedItemDoesNothing)
{
    setUp(kMIDI, 2, 2);
    engine.StartPlaying();
    engine.selectDevice(DeviceMode::MIDI);
    EXPECT_TRUE(engine.isPlaying());
    engine.selectDevice(DeviceMode::Both);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.options(), [] { Options o = marks(false, false, false, true); return o; }());
}

// --- Mended faults ------------------------------------------------------------------------------------

TEST_F(Playback, OrdersGrowPastTwoThousandFortyNineEntries)
{
    setUp(marks(true, false, false, false, true), 3000, 0);
    engine.StartPlaying();
    for (int i = 0; i < 2999; ++i)
        ends(midi);
    EXPECT_EQ(midi.played().last(), u"m2999.mid"_s);
    ends(midi);
    EXPECT_EQ(midi.played().last(), u"m0.mid"_s) << "wrapped after the last of 3000";
}

TEST_F(Playback, AStartFromAPositionOutsideTheListBeginsAtSlotZero)
{
    // Previous while stopped on an empty WAV list leaves -2; a shrunk list leaves a position past its end.
    setUp(kWAV, 0, 0);
    engine.Previous();
    EXPECT_EQ(engine.WAVPosition(), -2);
    setUp(kWAV, 0, 3);
    engine.StartPlaying();
    EXPECT_EQ(wav.played(), QStringList{u"w0.wav"_s});
    ends(wav);
    EXPECT_EQ(wav.played().last(), u"w1.wav"_s) << "the list moves on from slot 0";

    // One entry: Previous while stopped leaves -1.
    setUp(kMIDI, 1, 0);
    engine.StopPlaying();
    queue.drain();
    engine.Previous();
    EXPECT_EQ(engine.MIDIPosition(), -1);
    engine.StartPlaying();
    EXPECT_EQ(midi.played().last(), u"m0.mid"_s);
    EXPECT_EQ(engine.MIDIPosition(), 0);
}

TEST_F(Playback, PlayingAnEmptiedListStartsNothingAndStops)
{
    setUp(marks(true, false, false, false, true), 2, 0);
    engine.StartPlaying();
    // The selection dialog empties the MIDI list while it plays.
    engine.setSongLists({}, {});
    engine.CreateSongLists();
    log.clear();
    ends(midi);
    EXPECT_FALSE(log.contains(u"MIDI:Play"_s));
    EXPECT_FALSE(engine.isPlaying()) << "no song and no notification to come: the window must say Start";
    // The next user action behaves as on an empty selection.
    engine.StartPlaying();
    ASSERT_FALSE(messages.shown.empty());
    EXPECT_EQ(messages.shown.back().text, u"You have not selected any MIDI files"_s);
}

TEST_F(Playback, NextInEitherModeAlwaysMovesOn)
{
    // Whichever player the pick lands on, the stopped playback's notification plays the next song.
    for (double pick : {kPickMIDI, kPickWAV}) {
        setUp(marks(false, false, true, false, true), 3, 3);
        engine.StopPlaying();
        queue.drain();
        random.script = {kPickMIDI};
        engine.StartPlaying(); // MIDI plays
        random.script = {pick, kPickWAV};
        engine.Next();
        EXPECT_TRUE(engine.PlayMIDIFlag() && engine.PlayWAVFlag());
        queue.drain();
        EXPECT_TRUE(midi.isPlaying() || wav.isPlaying()) << pick;
        EXPECT_TRUE(engine.isPlaying());
    }
}

TEST_F(Playback, EitherModeStopsWhenThePickLandsOnAUsedUpList)
{
    // Repeat off: MIDI has one song, WAV three. Playing the MIDI song used that list up; when a pick
    // lands on it again, nothing is left to sound, so the engine stops instead of showing "Playing".
    setUp(kEither, 1, 3);
    // The first song on MIDI; the draw for the next, made as it starts, lands on MIDI again:
    // position 0 -> 1 >= 1, used up, Next runs.
    random.script = {kPickMIDI, kPickMIDI};
    engine.StartPlaying();
    ends(midi);
    EXPECT_FALSE(midi.isPlaying() || wav.isPlaying());
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.commandCaption(), u"Start"_s);
}

TEST_F(Playback, NowPlayingFollowsTheSongs)
{
    setUp(kBoth, 2, 1);
    QList<std::pair<Kind, QString>> changes;
    QObject::connect(&engine, &Engine::nowPlayingChanged,
                     [&](Kind kind, const QString &path) { changes.append({kind, path}); });
    engine.StartPlaying();
    EXPECT_EQ(engine.nowPlaying(Kind::MIDI), u"m0.mid"_s);
    EXPECT_EQ(engine.nowPlaying(Kind::WAV), u"w0.wav"_s);
    ends(wav); // the WAV side ends alone
    EXPECT_EQ(engine.nowPlaying(Kind::WAV), QString());
    ends(midi);
    EXPECT_EQ(engine.nowPlaying(Kind::MIDI), u"m1.mid"_s);
    engine.StopPlaying();
    EXPECT_EQ(engine.nowPlaying(Kind::MIDI), QString());
    EXPECT_FALSE(changes.isEmpty());
}

TEST_F(Playback, StopThenStartIgnoresExactlyTheStoppedPlaybacksNotifications)
{
    // Commands that arrive together (media keys, a Stop and a Play on one D-Bus connection, a broken
    // file answering late) reach the engine before the notifications of the playbacks they stopped.
    // Those notifications must end nothing; the next real end must still move the list on.
    using Step = std::function<void(Engine &)>;
    const Step stop = [](Engine &e) { e.StopPlaying(); };
    const Step start = [](Engine &e) { e.StartPlaying(); };
    const Step playPause = [](Engine &e) { e.CommandButtonClicked(); };
    const Step next = [](Engine &e) { e.Next(); };
    const Step toWAV = [](Engine &e) { e.selectDevice(DeviceMode::WAV); };
    struct Case {
        const char *name;
        Options options;
        std::vector<Step> steps; // from playing the first song(s)
        QStringList midiPlayed;  // after the steps and a drain
        QStringList wavPlayed;
        // Where delivering between the steps lets Next move on before the stop: what then plays.
        QStringList midiPlayedDrained = {};
        QStringList wavPlayedDrained = {};
    };
    const QString m0 = u"m0.mid"_s, m1 = u"m1.mid"_s, m2 = u"m2.mid"_s;
    const QString w0 = u"w0.wav"_s, w1 = u"w1.wav"_s;
    const std::vector<Case> cases = {
        {"Stop, Start", kMIDI, {stop, start}, {m0, m0}, {}},
        {"PlayPause twice", kMIDI, {playPause, playPause}, {m0, m0}, {}},
        {"Next, Stop, Start", kMIDI, {next, stop, start}, {m0, m0}, {}, {m0, m1, m0}},
        {"Next twice, Stop, Start", kMIDI, {next, next, stop, start}, {m0, m0}, {}, {m0, m1, m2, m0}},
        {"Start, Stop, Start", kMIDI, {stop, start, stop, start}, {m0, m0, m0}, {}},
        {"Both: Stop, Start", kBoth, {stop, start}, {m0, m0}, {w0, w0}},
        {"Both: PlayPause twice", kBoth, {playPause, playPause}, {m0, m0}, {w0, w0}},
        {"Both: Next, Stop, Start", kBoth, {next, stop, start}, {m0, m0}, {w0, w0}, {m0, m1, m0}, {w0, w1, w0}},
        {"device change, Start", kMIDI, {toWAV, start}, {m0}, {w0}},
    };
    for (const Case &c : cases) {
        // All at once, before any notification is delivered, and with the event loop running after each
        // command: both must come to the same songs.
        for (bool drainBetween : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (drainBetween ? ", drained between" : ", together"));
            EngineRig rig;
            rig.random.fallback = kPickWAV;
            rig.engine.setOptions(c.options);
            rig.engine.setSongLists(songs(u"m"_s, 3, u".mid"_s), songs(u"w"_s, 3, u".wav"_s));
            rig.engine.CreateSongLists();
            rig.engine.StartPlaying();
            for (const Step &step : c.steps) {
                step(rig.engine);
                if (drainBetween)
                    rig.queue.drain();
            }
            EXPECT_LT(rig.queue.drain(100), 100) << "no runaway";
            const bool differs = drainBetween && !c.midiPlayedDrained.isEmpty();
            EXPECT_EQ(rig.midi.played(), differs ? c.midiPlayedDrained : c.midiPlayed);
            EXPECT_EQ(rig.wav.played(), differs && !c.wavPlayedDrained.isEmpty() ? c.wavPlayedDrained : c.wavPlayed);
            ASSERT_TRUE(rig.engine.isPlaying());

            // The song now playing still moves the list on when it ends, exactly once.
            FakePlayer &sounding = rig.midi.isPlaying() ? rig.midi : rig.wav;
            const qsizetype before = sounding.played().size();
            sounding.endSong();
            EXPECT_LT(rig.queue.drain(100), 100) << "no runaway";
            ASSERT_EQ(sounding.played().size(), before + 1);
            EXPECT_TRUE(sounding.played().last().startsWith(sounding.played().last().at(0) + u"1"_s))
                << qPrintable(sounding.played().last());
        }
    }
}

TEST_F(Playback, NextStillMovesOnAfterAStopThatCameFirst)
{
    // A stop's notifications are dropped; the one that Next relies on is not.
    setUp(kMIDI, 3, 0);
    engine.StartPlaying();
    engine.StopPlaying();
    engine.StartPlaying();
    engine.Next();
    queue.drain();
    EXPECT_EQ(midi.played(), (QStringList{u"m0.mid"_s, u"m0.mid"_s, u"m1.mid"_s}));
    EXPECT_TRUE(engine.isPlaying());
}

} // namespace
