// The worker threads under the streams: a wake-up is never lost, and a worker with nothing to do (its
// ring full and nobody reading it, as in a pause, or no song at all) does not wake at all. Counted from
// the kernel's own count of each thread's context switches, which a thread that sleeps untouched never
// adds to.

#include "decoder/sampledfile.h"
#include "decoder/sampledstream.h"
#include "midi/midistream.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "realtime/framering.h"
#include "realtime/workerthread.h"
#include "soundfixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

using namespace tombolix;
using namespace tombolix::fixtures;
using namespace Qt::StringLiterals;

namespace {

constexpr int kRate = 48000;
// Long enough for a thread on a timer of a few hundred milliseconds to show; the count must be 0.
constexpr auto kWatch = std::chrono::milliseconds(1500);

// A deadline against a hang, not a measure of speed.
bool waitFor(const std::function<bool()> &done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// Context switches, voluntary and not, of this process's threads called `name`, and how many there are.
struct Switches {
    long count = 0;
    int threads = 0;
};
Switches switchesOf(const QString &name)
{
    Switches s;
    const QDir tasks(u"/proc/self/task"_s);
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + u"/comm"_s));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromLatin1(comm.readAll().trimmed()) != name)
            continue;
        QFile status(tasks.filePath(task + u"/status"_s));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        ++s.threads;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                s.count += line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    return s;
}

// How often the threads called `name` woke while the test's thread slept.
long wakeUpsOf(const QString &name)
{
    const Switches before = switchesOf(name);
    std::this_thread::sleep_for(kWatch);
    const Switches after = switchesOf(name);
    EXPECT_EQ(before.threads, 1) << qPrintable(name);
    EXPECT_EQ(after.threads, 1) << qPrintable(name);
    return after.count - before.count;
}

TEST(WorkerThreadTest, AWakeAfterAChangeIsNeverLost)
{
    // Two workers hand a ball back and forth, each sleeping until it is its turn: one lost wake-up and
    // both sleep for ever.
    constexpr int kPasses = 20000;
    std::atomic<int> ball = 0;
    WorkerThread even, odd;
    const auto player = [&ball](WorkerThread &self, WorkerThread &other, int parity) {
        return [&ball, &self, &other, parity] {
            for (;;) {
                if (!self.wait([&] { return ball.load() % 2 == parity || ball.load() >= kPasses; }))
                    return;
                if (ball.load() >= kPasses)
                    return;
                ball.fetch_add(1);
                other.wake();
            }
        };
    };
    even.start("test-even", player(even, odd, 0));
    odd.start("test-odd", player(odd, even, 1));
    EXPECT_TRUE(waitFor([&] { return ball.load() >= kPasses; })) << ball.load() << " passes";
    even.join();
    odd.join();
}

TEST(WorkerThreadTest, AQuitOrTheDeadlineEndsAWait)
{
    std::atomic<bool> returned = false;
    std::atomic<bool> answer = true;
    WorkerThread worker;
    worker.start("test-quit", [&] {
        answer = worker.wait([] { return false; });
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(answer);

    WorkerThread timed;
    std::atomic<int> woke = 0;
    timed.start("test-timed", [&] {
        const auto until = WorkerThread::Clock::now() + std::chrono::milliseconds(30);
        woke = timed.wait([] { return false; }, until) ? 1 : 2;
        EXPECT_GE(WorkerThread::Clock::now(), until);
        EXPECT_FALSE(timed.quitting());
    });
    EXPECT_TRUE(waitFor([&] { return woke != 0; }));
    EXPECT_EQ(woke, 2);
}

class IdleWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    static std::shared_ptr<SoundFont> font()
    {
        static const std::shared_ptr<SoundFont> loaded = SoundFont::load(testSoundFontPath());
        return loaded;
    }

    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QTemporaryDir dir_;
};

// A decoder whose ring is full sleeps until the output has taken a quarter of it, and no longer wakes
// on a timer of its own; reading wakes it, and it fills the ring again.
TEST_F(IdleWorkerTest, ADecoderWithAFullRingNobodyReadsNeverWakes)
{
    const QString path = dir_.filePath(u"tone.wav"_s);
    ASSERT_TRUE(tombolix::testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, {{440.0, 0.5}},
                                                 5 * kRate));
    auto file = SampledFile::open(path, kRate);
    ASSERT_TRUE(file);
    SampledStream stream(std::move(file), 1);
    ASSERT_TRUE(waitFor([&] { return stream.framesBuffered() == SampledStream::kRingFrames; }));
    // The ring is full a moment before the decoder goes to sleep, and going to sleep is a switch of its
    // own: counted from after that (a slow build, ThreadSanitizer's, was seen to count it).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(wakeUpsOf(u"tbx-decoder"_s), 0);

    // Less than the room it waits for: it sleeps on. Then enough: it is woken and fills the ring.
    std::vector<float> out(size_t(SampledStream::kRingFrames) * 2, 0.0f);
    stream.mix(out.data(), SampledStream::kRefillFrames - 1, 1.0f);
    EXPECT_EQ(wakeUpsOf(u"tbx-decoder"_s), 0);
    EXPECT_EQ(stream.framesBuffered(), SampledStream::kRingFrames - SampledStream::kRefillFrames + 1);
    stream.mix(out.data(), 1, 1.0f);
    EXPECT_TRUE(waitFor([&] { return stream.framesBuffered() == SampledStream::kRingFrames; }))
        << stream.framesBuffered() << " frames in the ring";
}

// The synthesizer thread: a song playing into a full ring (a pause on a server), the same between
// songs with a ringing tail held one block ahead of a device, and no song at all. Each costs nothing
// until the output reads, and reading wakes it.
TEST_F(IdleWorkerTest, ASynthesizerWithNothingToDoNeverWakes)
{
    ASSERT_TRUE(font()) << qPrintable(testSoundFontPath()) << " (timgm6mb-soundfont) is not installed";
    const QString held = write(u"held.mid"_s, a4Song(960 * 40, 0)); // 20 s of organ
    const QString strings = write(u"strings.mid"_s, a4Song(48, 0, kStrings)); // 50 ms, a long release
    struct Case {
        const char *name;
        MidiStream::Lead lead;
        QString song; // empty: none
        bool toItsEnd; // the output has taken the song to its end: its tail rings between songs
    };
    const Case cases[] = {
        {"a song into a full ring, far ahead", MidiStream::Lead::FarAhead, held, false},
        {"a song into a full ring, close between songs", MidiStream::Lead::CloseBetweenSongs, held, false},
        {"a tail ringing between songs", MidiStream::Lead::CloseBetweenSongs, strings, true},
        {"no song", MidiStream::Lead::FarAhead, {}, false},
    };
    std::vector<float> out(size_t(MidiStream::kRingFrames) * 2, 0.0f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MidiStream stream(kRate, {}, [] { return font(); }, c.lead);
        ASSERT_TRUE(waitFor([&] { return stream.ready(); }));
        if (!c.song.isEmpty()) {
            stream.play(c.song, 1);
            ASSERT_TRUE(waitFor([&] { return stream.startedSerial() == 1; }));
            stream.release();
        }
        if (c.toItsEnd) {
            // Take what is there until the end has been mixed, while the strings still sound.
            bool ended = false;
            ASSERT_TRUE(waitFor([&] {
                int endedAt = 0;
                if (!ended)
                    ended = stream.mix(out.data(), std::min(stream.framesAhead(), MidiStream::kBlockFrames), 1.0f,
                                       endedAt) == 1;
                return ended && stream.framesAhead() >= MidiStream::kBetweenSongsFrames;
            }));
            ASSERT_FALSE(stream.resting()) << "the tail is over already";
        } else if (!c.song.isEmpty()) {
            ASSERT_TRUE(waitFor(
                [&] { return stream.framesAhead() > MidiStream::kRingFrames - MidiStream::kBlockFrames; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return stream.resting(); }));
        }
        const qint64 rendered = qint64(stream.blocksRendered());
        EXPECT_EQ(wakeUpsOf(u"tbx-synthesizer"_s), 0);
        EXPECT_EQ(qint64(stream.blocksRendered()), rendered);
        if (c.song.isEmpty())
            continue;
        // The output reads what it woke for: the thread synthesizes again.
        int endedAt = 0;
        stream.mix(out.data(), stream.framesAhead(), 1.0f, endedAt);
        EXPECT_TRUE(waitFor([&] { return qint64(stream.blocksRendered()) > rendered; }));
    }
}

} // namespace
