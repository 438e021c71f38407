// The output over a fake back end that the test steps frame by frame (tests/support/fakebackend.h), one
// that plays at once as a device does and one that queues as a server does: where a source is first
// heard, the frame a song's end is reported on, a pause that fades and holds and a resume that loses
// nothing, a back end that stops being replaced, and an idle output closing and opening again.
#include "fakebackend.h"
#include "output/audiooutput.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tombolix {
namespace {

using testing::FakeBackend;
using testing::FakeBackends;

// Short enough that a test waits milliseconds for the watch and the idle close.
constexpr AudioOutput::Timing kQuick{5, 20};

// A song of `frames` frames (negative: endless) whose every frame says which it is: the left channel is
// a ramp over kPeriod frames and the right a constant, so their ratio names the frame whatever gain or
// fade the mix put on it. It ends as a sampled stream does: the block that finds nothing left reports the
// end at the frame after the song's last. Rendered on whichever thread pulls (a null sink's too).
class CountingSource final : public AudioSource {
public:
    static constexpr int kPeriod = 4096;
    static constexpr float kRight = 0.5f;

    CountingSource(AudioOutput &output, qint64 frames, quint64 serial = 1)
        : output_(output), frames_(frames), serial_(serial)
    {
    }
    SongEnd render(float *out, int frames) override
    {
        const qint64 at = taken_.load(std::memory_order_relaxed);
        const qint64 n = frames_ < 0 ? frames : std::clamp<qint64>(frames_ - at, 0, frames);
        for (qint64 i = 0; i < n; ++i) {
            out[2 * i] += kRight * float((at + i) % kPeriod + 1) / kPeriod;
            out[2 * i + 1] += kRight;
        }
        taken_.store(at + n, std::memory_order_relaxed);
        if (n < frames && !endFound_) {
            endFound_ = true;
            return {serial_, static_cast<int>(n), false};
        }
        return {};
    }
    int readyFrames() const override { return kUnbounded; }
    void publishEnded(quint64 serial) override
    {
        ended_.store(serial, std::memory_order_relaxed);
        output_.signalFromAudio();
    }

    qint64 taken() const { return taken_.load(std::memory_order_relaxed); }
    quint64 ended() const { return ended_.load(std::memory_order_relaxed); }

    // The source frame (modulo kPeriod) that a mixed frame carries, or -1 for silence.
    static int frameOf(const std::vector<float> &stereo, qint64 frame)
    {
        const float left = stereo[static_cast<std::size_t>(2 * frame)];
        const float right = stereo[static_cast<std::size_t>(2 * frame + 1)];
        if (right < 1e-6f)
            return -1;
        return static_cast<int>(std::lround(left / right * kPeriod)) - 1;
    }

private:
    AudioOutput &output_;
    const qint64 frames_;
    const quint64 serial_;
    std::atomic<qint64> taken_{0};
    std::atomic<quint64> ended_{0};
    bool endFound_ = false;
};

// Where the frames heard in [from, to) break the source's order: the first frame that is not the one
// after the sounding frame before it (silence between is allowed), or -1. `first` is the frame the first
// sounding one must carry (-1: any).
qint64 firstBreak(const FakeBackend &backend, qint64 from, qint64 to, int first)
{
    int expected = first;
    for (qint64 f = from; f < to; ++f) {
        const int got = CountingSource::frameOf(backend.written(), f);
        if (got < 0)
            continue;
        if (expected >= 0 && got != expected)
            return f;
        expected = (got + 1) % CountingSource::kPeriod;
    }
    return -1;
}

int lastSounding(const FakeBackend &backend)
{
    for (qint64 f = backend.heard() - 1; f >= 0; --f) {
        if (const int got = CountingSource::frameOf(backend.written(), f); got >= 0)
            return got;
    }
    return -1;
}

class OutputTest : public ::testing::Test {
protected:
    // An output over `backends`, held (as a player holds it when it starts sounding).
    std::shared_ptr<AudioOutput> heldOutput(const FakeBackends &backends)
    {
        auto output = AudioOutput::create(backends.factory(), kQuick);
        output->hold();
        return output;
    }
};

// A source added while the output plays is heard from the frame the back end pulls next: at once on a
// device, after what is queued on a server, and at once there too when the queue is flushed for it.
TEST_F(OutputTest, ASourceIsHeardFromTheFrameAfterItWasAdded)
{
    struct Case {
        const char *name;
        int queue;
        bool flush;
        qint64 firstHeard; // the first frame heard of the source, after 1000 frames of nothing
    };
    const Case cases[] = {
        {"device", 0, false, 1000},
        {"server, behind what is queued", 4800, false, 1000 + 4800},
        {"server, queue flushed", 4800, true, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackends backends(c.queue);
        auto output = heldOutput(backends);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        EXPECT_TRUE(backend->started());
        ASSERT_TRUE(backend->pull(1000));
        CountingSource source(*output, -1);
        EXPECT_EQ(output->canFlush(1), c.queue > 0) << "only a back end that queues has anything to flush";
        {
            AudioOutput::MixLock lock(*output);
            ASSERT_TRUE(output->addSource(&source));
            if (c.flush)
                output->flush(lock);
        }
        ASSERT_TRUE(backend->pull(8000));
        EXPECT_EQ(backend->flushes(), c.flush ? 1 : 0);
        EXPECT_EQ(backend->unlockedCalls(), 0);
        for (qint64 f = 0; f < c.firstHeard; ++f)
            ASSERT_EQ(CountingSource::frameOf(backend->written(), f), -1) << "heard before it was added, at " << f;
        EXPECT_EQ(CountingSource::frameOf(backend->written(), c.firstHeard), 0);
        EXPECT_EQ(firstBreak(*backend, c.firstHeard, backend->heard(), 0), -1);
        output->removeSource(&source);
    }
}

// A song's end is reported on the frame it is heard: a device reports it with the block that pulls the
// frame after the song's last, a server once the listener has heard the song's last frame; never a frame
// before. The report wakes the UI thread.
TEST_F(OutputTest, ASongEndIsReportedOnItsFrame)
{
    struct Case {
        const char *name;
        int queue;
        qint64 songFrames;
        int block;              // pulled this many frames at a time up to the frame before the report
        qint64 reportedAfter;   // frames pulled when it is first reported
    };
    const Case cases[] = {
        {"device, end inside a block", 0, 700, 512, 701},
        {"device, end on a block's edge", 0, 1024, 512, 1025},
        {"server, end inside a block", 4800, 700, 512, 700},
        {"server, end on a block's edge", 4800, 1024, 512, 1024},
        {"server, song shorter than the queue written at once", 9600, 300, 100, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackends backends(c.queue);
        auto output = heldOutput(backends);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        CountingSource source(*output, c.songFrames, 7);
        ASSERT_TRUE(output->addSource(&source));
        QSignalSpy woken(output.get(), &AudioOutput::sourcesSignalled);
        for (qint64 pulled = 0; pulled < c.reportedAfter - 1;) {
            const int n = static_cast<int>(std::min<qint64>(c.block, c.reportedAfter - 1 - pulled));
            ASSERT_TRUE(backend->pull(n));
            pulled += n;
            ASSERT_EQ(source.ended(), 0u) << "reported after " << pulled << " frames";
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(woken.count(), 0);
        ASSERT_TRUE(backend->pull(1));
        EXPECT_EQ(source.ended(), 7u);
        EXPECT_TRUE(woken.wait(1000)) << "the UI thread was not woken";
        output->removeSource(&source);
    }
}

// A pause fades out where the listener is (on a server: the queue written again just ahead of it) and
// holds: the source is asked for nothing more. The resume fades in from the frame after the last one
// heard: across it no frame is lost, repeated or moved.
TEST_F(OutputTest, APauseFadesAndHoldsAndTheResumeLosesNothing)
{
    struct Case {
        const char *name;
        int queue;
        int pausedFrames;
        qint64 fadeWithin; // frames after the pause or resume until its fade is done
    };
    constexpr qint64 kServerFade =
        FakeBackend::kRewriteAheadFrames + Mixer::kRewriteBlockFrames + Mixer::kFadeFrames;
    const Case cases[] = {
        {"device", 0, 9600, Mixer::kFadeFrames},
        {"server, resumed while the pause is still queued", 9600, 4800, kServerFade},
        {"server, queue played out while paused", 4800, 19200, kServerFade},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackends backends(c.queue);
        auto output = heldOutput(backends);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        CountingSource source(*output, -1);
        ASSERT_TRUE(output->addSource(&source));
        ASSERT_TRUE(backend->pull(4800));

        const qint64 pausedAt = backend->heard();
        output->pause();
        EXPECT_EQ(backend->rewrites(), c.queue > 0 ? 1 : 0);
        ASSERT_TRUE(backend->pull(c.pausedFrames / 2));
        const qint64 takenWhilePaused = source.taken();
        ASSERT_TRUE(backend->pull(c.pausedFrames / 2));
        EXPECT_EQ(source.taken(), takenWhilePaused) << "the source was asked for more while paused";
        const qint64 resumedAt = backend->heard();
        output->resume();
        ASSERT_TRUE(backend->pull(9600));
        EXPECT_EQ(backend->unlockedCalls(), 0);

        // Silent from the end of the fade-out to the resume, sounding again once the fade-in is done.
        for (qint64 f = pausedAt + c.fadeWithin; f < resumedAt; ++f)
            ASSERT_EQ(CountingSource::frameOf(backend->written(), f), -1) << "sounds while paused, at " << f;
        for (qint64 f = pausedAt - 1; f < pausedAt + 1; ++f)
            EXPECT_GE(CountingSource::frameOf(backend->written(), f), 0) << "silent before the pause, at " << f;
        for (qint64 f = resumedAt + c.fadeWithin; f < backend->heard(); ++f)
            ASSERT_GE(CountingSource::frameOf(backend->written(), f), 0) << "silent after the resume, at " << f;
        EXPECT_EQ(firstBreak(*backend, 0, backend->heard(), 0), -1);
        output->removeSource(&source);
    }
}

// A back end that stops is replaced by a new one from the factory, and the song goes on there from where
// it was: at once, or after the null sink stood in while no back end opened (the watcher told of both).
TEST_F(OutputTest, AStoppedBackendIsReplacedAndTheSongGoesOn)
{
    struct Case {
        const char *name;
        int refusals; // opens that find nothing after the stop
    };
    const Case cases[] = {
        {"reopened at once", 0},
        {"null sink until the second try", 1},
        {"null sink until the fourth try", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> audible;
        AudioOutput::setAudibleWatcher([&audible](bool now) { audible.push_back(now); });
        FakeBackends backends;
        auto output = heldOutput(backends);
        FakeBackend *first = backends.latest();
        ASSERT_NE(first, nullptr);
        CountingSource source(*output, -1);
        ASSERT_TRUE(output->addSource(&source));
        ASSERT_TRUE(first->pull(4800));
        const int lastHeard = lastSounding(*first);

        backends.refuse(c.refusals);
        first->stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return backends.made() == 2; }, 3000)) << "never replaced";
        FakeBackend *second = backends.latest();
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(second->started());
        EXPECT_FALSE(output->onNullSink());
        EXPECT_EQ(backends.asked(), 2 + c.refusals);
        const std::vector<bool> told = c.refusals > 0 ? std::vector<bool>{false, true} : std::vector<bool>{};
        EXPECT_EQ(audible, told) << "the audible watcher";

        const qint64 takenBefore = source.taken();
        ASSERT_TRUE(second->pull(4800));
        EXPECT_EQ(source.taken(), takenBefore + 4800) << "the new back end does not pull the song";
        // The null sink took frames no one heard; without it the song goes on from the next frame.
        EXPECT_EQ(firstBreak(*second, 0, second->heard(), c.refusals > 0 ? -1 : (lastHeard + 1) % CountingSource::kPeriod), -1);
        output->removeSource(&source);
        AudioOutput::setAudibleWatcher({});
    }
}

// An output no one holds, or a paused one, closes its back end after the idle time; the next hold or the
// resume opens a new one, and the song goes on there from the frame after the last one heard.
TEST_F(OutputTest, AnIdleOutputClosesAndOpensAgain)
{
    struct Case {
        const char *name;
        bool pause; // paused while held, rather than released
    };
    const Case cases[] = {{"released", false}, {"paused", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackends backends;
        auto output = heldOutput(backends);
        FakeBackend *first = backends.latest();
        ASSERT_NE(first, nullptr);
        CountingSource source(*output, -1);
        ASSERT_TRUE(output->addSource(&source));
        ASSERT_TRUE(first->pull(4800));
        if (c.pause) {
            output->pause();
            ASSERT_TRUE(first->pull(1024)); // the fade-out
        } else {
            output->release();
        }
        const int lastHeard = lastSounding(*first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !output->isRunning(); }, 3000)) << "never closed";
        EXPECT_EQ(backends.latest(), nullptr);

        if (c.pause)
            output->resume();
        else
            output->hold();
        EXPECT_TRUE(output->isRunning());
        EXPECT_EQ(backends.made(), 2);
        FakeBackend *second = backends.latest();
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(second->pull(4800));
        EXPECT_GE(CountingSource::frameOf(second->written(), second->heard() - 1), 0);
        EXPECT_EQ(firstBreak(*second, 0, second->heard(), (lastHeard + 1) % CountingSource::kPeriod), -1);
        output->removeSource(&source);
    }
}

// Only the player that alone holds an output that queues may flush it.
TEST_F(OutputTest, CanFlushOnlyWhatTheCallerAloneQueued)
{
    struct Case {
        const char *name;
        int queue;
        int holds;
        int ownHolds;
        bool canFlush;
    };
    const Case cases[] = {
        {"device", 0, 1, 1, false},
        {"server, held by the caller alone", 4800, 1, 1, true},
        {"server, held by another player too", 4800, 2, 1, false},
        {"server, held by another player only", 4800, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kQuick);
        EXPECT_FALSE(output->canFlush(0)) << "nothing plays yet";
        for (int i = 0; i < c.holds; ++i)
            output->hold();
        EXPECT_EQ(output->canFlush(c.ownHolds), c.canFlush);
        EXPECT_EQ(output->onServerStream(), c.queue > 0);
        EXPECT_FALSE(output->onNullSink());
        EXPECT_EQ(output->deviceId(), 0u) << "no SDL device";
    }
}

// The output's members are for the thread that made it (the UI thread): a call from any other stops a
// checked build (every test tree), naming the member, rather than racing the UI thread's state.
TEST_F(OutputTest, AMemberCalledFromAnotherThreadStopsTheProgram)
{
#if TOMBOLIX_THREAD_CHECKS
    // Each death runs in a fresh copy of the test program: a fork of a process with threads could hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *member;
        std::function<void(AudioOutput &)> call;
    };
    FakeBackends backends;
    auto output = AudioOutput::create(backends.factory(), kQuick);
    CountingSource source(*output, -1);
    const Case cases[] = {
        {"AudioOutput::hold", [](AudioOutput &output) { output.hold(); }},
        {"AudioOutput::pause", [](AudioOutput &output) { output.pause(); }},
        {"AudioOutput::addSource", [&source](AudioOutput &output) { output.addSource(&source); }},
        {"AudioOutput::MixLock::MixLock", [](AudioOutput &output) { const AudioOutput::MixLock lock(output); }},
        {"AudioOutput::sampleRate", [](AudioOutput &output) { static_cast<void>(output.sampleRate()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_DEATH(std::thread([&] { c.call(*output); }).join(),
                     std::string(c.member) + R"(\(.*called on the wrong thread)");
        c.call(*output); // from its own thread, the same call is fine
    }
    output->resume();
    output->release();
    output->removeSource(&source);
#else
    GTEST_SKIP() << "built without the live checks";
#endif
}

} // namespace
} // namespace tombolix
