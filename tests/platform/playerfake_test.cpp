// The sampled-sound player on an output of its own over a fake back end that the test steps frame by
// frame (tests/support/fakebackend.h), as a device and as a server that queues: a cued song follows on
// the very next frame and the engine's commands claim it without restarting it; a cue withdrawn or
// changed, a Play of another song and a Stop each keep the cued song from ever being heard. Every song
// is written so that each of its frames says which song it is and which frame of it.
#include "audiooutput.h"
#include "fakebackend.h"
#include "mediacontrol.h"
#include "playertest_support.h"
#include "soundfixtures.h"
#include "stopfade.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <ostream>
#include <vector>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FakeBackend;
using testing::FakeBackends;
using testing::FinishedRecorder;

// The idle close never comes while a case runs: the test keeps the back end it found.
constexpr AudioOutput::Timing kTiming{50, 600000};
constexpr int kRate = 48000;
constexpr long kSongFrames = 14400;  // 0.3 s
constexpr long kShortFrames = 2400;  // 50 ms: shorter than a server's queue below
constexpr qint64 kTailFrames = 9600; // listened to after the last end: nothing more may come

// A song's frame `f` of song `id` (1 to 7): the right channel a constant, the left that times
// (id * kSpan + f + 1) / kScale. Both are exact in float and a gain (a fade) keeps their ratio, so every
// frame heard names its song and frame; two songs summed (one fading out under the next) name none.
constexpr int kSpan = 1 << 16;
constexpr int kScale = 1 << 19;
constexpr float kRight = 0.25f;

bool writeLabelledSong(const QString &path, int id, long frames)
{
    std::vector<float> data(static_cast<std::size_t>(frames) * 2);
    for (long f = 0; f < frames; ++f) {
        data[2 * f] = kRight * float(id * kSpan + f + 1) / kScale;
        data[2 * f + 1] = kRight;
    }
    return testing::writeStereoFloatFile(path, kRate, data);
}

// A stretch of the time line: silence (song 0), one song's frames in order (song 1 to 7, from its frame
// `first`), or frames that name no frame of any song (song -1).
struct Stretch {
    int song = 0;
    qint64 at = 0;
    qint64 first = 0;
    qint64 frames = 0;
    bool operator==(const Stretch &) const = default;
};

void PrintTo(const Stretch &run, std::ostream *os)
{
    if (run.song == 0)
        *os << "silence";
    else if (run.song < 0)
        *os << "unreadable";
    else
        *os << "song " << run.song << " from its frame " << run.first;
    *os << " at " << run.at << " for " << run.frames;
}

class PlayerFakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString song(int id, long frames)
    {
        const QString path = dir_.filePath(u"song-%1-%2.wav"_s.arg(id).arg(frames));
        EXPECT_TRUE(writeLabelledSong(path, id, frames));
        frames_[id] = frames;
        return path;
    }

    // The song and frame heard at the time line's `frame`.
    std::pair<int, qint64> label(const std::vector<float> &stereo, qint64 frame) const
    {
        const float left = stereo[static_cast<std::size_t>(2 * frame)];
        const float right = stereo[static_cast<std::size_t>(2 * frame + 1)];
        if (left == 0.0f && right == 0.0f)
            return {0, 0};
        if (right <= 0.0f)
            return {-1, 0};
        const double v = double(left) / double(right) * kScale - 1.0;
        const qint64 n = std::llround(v);
        const int id = static_cast<int>(n / kSpan);
        const qint64 f = n % kSpan;
        const auto known = frames_.find(id);
        if (std::abs(v - double(n)) > 0.01 || n < 0 || known == frames_.end() || f >= known->second)
            return {-1, 0};
        return {id, f};
    }

    // What the listener heard, as runs.
    std::vector<Stretch> heard(const FakeBackend &backend) const
    {
        std::vector<Stretch> runs;
        for (qint64 t = 0; t < backend.heard(); ++t) {
            const auto [id, f] = label(backend.written(), t);
            if (!runs.empty()) {
                Stretch &last = runs.back();
                if (last.song == id && (id <= 0 || f == last.first + last.frames)) {
                    ++last.frames;
                    continue;
                }
            }
            runs.push_back({id, t, id > 0 ? f : 0, 1});
        }
        // Two songs summed may by chance name one frame of some song: a frame heard alone, with neither
        // neighbour its song's frame before or after it, names none.
        std::vector<Stretch> merged;
        for (Stretch run : runs) {
            if (run.song > 0 && run.frames < 2)
                run = {-1, run.at, 0, 1};
            if (!merged.empty() && merged.back().song < 0 && run.song < 0)
                merged.back().frames += run.frames;
            else
                merged.push_back(run);
        }
        return merged;
    }

    // Frames of song `id` heard.
    static qint64 framesOf(const std::vector<Stretch> &runs, int id)
    {
        qint64 n = 0;
        for (const Stretch &run : runs)
            n += run.song == id ? run.frames : 0;
        return n;
    }

    // Lets the UI thread run what the output's wake-up and the player's queued calls ask.
    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    // The listener hears `frames` more, pulled `block` at a time with the UI thread run between blocks
    // (as the output's thread and the UI thread take turns). A device is pulled no further than its
    // sources have decoded (a decoder that has not run yet would be heard as silence: the machine's
    // load, not the player). Frames a server's listener would have heard with nothing queued are
    // counted in dry_: a gap there.
    void listen(FakeBackend &backend, qint64 frames)
    {
        const qint64 target = backend.heard() + frames;
        QElapsedTimer spent;
        spent.start();
        int waits = 0;
        while (backend.heard() < target) {
            ASSERT_LT(spent.elapsed(), 10000) << "the listener stopped at " << backend.heard();
            int n = static_cast<int>(std::min<qint64>(block_, target - backend.heard()));
            const int ready = backend.readyFrames();
            const bool wouldStarve = backend.queueFrames() == 0 ? ready == 0
                                                                 : backend.writtenFrames() - backend.heard() < n &&
                                                                       ready < n;
            // A decoder on a busy machine can be late by tens of milliseconds; a source that is ready
            // only once the UI thread has acted gets its turn in the wait too. Past 200 ms the listener
            // hears what there is.
            if (wouldStarve && waits < 200) {
                ++waits;
                QTest::qWait(1);
                settle();
                continue;
            }
            waits = 0;
            if (backend.queueFrames() == 0 && ready > 0)
                n = std::min(n, ready);
            const qint64 before = backend.heard();
            ASSERT_TRUE(backend.pull(n));
            dry_ += n - (backend.heard() - before);
            settle();
        }
    }

    QTemporaryDir dir_;
    std::map<int, long> frames_;
    int block_ = 256;
    qint64 dry_ = 0;
};

// The engine's side of one player, as Engine::PlaySong and its recue give it: Stop, Close, Open and
// Play of a song, then the cue of the song after it in the list (the same cue again is not given); at
// a song's end, from the finished notification, the next song of the list the same way, or Stop and
// Close after the last. A list changed while a song plays is cued again at once, as the engine does.
class EngineSide {
public:
    EngineSide(MediaControl &player, QStringList list, Qt::ConnectionType handler)
        : recorder(player), player_(player), list_(std::move(list))
    {
        QObject::connect(
            &player, &MediaPlayer::finished, &player,
            [this](int code) {
                if (code != MediaPlayer::kEnded || !following_)
                    return;
                if (!instead_.isEmpty())
                    playOther(std::exchange(instead_, QString()));
                else if (current_ + 1 < list_.size())
                    playSong(current_ + 1);
                else
                    stop();
            },
            handler);
    }

    void playSong(int index)
    {
        current_ = index;
        following_ = true;
        play(list_[index]);
        recue();
    }
    // A song from outside the list, as the user's choice: nothing is cued after it.
    void playOther(const QString &path)
    {
        following_ = false;
        play(path);
        cue({});
    }
    void stop()
    {
        following_ = false;
        recorder.command(u"Stop");
        recorder.command(u"Close");
        cue({});
    }
    void setList(QStringList list)
    {
        list_ = std::move(list);
        recue();
    }
    // At the current song's end, `path` is played rather than the song cued (as a random draw may).
    void playAtEnd(const QString &path) { instead_ = path; }

    FinishedRecorder recorder;
    int plays = 0;

private:
    void play(const QString &path)
    {
        recorder.command(u"Stop");
        recorder.command(u"Close");
        player_.setFileName(path);
        player_.setSilent(false);
        recorder.command(u"Open");
        player_.setFrom(0);
        recorder.command(u"Play");
        ++plays;
    }
    void recue() { cue(following_ && current_ + 1 < list_.size() ? list_[current_ + 1] : QString()); }
    void cue(const QString &path)
    {
        if (path == cued_)
            return;
        cued_ = path;
        player_.setCue(path);
    }

    MediaControl &player_;
    QStringList list_;
    int current_ = -1;
    bool following_ = false;
    QString instead_;
    QString cued_;
};

// A list played through: each song is cued while the one before it plays and follows it with not one
// frame between, and the engine's Stop, Close, Open and Play of it, from the notification, take it as
// it sounds: every song heard once, from its first frame to its last, in order, none repeated or cut;
// on a server the listener never waits for the queue. One notification per Play, each an end.
TEST_F(PlayerFakeTest, ACuedSongFollowsWithNoFrameBetween)
{
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        int block;
        Qt::ConnectionType handler = Qt::DirectConnection;
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, 256},
        {"device, blocks across the ends", 0, kSongFrames, 1000},
        {"device, handler queued", 0, kSongFrames, 512, Qt::QueuedConnection},
        {"server", 4800, kSongFrames, 256},
        {"server, blocks across the ends", 4800, kSongFrames, 1000},
        {"server, handler queued", 4800, kSongFrames, 512, Qt::QueuedConnection},
        {"server, songs shorter than the queue", 9600, kShortFrames, 256},
        {"server, songs shorter than the queue, handler queued", 9600, kShortFrames, 480, Qt::QueuedConnection},
        {"device, short songs", 0, kShortFrames, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        dry_ = 0;
        const QStringList list = {song(1, c.songFrames), song(2, c.songFrames), song(3, c.songFrames),
                                  song(4, c.songFrames)};
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        EngineSide engine(player, list, c.handler);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr) << "the player did not start the output it was given";
        const qint64 total = 4 * c.songFrames;
        listen(*backend, total);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(dry_, 0) << "a server's listener waited for the queue";
        listen(*backend, kTailFrames);
        if (::testing::Test::HasFatalFailure())
            return;

        const std::vector<Stretch> expected = {
            {1, 0, 0, c.songFrames},
            {2, c.songFrames, 0, c.songFrames},
            {3, 2 * c.songFrames, 0, c.songFrames},
            {4, 3 * c.songFrames, 0, c.songFrames},
            {0, total, 0, backend->heard() - total},
        };
        EXPECT_EQ(heard(*backend), expected);
        EXPECT_EQ(engine.plays, 4);
        EXPECT_EQ(engine.recorder.codes, std::vector<int>(4, MediaPlayer::kEnded));
        EXPECT_EQ(engine.recorder.insideCommand, 0);
        EXPECT_EQ(backends.made(), 1) << "the output was closed or replaced";
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

// What the engine did not take is never heard: a cue withdrawn or changed before the end, a Play of
// another song or a Stop while a cue waits. The song that plays is heard to where it was stopped (a
// device fades it out; a server drops what it queued); one played instead is heard from its first frame
// at the frame the Play came. A cued song the notification's handler does not take, and one withdrawn
// after a server queued it behind the current song, sound only until the UI thread hears of the end.
// One notification per Play.
TEST_F(PlayerFakeTest, WhatTheEngineDidNotTakeIsNeverHeard)
{
    enum class Act {
        Withdraw,          // the list loses the cued song: setCue with nothing
        Recue,             // the third song takes the cued one's place: setCue with it
        PlayOther,         // Stop, Close, Open, Play of the third song
        Stop,              // Stop and Close, nothing cued
        OtherFromHandler,  // at the end, the handler plays the third song rather than the cued one
    };
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        Act act;
        qint64 actAt; // frames heard of the first song when the test acts
        // On a server, the cued song was queued behind the first one when the test acted: a cue
        // withdrawn or changed then is known to have begun only at the first song's end, and sounds
        // until the UI thread hears of that end.
        bool queued = false;
    };
    const Case cases[] = {
        {"device, cue withdrawn", 0, kSongFrames, Act::Withdraw, 4800},
        {"server, cue withdrawn", 4800, kSongFrames, Act::Withdraw, 4800},
        {"server, cue withdrawn, the cue queued", 9600, kShortFrames, Act::Withdraw, 1000, true},
        {"device, cue changed", 0, kSongFrames, Act::Recue, 4800},
        {"server, cue changed", 4800, kSongFrames, Act::Recue, 4800},
        {"server, cue changed, the cue queued", 9600, kShortFrames, Act::Recue, 1000, true},
        {"device, another song played", 0, kSongFrames, Act::PlayOther, 4800},
        {"server, another song played", 4800, kSongFrames, Act::PlayOther, 4800},
        {"server, another song played, the cue queued", 9600, kShortFrames, Act::PlayOther, 1000, true},
        {"device, stopped", 0, kSongFrames, Act::Stop, 4800},
        {"server, stopped", 4800, kSongFrames, Act::Stop, 4800},
        {"server, stopped, the cue queued", 9600, kShortFrames, Act::Stop, 1000, true},
        {"device, another song from the notification", 0, kSongFrames, Act::OtherFromHandler, 0},
        {"server, another song from the notification", 4800, kSongFrames, Act::OtherFromHandler, 0},
    };
    constexpr int kFade = StopFade::kFrames;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = 256;
        const QString a = song(1, c.songFrames);
        const QString b = song(2, c.songFrames);
        const QString other = song(3, c.songFrames);
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        EngineSide engine(player, {a, b}, Qt::DirectConnection);
        if (c.act == Act::OtherFromHandler)
            engine.playAtEnd(other);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        listen(*backend, c.actAt);
        if (::testing::Test::HasFatalFailure())
            return;
        if (c.queued) {
            // The queue is topped up as far as the decoders have gone: the listener waits meanwhile.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    backend->pull(0);
                    settle();
                    return backend->writtenFrames() > c.songFrames;
                },
                5000))
                << "the cued song was never queued";
        }
        const qint64 actedAt = backend->heard();
        switch (c.act) {
        case Act::Withdraw:
            engine.setList({a});
            break;
        case Act::Recue:
            engine.setList({a, other});
            break;
        case Act::PlayOther:
            engine.playOther(other);
            break;
        case Act::Stop:
            engine.stop();
            break;
        case Act::OtherFromHandler:
            break;
        }
        listen(*backend, 3 * c.songFrames + kTailFrames);
        if (::testing::Test::HasFatalFailure())
            return;

        const std::vector<Stretch> runs = heard(*backend);
        ::testing::Message shown;
        for (const Stretch &run : runs)
            shown << ::testing::PrintToString(run) << "; ";
        SCOPED_TRACE(shown);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front().song, 1);
        EXPECT_EQ(runs.front().at, 0);
        EXPECT_EQ(runs.front().first, 0);
        // Where the first song stops being heard, and where the third song's first frame is heard.
        qint64 aEnd = -1, otherStart = -1;
        for (const Stretch &run : runs) {
            if (run.song == 1)
                aEnd = run.at + run.frames;
            if (run.song == 3 && otherStart < 0) {
                otherStart = run.at - run.first;
                EXPECT_EQ(run.first + run.frames, c.songFrames) << "the third song is cut";
            }
        }
        EXPECT_EQ(framesOf(runs, 1), aEnd) << "the first song is not heard in one piece";
        const qint64 unreadable = framesOf(runs, -1);
        switch (c.act) {
        case Act::Withdraw:
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), c.queued ? block_ : 0) << "the withdrawn cue was heard";
            EXPECT_EQ(framesOf(runs, 3), 0);
            EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kEnded});
            break;
        case Act::Recue:
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), c.queued ? block_ : 0) << "the cue given up was heard";
            EXPECT_EQ(otherStart, c.songFrames + framesOf(runs, 2))
                << "the new cue does not follow on the next frame (or, queued too late, at its Play)";
            EXPECT_EQ(unreadable, 0);
            EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kEnded, MediaPlayer::kEnded}));
            break;
        case Act::PlayOther:
            // A device fades the first song out under the new one; a server drops it at once.
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_EQ(otherStart, actedAt) << "the song played is not heard from its first frame at the Play";
            EXPECT_EQ(aEnd, actedAt);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            break;
        case Act::Stop:
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_GE(aEnd, actedAt);
            EXPECT_LE(aEnd, actedAt + (c.queue > 0 ? 0 : kFade));
            EXPECT_EQ(unreadable, 0);
            EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kStopped});
            break;
        case Act::OtherFromHandler:
            // The cued song began on the frame after the first one's last, before the UI thread could
            // know: it sounds until the handler's Play, within the block that brought the end.
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), block_) << "the cued song sounded after the Play of another";
            EXPECT_GE(otherStart, c.songFrames);
            EXPECT_LE(otherStart, c.songFrames + block_);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kEnded, MediaPlayer::kEnded}));
            break;
        }
        EXPECT_EQ(engine.recorder.count(), engine.plays) << "not one notification per Play";
        EXPECT_EQ(engine.recorder.insideCommand, 0);
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

} // namespace
} // namespace tombolix
