// A player's MIDI stream: synthesized ahead on its own thread, taken by the output's thread, which here is
// the test's own thread pulling blocks as a device would.

#include "midi/midifile.h"
#include "midi/midistream.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "soundfixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace tombolix;
using namespace tombolix::fixtures;
using namespace Qt::StringLiterals;

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 512;

std::shared_ptr<SoundFont> font()
{
    static const std::shared_ptr<SoundFont> loaded = SoundFont::load(testSoundFontPath());
    return loaded;
}

struct Pulled {
    std::vector<float> stereo;
    std::vector<std::pair<quint64, qint64>> ends; // serial, frame from the start of the pull
    qint64 frames() const { return qint64(stereo.size() / 2); }
};

// Pulls `frames` frames as a device would, except that it waits for the synthesizer instead of hearing
// silence when it is behind, so what comes out does not depend on the machine's speed. `afterBlock`, when
// given, runs between two blocks: what the player would tell the stream meanwhile.
Pulled pull(MidiStream &stream, qint64 frames, const std::function<void()> &afterBlock = {})
{
    Pulled p;
    p.stereo.assign(size_t(frames) * 2, 0.0f);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (qint64 at = 0; at < frames;) {
        const int n = int(std::min<qint64>(kBlock, frames - at));
        if (stream.framesAhead() < n && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int endedAt = -1;
        if (const quint64 serial = stream.mix(p.stereo.data() + at * 2, n, 1.0f, endedAt))
            p.ends.emplace_back(serial, at + endedAt);
        at += n;
        if (afterBlock)
            afterBlock();
    }
    return p;
}

double rms(const Pulled &p, qint64 from, qint64 to)
{
    double sum = 0;
    for (qint64 i = from * 2; i < to * 2; ++i)
        sum += double(p.stereo[size_t(i)]) * p.stereo[size_t(i)];
    return to > from ? std::sqrt(sum / double((to - from) * 2)) : 0.0;
}

double largestStep(const Pulled &p, qint64 from, qint64 to)
{
    double step = 0;
    for (qint64 i = std::max<qint64>(from, 1) * 2; i < to * 2; ++i)
        step = std::max(step, double(std::fabs(p.stereo[size_t(i)] - p.stereo[size_t(i - 2)])));
    return step;
}

class MidiStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(font()) << qPrintable(testSoundFontPath()) << " (timgm6mb-soundfont) is not installed";
    }

    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    MidiStream::FontSource namedFont() const
    {
        return [] { return font(); };
    }

    QTemporaryDir dir_;
    std::atomic<int> wakes_ = 0;
    std::function<void()> wake_ = [this] { ++wakes_; };
};

TEST_F(MidiStreamTest, SoundsTheSongAndMarksItsEndOnTheExactFrame)
{
    MidiStream stream(kRate, wake_, namedFont());
    stream.play(write(u"a.mid"_s, a4Song(480, 0)), 7); // 0.5 s
    const Pulled p = pull(stream, kRate);
    ASSERT_EQ(p.ends.size(), 1u);
    EXPECT_EQ(p.ends[0].first, 7u);
    // The song starts on the synthesizer's first block and ends on its End of Track.
    EXPECT_NEAR(double(p.ends[0].second), 0.5 * kRate, 64.0);
    EXPECT_GT(rms(p, kRate / 10, kRate * 4 / 10), 0.005);
    EXPECT_EQ(stream.failedSerial(), 0u);
}

TEST_F(MidiStreamTest, SongsShorterThanABlockEachEndUnderTheirOwnSerial)
{
    // A song that ends inside the block it starts in, played again and again with stops between, must
    // never have its end credited to the Play before it.
    MidiStream stream(kRate, wake_, namedFont());
    const QString tiny = write(u"tiny.mid"_s, a4Song(10, 0)); // about 10 ms
    for (quint64 serial = 1; serial <= 20; ++serial) {
        if (serial % 3 == 0)
            stream.stop();
        stream.play(tiny, serial);
        const Pulled p = pull(stream, 4 * kBlock);
        ASSERT_EQ(p.ends.size(), 1u) << "serial " << serial;
        EXPECT_EQ(p.ends[0].first, serial);
    }
}

TEST_F(MidiStreamTest, StopFadesWhatIsAheadAndDropsTheRest)
{
    MidiStream stream(kRate, wake_, namedFont());
    stream.play(write(u"long.mid"_s, a4Song(960 * 8, 0)), 1); // 8 s of held organ
    const Pulled playing = pull(stream, kRate / 2);
    const double level = rms(playing, kRate / 4, kRate / 2);
    ASSERT_GT(level, 0.005);
    const double ownStep = largestStep(playing, kRate / 4, kRate / 2);
    // Let the synthesizer fill its ring: all of that is the stopped song's and must not be heard.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(stream.framesAhead(), MidiStream::kFadeFrames);

    stream.stop();
    Pulled after;
    after.stereo.assign(size_t(kRate / 2) * 2, 0.0f);
    for (qint64 at = 0; at < after.frames(); at += kBlock) {
        int endedAt = -1;
        const int n = int(std::min<qint64>(kBlock, after.frames() - at));
        EXPECT_EQ(stream.mix(after.stereo.data() + at * 2, n, 1.0f, endedAt), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // No click into the fade, and nothing at all once it is over.
    std::vector<float> joined(playing.stereo.end() - 2 * 64, playing.stereo.end());
    joined.insert(joined.end(), after.stereo.begin(), after.stereo.begin() + 2 * MidiStream::kFadeFrames);
    const Pulled across{joined, {}};
    EXPECT_LE(largestStep(across, 0, across.frames()), 1.5 * ownStep);
    EXPECT_EQ(rms(after, MidiStream::kFadeFrames, after.frames()), 0.0);

    // The next song plays normally.
    stream.play(write(u"short.mid"_s, a4Song(240, 0)), 2);
    const Pulled next = pull(stream, kRate / 2);
    ASSERT_EQ(next.ends.size(), 1u);
    EXPECT_EQ(next.ends[0].first, 2u);
    EXPECT_GT(rms(next, kRate / 20, kRate / 5), 0.005);
}

// A Stop ends the synthesizer's work within a block, whatever was playing, and a file denser than the
// synthesizer can sound fails without any: the thread then sleeps until the next command.
TEST_F(MidiStreamTest, StopLeavesTheSynthesizerThreadAtRest)
{
    const struct {
        const char *name;
        QByteArray file;
        bool plays;
    } table[] = {
        {"a long held note", a4Song(960 * 20, 0), true},
        {"as many notes at once as there are voices, held",
         chordSong(MidiSong::kMaxNoteOnsPerWindow, 960 * 20), true},
        {"a dense file at the size cap", denseSong(kDensePairsAtCap), false},
    };
    // Mixes what is there as a device would, hearing silence where nothing is.
    const auto drain = [](MidiStream &stream, qint64 frames) {
        Pulled p;
        p.stereo.assign(size_t(frames) * 2, 0.0f);
        for (qint64 at = 0; at < frames; at += kBlock) {
            int endedAt = -1;
            stream.mix(p.stereo.data() + at * 2, int(std::min<qint64>(kBlock, frames - at)), 1.0f, endedAt);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p;
    };
    // A deadline against a hang, not a measure of speed.
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        MidiStream stream(kRate, wake_, namedFont());
        stream.play(write(u"song.mid"_s, row.file), 1);
        ASSERT_TRUE(waitFor([&] { return stream.startedSerial() == 1 || stream.failedSerial() == 1; }));
        EXPECT_EQ(stream.startedSerial() == 1, row.plays);
        // Until the thread can do nothing more: its ring full, or nothing to synthesize.
        ASSERT_TRUE(waitFor([&] {
            return stream.framesAhead() > MidiStream::kRingFrames - MidiStream::kBlockFrames || stream.resting();
        }));
        const quint64 beforeStop = stream.blocksRendered();
        EXPECT_EQ(beforeStop > 0, row.plays);

        stream.stop();
        Pulled after = drain(stream, kBlock);
        ASSERT_TRUE(waitFor([&] { return stream.resting(); }));
        const quint64 atRest = stream.blocksRendered();
        // The one block that finds the synthesizer silent, however much room the ring has.
        EXPECT_LE(atRest - beforeStop, 1u);
        after = drain(stream, kRate / 2);
        EXPECT_EQ(rms(after, 0, after.frames()), 0.0);
        EXPECT_EQ(stream.blocksRendered(), atRest);
        EXPECT_TRUE(stream.resting());
    }
}

// A cued song begins on the End of Track frame of the song it follows, whose notes ring on under it. A
// cue withdrawn in time, made for a song that is not the one playing, or given after the synthesizer
// passed the end, never sounds; a Play told to await its cue stops short of the end until it comes.
TEST_F(MidiStreamTest, ACuedSongBeginsOnTheEndOfTrackFrame)
{
    const QString first = write(u"first.mid"_s, a4Song(480, 0, kStrings)); // 0.5 s, a long release
    constexpr int kE5 = 76;
    const QString second = write(
        u"second.mid"_s, smf(0, 480, {program(0, kOrgan) + noteOn(0, kE5) + noteOff(480, kE5) + endOfTrack(0)}));
    // The organ spreads its energy over many harmonics: a few per cent at the fundamental is the note.
    const double e5 = tombolix::testing::keyFrequency(kE5);
    const qint64 window = kRate / 10;
    // The A4 still ringing just after the first song's end, as an amplitude.
    const auto tail = [&](const Pulled &p, qint64 end) {
        const double level = rms(p, end, end + window);
        return std::sqrt(tombolix::testing::toneShare(p.stereo, 0, end, end + window, 440.0, kRate)) * level;
    };
    struct Case {
        const char *name;
        quint64 follows;
        bool withdrawn;
        bool awaited; // the Play awaits its cue
        bool late;    // the cue comes once the synthesizer could be past the end
        bool follows1() const { return follows == 1 && !withdrawn && (awaited || !late); }
    };
    const Case cases[] = {
        {"withdrawn", 1, true, false, false},   {"for another song", 5, false, false, false},
        {"too late", 1, false, false, true},    {"cued", 1, false, false, false},
        {"late but awaited", 1, false, true, true},
    };
    double tailWithoutCue = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MidiStream stream(kRate, wake_, namedFont());
        stream.play(first, 1, c.awaited);
        if (c.late) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Past the End of Track (the song is half a second) and the few frames rendered beyond it.
            while (!c.awaited && stream.framesAhead() < kRate / 2 + 256 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (c.awaited) {
                EXPECT_LT(stream.framesAhead(), kRate / 2) << "rendered past the end before the cue came";
            }
        }
        stream.cue(second, 2, c.follows);
        if (c.withdrawn)
            stream.cue({}, 0, 0);
        // A song that began as a cue awaits the cue for what follows it in turn; the player tells it, once
        // it has begun, that nothing does.
        bool toldNothingFollows = false;
        const Pulled p = pull(stream, kRate * 3 / 2, [&] {
            if (!toldNothingFollows && stream.startedSerial() == 2) {
                stream.cue({}, 0, 0);
                toldNothingFollows = true;
            }
        });
        ASSERT_FALSE(p.ends.empty());
        EXPECT_EQ(p.ends[0].first, 1u);
        const qint64 end = p.ends[0].second;
        ASSERT_LT(end + 4 * window, p.frames());
        const double secondShare = tombolix::testing::toneShare(p.stereo, 0, end + window, end + 4 * window, e5, kRate);
        if (!c.follows1()) {
            EXPECT_EQ(p.ends.size(), 1u);
            EXPECT_EQ(stream.startedSerial(), 1u);
            EXPECT_LT(secondShare, 0.002);
            tailWithoutCue = tail(p, end);
            EXPECT_GT(tailWithoutCue, 0.002) << "the strings should ring on past the end";
            continue;
        }
        EXPECT_EQ(stream.startedSerial(), 2u);
        ASSERT_EQ(p.ends.size(), 2u);
        EXPECT_EQ(p.ends[1].first, 2u);
        // The second song lasts exactly its length after the first one's end, give or take the
        // synthesizer's 64-frame block on which its first tick falls.
        const qint64 length = p.ends[1].second - end;
        EXPECT_GE(length, kRate / 2);
        EXPECT_LE(length, kRate / 2 + 64);
        EXPECT_GT(secondShare, 0.01);
        EXPECT_GT(tail(p, end), 0.8 * tailWithoutCue) << "the first song's notes were cut";
    }
}

// A server's output takes only what every source has ready, and runs an empty pass when none is. A stop
// that fades (another player holds the output, so nothing is flushed) leaves the stopped song's frames
// in the ring until a pass has faded them; the next song must count them as ready, or the output waits
// for the next song's frames, the synthesizer for room in the ring, and the ring for a pass that takes
// a frame: both players fall silent for good. Each row stops the song with the ring full, gives the
// output a pass of that many frames (0: the empty pass), then plays the next song.
TEST_F(MidiStreamTest, AFadingStopNeverHoldsTheNextSongBackFromAnOutputThatTakesWhatIsReady)
{
    const QString held = write(u"held.mid"_s, a4Song(960 * 20, 0)); // 10 s of organ
    const QString next = write(u"next.mid"_s, a4Song(240, 0));      // 0.25 s
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    for (const int between : {0, 100, MidiStream::kFadeFrames, kBlock}) {
        SCOPED_TRACE(between);
        MidiStream stream(kRate, wake_, namedFont(), MidiStream::Lead::FarAhead);
        stream.play(held, 1);
        ASSERT_TRUE(waitFor([&] { return stream.startedSerial() == 1; }));
        stream.release();
        ASSERT_TRUE(waitFor([&] { return stream.framesAhead() > MidiStream::kRingFrames - MidiStream::kBlockFrames; }));

        stream.stop(MidiStream::kFadeFrames);
        ASSERT_TRUE(waitFor([&] { return stream.resting(); }));
        std::vector<float> out(size_t(kBlock) * 2, 0.0f);
        int endedAt = 0;
        stream.mix(out.data(), between, 1.0f, endedAt);
        stream.play(next, 2);
        ASSERT_TRUE(waitFor([&] { return stream.startedSerial() == 2; }));
        stream.release();

        // The output's way: as much as is ready, a block at most, an empty pass when nothing is.
        std::vector<quint64> ends;
        qint64 mixed = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ends.empty() && std::chrono::steady_clock::now() < giveUp) {
            const int n = std::min(stream.readyFrames(), kBlock);
            if (const quint64 serial = stream.mix(out.data(), n, 1.0f, endedAt))
                ends.push_back(serial);
            mixed += n;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ends, std::vector<quint64>{2u}) << mixed << " frames mixed";
    }
}

// A song held for a join (the other player's song ends first) cuts what the stream had synthesized ahead;
// those frames must leave the ring while it is held, or the held song, once begun, finds no room and the
// output, which waits for its frames, and the synthesizer, which waits for room, wait for ever.
TEST_F(MidiStreamTest, AHeldSongNeverWaitsForTheFramesItsPlayCutOff)
{
    const QString before = write(u"before.mid"_s, a4Song(960 * 20, 0)); // 10 s of organ
    const QString joined = write(u"joined.mid"_s, a4Song(240, 0));      // 0.25 s
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    MidiStream stream(kRate, wake_, namedFont(), MidiStream::Lead::FarAhead);
    stream.play(before, 1);
    ASSERT_TRUE(waitFor([&] { return stream.startedSerial() == 1; }));
    stream.release();
    ASSERT_TRUE(waitFor([&] { return stream.framesAhead() > MidiStream::kRingFrames - MidiStream::kBlockFrames; }));

    stream.playHeldForJoin(joined, 2, false);
    ASSERT_TRUE(waitFor([&] { return stream.joinReady(); }));
    // The output's way while the song is held: as much as is ready, an empty pass when nothing is.
    std::vector<float> out(size_t(kBlock) * 2, 0.0f);
    int endedAt = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stream.readyFrames() < kBlock && std::chrono::steady_clock::now() < giveUp) {
        EXPECT_EQ(stream.mix(out.data(), std::min(stream.readyFrames(), kBlock), 1.0f, endedAt), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(stream.readyFrames(), kBlock) << "the held song's frames never came";
    // Joined, it plays from its first frame to its end.
    stream.join();
    std::vector<quint64> ends;
    double loudest = 0;
    const auto playUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ends.empty() && std::chrono::steady_clock::now() < playUntil) {
        const int n = std::min(stream.readyFrames(), kBlock);
        std::fill(out.begin(), out.end(), 0.0f);
        if (const quint64 serial = stream.mix(out.data(), n, 1.0f, endedAt))
            ends.push_back(serial);
        for (int i = 0; i < 2 * n; ++i)
            loudest = std::max(loudest, double(std::fabs(out[size_t(i)])));
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ends, std::vector<quint64>{2u});
    EXPECT_GT(loudest, 0.01) << "the joined song was not heard";
}

TEST_F(MidiStreamTest, ABrokenSongFailsThroughTheWakeUp)
{
    MidiStream stream(kRate, wake_, namedFont());
    stream.play(write(u"garbage.mid"_s, "MThd" + QByteArray(3000, '\x5a')), 4);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.failedSerial() != 4 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stream.failedSerial(), 4u);
    EXPECT_GE(wakes_, 1);
    const Pulled p = pull(stream, 0);
    EXPECT_TRUE(p.ends.empty());
}

TEST_F(MidiStreamTest, APlayWaitsForTheFontWithoutHoldingUpTheCaller)
{
    // The font "loads" until the test lets it: play() must return meanwhile, and the song must start once
    // the font is there, with nothing lost or failed.
    std::promise<void> loaded;
    std::shared_future<void> ready = loaded.get_future().share();
    MidiStream stream(kRate, wake_, [ready] {
        ready.wait();
        return font();
    });
    stream.play(write(u"a.mid"_s, a4Song(240, 0)), 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stream.ready());
    EXPECT_EQ(stream.framesAhead(), 0);
    EXPECT_EQ(stream.failedSerial(), 0u);

    loaded.set_value();
    const Pulled p = pull(stream, kRate / 2);
    ASSERT_EQ(p.ends.size(), 1u);
    EXPECT_EQ(p.ends[0].first, 9u);
    EXPECT_GT(rms(p, kRate / 20, kRate / 5), 0.005);
}

TEST_F(MidiStreamTest, WithoutAFontEverySongFails)
{
    MidiStream stream(kRate, wake_, [] { return std::shared_ptr<SoundFont>(); });
    stream.play(write(u"a.mid"_s, a4Song()), 3);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.failedSerial() != 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stream.failedSerial(), 3u);
}

} // namespace
