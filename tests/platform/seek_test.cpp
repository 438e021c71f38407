// Seeking in the song a player sounds, on an output of its own over a fake back end stepped frame by
// frame (tests/support/fakebackend.h), as a device and as a server that queues: the new position is
// heard from the frame of the seek (after the old one's short fade on a device), a seek past the end
// ends the song as its end does, a seek while paused is heard from the resume, and the song after it
// still follows with not one frame between. Every sound file is written so that each of its frames
// says which song it is and which frame of it. MIDI: the song's end comes as much sooner as the seek
// skipped.
#include "fakebackend.h"
#include "labelledsongs.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "mixing/mixer.h"
#include "output/audiooutput.h"
#include "player/mediacontrol.h"
#include "realtime/stopfade.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FakeBackend;
using testing::FakeBackends;
using testing::Stretch;

constexpr AudioOutput::Timing kTiming{50, 600000};
constexpr int kRate = 48000;
constexpr qint64 kSongFrames = 14400; // 0.3 s
qint64 micros(qint64 frames) { return frames * 1000000 / kRate; }

// One player and the list it plays as the engine would: each song's Play from 0 and the cue of the
// next; at an end (finished, kEnded) the next song played; a cued song that began taken as it is.
class ListPlayer {
public:
    ListPlayer(MediaControl &player, QStringList list) : player_(player), list_(std::move(list))
    {
        QObject::connect(&player, &MediaPlayer::finished, &player, [this](int code) {
            codes.push_back(code);
            if (code == MediaPlayer::kEnded && current_ + 1 < list_.size())
                play(current_ + 1);
        });
        QObject::connect(&player, &MediaPlayer::cueBegan, &player, [this](quint64, const QString &) {
            ++began;
            ++current_;
            cueNext();
        });
    }
    void play(int index)
    {
        current_ = index;
        player_.setCommand(PlayerCommand::Stop);
        player_.setCommand(PlayerCommand::Close);
        player_.setFileName(list_[index]);
        player_.setCommand(PlayerCommand::Open);
        player_.setFrom(0);
        player_.setCommand(PlayerCommand::Play);
        cueNext();
    }
    int current() const { return current_; }
    std::vector<int> codes;
    int began = 0;

private:
    void cueNext() { player_.setCue(current_ + 1 < list_.size() ? list_[current_ + 1] : QString()); }
    MediaControl &player_;
    QStringList list_;
    int current_ = -1;
};

class SeekTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString song(int id)
    {
        const QString path = dir_.filePath(u"song-%1.wav"_s.arg(id));
        EXPECT_TRUE(labels_.write(path, id, kSongFrames, kRate));
        return path;
    }

    std::vector<Stretch> heard(const FakeBackend &backend) const { return labels_.heard(backend); }

    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    // The listener hears `frames` more, 256 at a time, the UI thread run between; a device is pulled no
    // further than its sources have ready (a decoder late on a busy machine is not the player's fault).
    static void listen(FakeBackend &backend, qint64 frames)
    {
        const qint64 target = backend.heard() + frames;
        QElapsedTimer spent;
        spent.start();
        int waits = 0;
        while (backend.heard() < target) {
            ASSERT_LT(spent.elapsed(), 10000) << "the listener stopped at " << backend.heard();
            int n = static_cast<int>(std::min<qint64>(256, target - backend.heard()));
            const int ready = backend.readyFrames();
            if (backend.queueFrames() == 0 && ready == 0 && waits < 200) {
                ++waits;
                QTest::qWait(1);
                settle();
                continue;
            }
            waits = 0;
            if (backend.queueFrames() == 0 && ready > 0)
                n = std::min(n, ready);
            ASSERT_TRUE(backend.pull(n));
            settle();
        }
    }

    QTemporaryDir dir_;
    testing::LabelledSongs labels_;
};

// Sampled songs 1 and 2, the second cued behind the first; a seek in song 1 after `at` frames heard, to
// its frame `to`. Heard: song 1 from its start to the seek, then (a device: after the old position's
// fade, no longer than StopFade::kFrames, where both sound) song 1 from `to` on, to its last frame, and
// song 2 whole on the very next frame; past the end, song 2 from the seek on, whole.
TEST_F(SeekTest, ASoundFileGoesOnFromTheNewPositionAndTheNextSongStillFollows)
{
    struct Case {
        const char *name;
        qint64 at;
        qint64 to;
        bool paused = false;
        bool both = false; // another player sounds meanwhile (muted: it keeps the output from flushing)
    };
    const Case cases[] = {
        {"near the start", 2400, 480},
        {"to the middle", 2400, 7200},
        {"back", 9600, 1200},
        {"to the last frames", 2400, kSongFrames - 960},
        {"past the end", 2400, kSongFrames + 4800},
        {"while paused", 2400, 7200, true},
        {"while paused, past the end", 2400, kSongFrames + 100, true},
        {"in Both mode", 2400, 10800, false, true},
        {"in Both mode, back", 7200, 1200, false, true},
    };
    SoundFont::setSharedPath(fixtures::testSoundFontPath());
    for (int queue : {0, 4800}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (queue ? ", server" : ", device"));
            const QStringList list{song(1), song(2)};
            FakeBackends backends(queue);
            auto output = AudioOutput::create(backends.factory(), kTiming);
            MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
            MediaControl other(DeviceBinding::Sequencer, nullptr, [output] { return output; });
            ListPlayer engine(player, list);
            if (c.both) {
                const QString note = dir_.filePath(u"note.mid"_s);
                testing::writeBytes(note, testing::midiNote(19, 60, 2.0));
                other.setSilent(true);
                other.setFileName(note);
                other.setCommand(PlayerCommand::Open);
                other.setCommand(PlayerCommand::Play);
            }
            engine.play(0);
            FakeBackend *backend = backends.latest();
            ASSERT_NE(backend, nullptr);
            if (c.both) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return other.seekable(); }, 5000));
            }
            listen(*backend, c.at);
            if (HasFatalFailure())
                return;
            if (c.both) {
                // Both players hold the output once the other's song has begun in the mix.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        listen(*backend, 240);
                        return !output->canFlush(1);
                    },
                    5000));
            }
            ASSERT_TRUE(player.seekable());
            if (c.paused)
                player.setCommand(PlayerCommand::Pause);
            const qint64 seekAt = backend->heard();
            player.seekTo(micros(c.to));
            const bool past = c.to >= kSongFrames;
            if (!past) {
                // The clock reads the new position at once (paused: exactly).
                if (c.paused)
                    EXPECT_EQ(player.heardMicros(), micros(c.to));
                else
                    EXPECT_NEAR(double(player.heardMicros()), double(micros(c.to)), 50000.0);
            }
            if (c.paused) {
                // A device's listener hears the pause as silence; a server's queue holds (the listener
                // waits off the time line).
                if (queue == 0)
                    listen(*backend, 1200);
                if (HasFatalFailure())
                    return;
                QTest::qWait(5);
                settle();
                if (!past) {
                    EXPECT_EQ(player.heardMicros(), micros(c.to));
                }
                player.setCommand(PlayerCommand::Resume);
            }
            const qint64 rest = past ? kSongFrames : kSongFrames - c.to;
            listen(*backend, rest + kSongFrames + 9600);
            if (HasFatalFailure())
                return;

            const std::vector<Stretch> runs = heard(*backend);
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.front().song, 1);
            EXPECT_EQ(runs.front().first, 0);
            // Heard to the seek, and no further but for the stop's fade (a fade keeps a frame's name):
            // on a device at once; alone on a server from where the queue could still be written
            // again, the next block past the listener's lead; in Both mode on a server after what was
            // queued, as nothing is flushed there.
            const bool cut = queue && !c.both && !c.paused && !past;
            const qint64 tail = !queue ? StopFade::kFrames
                                : c.both ? queue
                                : cut    ? FakeBackend::kRewriteAheadFrames + Mixer::kRewriteBlockFrames + StopFade::kFrames
                                         : StopFade::kFrames;
            EXPECT_GE(runs.front().frames, seekAt);
            EXPECT_LE(runs.front().frames, seekAt + tail);
            EXPECT_EQ(backend->cuts(), cut ? 1 : 0) << "a seek alone on a server was not cut with a fade";
            std::size_t i = 1;
            qint64 between = 0; // frames of neither position (a fade of both, or the pause)
            while (i < runs.size() && (runs[i].song < 0 || runs[i].song == 0)) {
                between += runs[i].frames;
                ++i;
            }
            if (!c.paused) {
                EXPECT_LE(between, StopFade::kFrames) << "more than a fade between the two positions";
            }
            const int next = past ? 2 : 1;
            ASSERT_LT(i, runs.size()) << "nothing heard after the seek";
            const Stretch &after = runs[i];
            EXPECT_EQ(after.song, next);
            if (!past) {
                // From the new position: the frames under the fade are its first ones.
                EXPECT_GE(after.first, c.to);
                EXPECT_LE(after.first, c.to + StopFade::kFrames);
                EXPECT_EQ(after.first + after.frames, kSongFrames) << "song 1 not heard to its end";
                ASSERT_LT(i + 1, runs.size());
                const Stretch &second = runs[i + 1];
                EXPECT_EQ(second.song, 2);
                EXPECT_EQ(second.first, 0);
                EXPECT_EQ(second.at, after.at + after.frames) << "frames between song 1 and song 2";
                EXPECT_EQ(second.frames, kSongFrames);
                EXPECT_EQ(engine.began, 1) << "song 2 did not begin as the cue";
                EXPECT_EQ(engine.codes, std::vector<int>{MediaPlayer::kEnded}) << "one end: song 2's";
            } else {
                EXPECT_EQ(after.first, 0);
                EXPECT_EQ(after.frames, kSongFrames);
                EXPECT_EQ(engine.codes, (std::vector<int>{MediaPlayer::kEnded, MediaPlayer::kEnded}))
                    << "the seek's end was not reported as an end";
            }
            EXPECT_EQ(engine.current(), 1);
            EXPECT_EQ(backend->unlockedCalls(), 0);
        }
    }
}

// Nothing to seek while stopped, and a seek then changes nothing.
TEST_F(SeekTest, NothingSeeksWhileStopped)
{
    FakeBackends backends(0);
    auto output = AudioOutput::create(backends.factory(), kTiming);
    MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
    EXPECT_FALSE(player.seekable());
    player.seekTo(1000);
    EXPECT_EQ(player.heardMicros(), 0);
    ListPlayer engine(player, {song(1)});
    engine.play(0);
    ASSERT_TRUE(player.seekable());
    player.setCommand(PlayerCommand::Stop);
    EXPECT_FALSE(player.seekable());
    player.seekTo(micros(7200));
    EXPECT_EQ(player.heardMicros(), 0);
    settle();
    EXPECT_EQ(engine.codes, std::vector<int>{MediaPlayer::kStopped});
}

// A MIDI song sought into ends as much sooner as the seek skipped, to a synthesizer block and the
// listener's; past its end it ends at once; the clock reads the new position.
TEST_F(SeekTest, AMidiSongGoesOnFromTheNewPosition)
{
    SoundFont::setSharedPath(fixtures::testSoundFontPath());
    ASSERT_TRUE(SoundFont::sharedWithin(std::chrono::seconds(20)).value_or(nullptr)) << "the font did not load";
    const qint64 length = kRate; // a note of 1 s: the End of Track
    struct Case {
        const char *name;
        qint64 at;
        qint64 to;
    };
    const Case cases[] = {
        {"near the start", 4800, 2400},
        {"to the middle", 4800, 28800},
        {"back", 28800, 4800},
        {"past the end", 4800, length + 4800},
    };
    for (int queue : {0, 4800}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (queue ? ", server" : ", device"));
            const QString note = dir_.filePath(u"note.mid"_s);
            testing::writeBytes(note, testing::midiNote(19, 60, 1.0));
            FakeBackends backends(queue);
            auto output = AudioOutput::create(backends.factory(), kTiming);
            MediaControl player(DeviceBinding::Sequencer, nullptr, [output] { return output; });
            ListPlayer engine(player, {note});
            std::optional<qint64> endHeard;
            QObject::connect(&player, &MediaPlayer::finished, &player, [&](int) { endHeard = backends.latest()->heard(); });
            engine.play(0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return backends.latest() && player.seekable(); }, 5000));
            FakeBackend *backend = backends.latest();
            listen(*backend, c.at);
            if (HasFatalFailure())
                return;
            const qint64 seekAt = backend->heard();
            player.seekTo(micros(c.to));
            if (c.to < length) {
                EXPECT_NEAR(double(player.heardMicros()), double(micros(c.to)), 50000.0);
            }
            // The listener's time runs as fast as the test pulls: the synthesizer's thread is given the
            // few milliseconds a real output gives it to begin the song again.
            QTest::qWait(200);
            settle();
            listen(*backend, std::max<qint64>(length - c.to, 0) + 9600);
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(QTest::qWaitFor([&] { return !engine.codes.empty(); }, 3000)) << "no end came";
            EXPECT_EQ(engine.codes, std::vector<int>{MediaPlayer::kEnded});
            ASSERT_TRUE(endHeard);
            if (c.to < length) {
                // The end is heard where the rest of the song runs out after the seek.
                EXPECT_NEAR(double(*endHeard), double(seekAt + length - c.to), 64.0 + 256.0 + 512.0);
            } else {
                EXPECT_LE(*endHeard - seekAt, 256);
            }
        }
    }
}

} // namespace
} // namespace tombolix
