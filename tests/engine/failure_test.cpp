// Songs that cannot play: a whole pass of them stops playback with a message; one heard song in between
// keeps a list going as before.

#include "engine/engine.h"
#include "fakeplayer.h"
#include "listrig.h"

#include <gtest/gtest.h>

#include <QSet>

#include <deque>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

const Message kNothingPlays{u"None of the selected files can be played."_s, u"Error"_s};

class Failures : public ::testing::Test, protected ListRig {
protected:
    // Lets the event loop and the songs run: notifications go out, and every song that sounds runs to
    // its end, until playback stops or `maxPlays` songs were started.
    void run(int maxPlays)
    {
        while (engine.isPlaying() && midi.played().size() + wav.played().size() < maxPlays) {
            if (queue.deliverOne())
                continue;
            if (midi.isPlaying())
                midi.endSong();
            else if (wav.isPlaying())
                wav.endSong();
            else
                break;
        }
    }
    // The songs started since `midiBefore` and `wavBefore` songs had been.
    QSet<QString> triedSince(qsizetype midiBefore, qsizetype wavBefore) const
    {
        QSet<QString> all;
        for (const QString &path : midi.played().mid(midiBefore) + wav.played().mid(wavBefore))
            all.insert(path);
        return all;
    }
};

TEST_F(Failures, AWholePassInSilenceStopsWithAMessageAndOneHeardSongKeepsItGoing)
{
    constexpr int kMaxPlays = 40;
    struct Case {
        const char *name;
        Options options;
        int midiSongs;
        int wavSongs;
        QStringList broken;
        std::deque<double> draws; // Either's picks
        bool stops;               // within kMaxPlays songs
        bool message;
    };
    const QStringList allMidi{u"m0.mid"_s, u"m1.mid"_s, u"m2.mid"_s};
    const QStringList allWav{u"w0.wav"_s, u"w1.wav"_s, u"w2.wav"_s};
    std::deque<double> alternate;
    for (int i = 0; i < kMaxPlays; ++i)
        alternate.push_back(i % 2 ? kPickWAV : kPickMIDI);
    const Case cases[] = {
        {"MIDI, repeat", marks(true, false, false, false, true), 3, 0, allMidi, {}, true, true},
        {"MIDI, no repeat: the end of the list says why", marks(true, false, false, false), 3, 0, allMidi, {},
         true, true},
        {"WAV, repeat, shuffled at every wrap", marks(false, true, false, false, true, true, true), 0, 3, allWav,
         {}, true, true},
        {"Either, repeat", marks(false, false, true, false, true), 3, 3, allMidi + allWav, alternate, true, true},
        // Either begins the list not picked first at its slot 1: w0 is never tried, so it is not known
        // to fail, and the used-up list ends playback as it always did.
        {"Either, no repeat", marks(false, false, true, false), 3, 3, allMidi + allWav, alternate, true, false},
        {"Both, repeat", marks(false, false, false, true, true), 3, 3, allMidi + allWav, {}, true, true},
        // The used-up MIDI list ends everything while the WAV side's last failure is still to come.
        {"Both, no repeat", marks(false, false, false, true), 3, 3, allMidi + allWav, {}, true, false},
        // Not every song in play failed: nothing changes.
        {"MIDI, repeat, one good song", marks(true, false, false, false, true), 3, 0, {u"m0.mid"_s, u"m2.mid"_s},
         {}, false, false},
        {"Either, repeat, only MIDI broken", marks(false, false, true, false, true), 3, 3, allMidi, alternate,
         false, false},
        {"Both, repeat, only WAV broken", marks(false, false, false, true, true), 3, 3, allWav, {}, false, false},
        {"WAV, no repeat, one broken: the list just ends", marks(false, true, false, false), 0, 3, {u"w1.wav"_s},
         {}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListRig::setUp(c.options, c.midiSongs, c.wavSongs);
        random.script = c.draws;
        midi.broken = c.broken;
        wav.broken = c.broken;
        messages.shown.clear();
        const qsizetype midiBefore = midi.played().size();
        const qsizetype wavBefore = wav.played().size();
        const int before = int(midiBefore + wavBefore);
        engine.StartPlaying();
        run(before + kMaxPlays);
        const int plays = int(midi.played().size() + wav.played().size()) - before;
        EXPECT_EQ(messages.shown, c.message ? QList<Message>{kNothingPlays} : QList<Message>{});
        if (c.stops) {
            queue.drain(); // what the stop left owed is dropped, and starts nothing
            EXPECT_FALSE(engine.isPlaying());
            EXPECT_LT(plays, kMaxPlays);
            // As Stop leaves it: nothing armed, nothing sounding, every list from its start.
            EXPECT_FALSE(engine.PlayMIDIFlag() || engine.PlayWAVFlag());
            EXPECT_FALSE(midi.isPlaying() || wav.isPlaying());
            EXPECT_EQ(engine.MIDIPosition() + engine.WAVPosition(), 0);
            EXPECT_TRUE(engine.nowPlaying(Kind::MIDI).isEmpty() && engine.nowPlaying(Kind::WAV).isEmpty());
        } else {
            EXPECT_TRUE(engine.isPlaying());
            EXPECT_GE(plays, kMaxPlays);
        }
        if (c.message) {
            // Every song of the lists in play was tried before anything was said.
            QSet<QString> inPlay;
            if (!c.options.WAVDeviceSelect)
                inPlay.unite(QSet<QString>(engine.SelectedMIDIFileList().begin(), engine.SelectedMIDIFileList().end()));
            if (!c.options.MIDIDeviceSelect)
                inPlay.unite(QSet<QString>(engine.SelectedWAVFileList().begin(), engine.SelectedWAVFileList().end()));
            EXPECT_EQ(triedSince(midiBefore, wavBefore), inPlay);
        }
        engine.StopPlaying();
        queue.drain();
        midi.broken.clear();
        wav.broken.clear();
    }
}

TEST_F(Failures, EachStartAndEachHeardSongBeginsANewPass)
{
    setUp(marks(true, false, false, false, true), 3, 0);
    midi.broken = {u"m0.mid"_s, u"m1.mid"_s, u"m2.mid"_s};
    for (int round = 0; round < 2; ++round) {
        engine.StartPlaying();
        queue.drain();
        EXPECT_FALSE(engine.isPlaying()) << round;
        EXPECT_EQ(messages.shown.size(), round + 1);
        EXPECT_EQ(midi.played().size(), 3 * (round + 1)) << "a second Start tries the whole list again";
    }

    // m1 is heard between two failures: the pass begins again after it, and m1 failing later does not
    // finish the one before.
    midi.broken = {u"m0.mid"_s, u"m2.mid"_s};
    messages.shown.clear();
    engine.StartPlaying();
    queue.drain(); // m0 fails, m1 plays
    ends(midi);    // m2 fails, m0 fails, m1 plays
    midi.broken.append(u"m1.mid"_s);
    ends(midi); // m2, m0, m1 fail: only now a whole pass
    EXPECT_EQ(midi.played().mid(6), (QStringList{u"m0.mid"_s, u"m1.mid"_s, u"m2.mid"_s, u"m0.mid"_s, u"m1.mid"_s,
                                                 u"m2.mid"_s, u"m0.mid"_s, u"m1.mid"_s}));
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(messages.shown, QList<Message>{kNothingPlays});
}

} // namespace
