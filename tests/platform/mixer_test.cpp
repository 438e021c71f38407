// The mix on its own, pulled the way each back end pulls it, by a fake back end on the test's thread:
// sources are summed, an end is reported on the frame it falls on (at once, or when that frame is
// heard), a removed source hears of nothing more, and a queue written again in place from a block of
// the time line (a server's pause, resume or volume change) keeps every frame on its place.
#include "mixing/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tombolix {
namespace {

constexpr int kRate = 48000;

// A source that adds a constant and ends one song at a chosen frame of its own time line.
class FakeSource final : public AudioSource {
public:
    FakeSource(float level, quint64 serial, qint64 endFrame, int ready = kUnbounded, bool followed = false)
        : level_(level), serial_(serial), endFrame_(endFrame), ready_(ready), followed_(followed)
    {
    }
    SongEnd render(float *out, int frames) override
    {
        SongEnd end;
        for (int i = 0; i < frames; ++i) {
            out[2 * i] += level_;
            out[2 * i + 1] += level_;
        }
        if (endFrame_ >= position_ && endFrame_ < position_ + frames)
            end = {serial_, static_cast<int>(endFrame_ - position_), followed_};
        position_ += frames;
        return end;
    }
    int readyFrames() const override { return ready_; }
    void publishEnded(quint64 serial) override { ended.push_back(serial); }

    std::vector<quint64> ended;

private:
    float level_;
    quint64 serial_;
    qint64 endFrame_;
    int ready_;
    bool followed_;
    qint64 position_ = 0;
};

// A back end that pulls blocks of a fixed size; `queued` ones (a server) report ends when heard.
struct FakeBackEnd {
    Mixer &mixer;
    bool queued = false;
    int block = 512;
    qint64 written = 0;
    std::vector<float> last{};

    void pull(int blocks)
    {
        for (int b = 0; b < blocks; ++b) {
            last.assign(static_cast<std::size_t>(block) * 2, 1.0f); // what the mix must overwrite
            if (queued)
                mixer.renderAt(last.data(), block, written, true);
            else
                mixer.mix(last.data(), block);
            written += block;
        }
    }
};

TEST(MixerTest, SumsItsSources)
{
    Mixer mixer(kRate);
    FakeSource a(0.25f, 0, -1), b(0.125f, 0, -1);
    ASSERT_TRUE(mixer.addSource(&a));
    ASSERT_TRUE(mixer.addSource(&b));
    FakeBackEnd device{mixer, false};
    device.pull(1);
    for (const float sample : device.last)
        ASSERT_FLOAT_EQ(sample, 0.375f);
    mixer.removeSource(&b);
    device.pull(1);
    for (const float sample : device.last)
        ASSERT_FLOAT_EQ(sample, 0.25f);
}

TEST(MixerTest, FillsAtMostAllSlots)
{
    Mixer mixer(kRate);
    std::vector<FakeSource> sources(Mixer::kMaxSources + 1, FakeSource(0.0f, 0, -1));
    for (int i = 0; i < Mixer::kMaxSources; ++i)
        EXPECT_TRUE(mixer.addSource(&sources[static_cast<std::size_t>(i)]));
    EXPECT_FALSE(mixer.addSource(&sources.back()));
}

TEST(MixerTest, ReadyFramesAreTheLeastOfItsSources)
{
    Mixer mixer(kRate);
    EXPECT_EQ(mixer.readyFrames(), AudioSource::kUnbounded);
    FakeSource a(0.0f, 0, -1, 4096), b(0.0f, 0, -1, 1000), c(0.0f, 0, -1);
    mixer.addSource(&a);
    mixer.addSource(&b);
    mixer.addSource(&c);
    EXPECT_EQ(mixer.readyFrames(), 1000);
}

// Where a song's end lands on the time line, and when it is reported, by kind of back end.
TEST(MixerTest, ReportsAnEndOnItsFrame)
{
    struct Case {
        const char *name;
        bool queued;
        qint64 endFrame;
        bool followed;
    };
    const Case cases[] = {
        {"device, end inside a block", false, 700, false},
        {"device, end on a block's first frame", false, 1024, false},
        {"server, end inside a block", true, 700, false},
        {"server, end followed by the next song", true, 1500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(kRate);
        FakeSource source(0.1f, 7, c.endFrame, AudioSource::kUnbounded, c.followed);
        mixer.addSource(&source);
        FakeBackEnd backEnd{mixer, c.queued};
        const int blocksToEnd = static_cast<int>(c.endFrame / backEnd.block) + 1;
        backEnd.pull(blocksToEnd - 1);
        EXPECT_TRUE(source.ended.empty()) << "reported before it was mixed";
        backEnd.pull(1);
        EXPECT_EQ(mixer.lastEnd(), c.followed ? -1 : c.endFrame);
        if (!c.queued) {
            EXPECT_EQ(source.ended, std::vector<quint64>{7}) << "a device reports what it mixed at once";
            continue;
        }
        EXPECT_TRUE(source.ended.empty()) << "a server's end was reported before it was heard";
        EXPECT_EQ(mixer.firstPendingEnd(), c.endFrame);
        mixer.publishHeard(c.endFrame - 1);
        EXPECT_TRUE(source.ended.empty()) << "reported a frame early";
        mixer.publishHeard(c.endFrame);
        EXPECT_EQ(source.ended, std::vector<quint64>{7});
        EXPECT_EQ(mixer.firstPendingEnd(), -1);
        mixer.publishHeard(c.endFrame + 10000);
        EXPECT_EQ(source.ended.size(), 1u) << "reported twice";
    }
}

// A new time line (a flush, a new stream) reports every end still waiting; a source taken out of the
// mix hears of none of its own.
TEST(MixerTest, ATimeLineResetReportsWhatWaitedExceptForRemovedSources)
{
    Mixer mixer(kRate);
    FakeSource kept(0.0f, 3, 100), removed(0.0f, 4, 200);
    mixer.addSource(&kept);
    mixer.addSource(&removed);
    FakeBackEnd server{mixer, true};
    server.pull(1);
    EXPECT_EQ(mixer.firstPendingEnd(), 100);
    mixer.removeSource(&removed);
    mixer.resetTimeline();
    EXPECT_EQ(kept.ended, std::vector<quint64>{3});
    EXPECT_TRUE(removed.ended.empty());
    EXPECT_EQ(mixer.lastEnd(), -1);
    EXPECT_EQ(mixer.firstPendingEnd(), -1);
}

// Whatever the sources add up to, the mix stays within full scale.
TEST(MixerTest, TheLimiterKeepsTheSumWithinFullScale)
{
    Mixer mixer(kRate);
    FakeSource a(0.9f, 0, -1), b(0.9f, 0, -1);
    mixer.addSource(&a);
    mixer.addSource(&b);
    FakeBackEnd device{mixer, false};
    device.pull(20);
    for (const float sample : device.last)
        ASSERT_LE(std::abs(sample), 1.0f);
}

// A source whose every frame is its own: a sawtooth over `period` frames up to `peak`, on both channels,
// so a frame of the mix says which frame of the source it is (below the limiter's ceiling), or, loud,
// keeps the limiter busy.
class SawSource final : public AudioSource {
public:
    SawSource(float peak, int period) : peak_(peak), period_(period) {}
    static float at(qint64 frame, float peak, int period) { return peak * float(frame % period + 1) / float(period); }
    SongEnd render(float *out, int frames) override
    {
        for (int i = 0; i < frames; ++i) {
            const float v = at(position_ + i, peak_, period_);
            out[2 * i] += v;
            out[2 * i + 1] += v;
        }
        position_ += frames;
        return {};
    }
    int readyFrames() const override { return kUnbounded; }
    void publishEnded(quint64) override {}
    qint64 position() const { return position_; }

private:
    float peak_;
    int period_;
    qint64 position_ = 0;
};

// What a server's queue holds: every frame written, by its place on the time line; a rewrite writes over
// its places, as the server's write index taken back does.
struct FakeQueue {
    Mixer &mixer;
    std::vector<float> frames; // stereo
    qint64 written = 0;

    void write(qint64 count, int chunk = 1000)
    {
        frames.resize(static_cast<std::size_t>(written + count) * 2);
        for (qint64 done = 0; done < count;) {
            const int n = static_cast<int>(std::min<qint64>(chunk, count - done));
            mixer.renderAt(frames.data() + 2 * written, n, written, true);
            written += n;
            done += n;
        }
    }
    // Written again from the first block at or after `earliest` up to what was written; returns where
    // the rewrite began.
    qint64 rewrite(qint64 earliest)
    {
        const qint64 end = written;
        const qint64 from = mixer.rewindTo(earliest, end);
        if (from < 0)
            return from;
        written = from;
        write(end - from, 700); // other chunks than the first writes: the blocks are the time line's
        EXPECT_EQ(written, end);
        return from;
    }
    float left(qint64 frame) const { return frames[static_cast<std::size_t>(frame) * 2]; }
};

// Taken back to a block ahead of the listener and written again with nothing changed, the queue is
// written again frame for frame, the limiter's gain and hold included; the rewrite begins on the first
// block at or after the frame asked for, wherever the writes' own chunks fell.
TEST(MixerTest, ARewriteWithNothingChangedWritesTheSameFrames)
{
    struct Case {
        const char *name;
        float peak; // above the limiter's ceiling: it limits, holds and recovers across the rewrite
        qint64 earliest;
    };
    const Case cases[] = {
        {"quiet, on a block", 0.5f, 20 * Mixer::kRewriteBlockFrames},
        {"quiet, inside a block", 0.5f, 20 * Mixer::kRewriteBlockFrames + 1},
        {"limited", 1.6f, 30000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(kRate);
        SawSource saw(c.peak, 3000);
        mixer.addSource(&saw);
        FakeQueue queue{mixer, {}};
        queue.write(kRate);
        const std::vector<float> before = queue.frames;
        const qint64 from = queue.rewrite(c.earliest);
        EXPECT_EQ(from, (c.earliest + Mixer::kRewriteBlockFrames - 1) / Mixer::kRewriteBlockFrames *
                            Mixer::kRewriteBlockFrames);
        EXPECT_EQ(queue.frames, before);
        EXPECT_EQ(saw.position(), kRate) << "the rewrite asked the source for frames again";
        // And the mix goes on as one never taken back does.
        queue.write(1000);
        Mixer plain(kRate);
        SawSource same(c.peak, 3000);
        plain.addSource(&same);
        FakeQueue reference{plain, {}};
        reference.write(kRate + 1000);
        EXPECT_EQ(queue.frames, reference.frames);
        EXPECT_EQ(saw.position(), kRate + 1000);
    }
}

// A pause written again in place: the frames before the rewrite stay, the fade-out begins on its first
// frame, and silence follows up to what was written; the resume, written again from a later block,
// fades in on the source frame after the last one of the fade-out: no frame lost or repeated.
TEST(MixerTest, APauseWrittenInPlaceFadesWhereItBeginsAndResumesOnTheNextFrame)
{
    constexpr int kPeriod = 1 << 16; // longer than the test: each frame of the mix names its source frame
    constexpr float kPeak = 0.5f;
    Mixer mixer(kRate);
    SawSource saw(kPeak, kPeriod);
    mixer.addSource(&saw);
    FakeQueue queue{mixer, {}};
    queue.write(kRate);
    const std::vector<float> before = queue.frames;
    mixer.setPaused(true);
    const qint64 from = queue.rewrite(10000);
    ASSERT_EQ(from, 10112);
    EXPECT_TRUE(mixer.silent());
    for (qint64 f = 0; f < from; ++f)
        ASSERT_EQ(queue.left(f), before[2 * f]) << "frame " << f << " was changed";
    constexpr float kLevels = Mixer::kFadeFrames + 1;
    for (int i = 0; i < Mixer::kFadeFrames; ++i)
        ASSERT_FLOAT_EQ(queue.left(from + i), SawSource::at(from + i, kPeak, kPeriod) * float(Mixer::kFadeFrames - i) / kLevels)
            << "fade-out frame " << i;
    for (qint64 f = from + Mixer::kFadeFrames; f < queue.written; ++f)
        ASSERT_EQ(queue.left(f), 0.0f) << "frame " << f << " sounds while paused";
    // The listener is somewhere in the silence when the resume comes.
    const qint64 resumeEarliest = from + 5000;
    mixer.setPaused(false);
    const qint64 resumed = queue.rewrite(resumeEarliest);
    ASSERT_GE(resumed, resumeEarliest);
    const qint64 next = from + Mixer::kFadeFrames; // the first source frame the fade-out did not sound
    for (int i = 0; i < Mixer::kFadeFrames; ++i)
        ASSERT_FLOAT_EQ(queue.left(resumed + i), SawSource::at(next + i, kPeak, kPeriod) * float(i + 1) / kLevels)
            << "fade-in frame " << i;
    for (qint64 f = resumed + Mixer::kFadeFrames; f < queue.written; ++f)
        ASSERT_FLOAT_EQ(queue.left(f), SawSource::at(next + (f - resumed), kPeak, kPeriod)) << "frame " << f;
    EXPECT_EQ(saw.position(), kRate) << "the frames after the pause were not played from the ring";
}

// A new gain written again in place: one ramp from the gain of the frame where the rewrite begins, no
// step larger than a ramp's, on the same source frames; a second change before the first was heard ramps
// from wherever the first had got to.
TEST(MixerTest, AGainWrittenInPlaceFollowsOneRampFromWhereItBegins)
{
    constexpr float kLevel = 0.5f;
    Mixer mixer(kRate);
    FakeSource flat(kLevel, 0, -1);
    mixer.addSource(&flat);
    FakeQueue queue{mixer, {}};
    queue.write(kRate);
    struct Change {
        float gain;
        qint64 earliest;
    };
    for (const Change change : {Change{0.25f, 5000}, Change{0.75f, 5000 + Mixer::kGainRampFrames / 2}}) {
        SCOPED_TRACE(change.gain);
        const std::vector<float> before = queue.frames;
        mixer.setGain(change.gain);
        const qint64 from = queue.rewrite(change.earliest);
        ASSERT_GE(from, change.earliest);
        const float start = queue.left(from - 1) / kLevel;
        const float step = std::abs(change.gain - start) / Mixer::kGainRampFrames;
        int changing = 0;
        for (qint64 f = from; f < queue.written; ++f) {
            const float d = std::abs(queue.left(f) - queue.left(f - 1)) / kLevel;
            ASSERT_LE(d, step * 1.01f + 1e-6f) << "a step larger than the ramp's at frame " << f;
            if (d > 1e-6f)
                ++changing;
        }
        EXPECT_EQ(changing, Mixer::kGainRampFrames);
        EXPECT_FLOAT_EQ(queue.left(queue.written - 1), kLevel * change.gain);
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * from, queue.frames.begin()))
            << "a frame before the rewrite changed";
    }
}

// A cut written in place: the frames before the rewrite stay, what was queued fades out from its first
// frame on, and the sources' next frames fade in on the frame after the fade-out, none of them lost or
// taken twice; a rewrite that falls in the fade later writes the same frames again.
TEST(MixerTest, ACutFadesTheQueueOutWhereItBeginsAndTheSourcesInAfterIt)
{
    constexpr int kPeriod = 1 << 16; // each frame names its source frame
    constexpr float kOld = 0.5f;
    constexpr float kNew = 0.25f;
    constexpr float kLevels = Mixer::kFadeFrames + 1;
    Mixer mixer(kRate);
    SawSource old(kOld, kPeriod);
    mixer.addSource(&old);
    FakeQueue queue{mixer, {}};
    queue.write(kRate);
    const std::vector<float> before = queue.frames;
    // The owner silences what it cuts away and starts what follows, then the back end cuts.
    mixer.removeSource(&old);
    SawSource next(kNew, kPeriod);
    mixer.addSource(&next);
    const qint64 end = queue.written;
    const qint64 from = mixer.rewindTo(10000, end);
    ASSERT_EQ(from, 10112);
    mixer.cutAfterFade();
    queue.written = from;
    queue.write(end - from, 700);
    for (qint64 f = 0; f < from; ++f)
        ASSERT_EQ(queue.left(f), before[2 * f]) << "frame " << f << " was changed";
    for (int i = 0; i < Mixer::kFadeFrames; ++i)
        ASSERT_FLOAT_EQ(queue.left(from + i), SawSource::at(from + i, kOld, kPeriod) * float(Mixer::kFadeFrames - i) / kLevels)
            << "fade-out frame " << i;
    const qint64 in = from + Mixer::kFadeFrames;
    for (int i = 0; i < Mixer::kFadeFrames; ++i)
        ASSERT_FLOAT_EQ(queue.left(in + i), SawSource::at(i, kNew, kPeriod) * float(i + 1) / kLevels) << "fade-in frame " << i;
    for (qint64 f = in + Mixer::kFadeFrames; f < end; ++f)
        ASSERT_FLOAT_EQ(queue.left(f), SawSource::at(f - in, kNew, kPeriod)) << "frame " << f;
    EXPECT_EQ(old.position(), kRate) << "the cut-away source was asked for more";
    EXPECT_EQ(next.position(), end - in);

    // A pause asked while the fade sounds is written from inside it: the fade and the cut fall as before.
    const std::vector<float> cut = queue.frames;
    EXPECT_EQ(queue.rewrite(from + 1), from + Mixer::kRewriteBlockFrames);
    EXPECT_EQ(queue.frames, cut);
    EXPECT_EQ(next.position(), end - in) << "the frames after the cut were not played from the ring";
}

// A cut reports the ends it leaves unheard at once, and only those; what follows it is no more than the
// fade-out and what the sources have ready.
TEST(MixerTest, ACutReportsTheEndsItDropsAndWaitsForTheRest)
{
    Mixer mixer(kRate);
    FakeSource heardFirst(0.1f, 5, 9000, 1000);
    FakeSource cutAway(0.1f, 6, 20000);
    mixer.addSource(&heardFirst);
    mixer.addSource(&cutAway);
    FakeQueue queue{mixer, {}};
    queue.write(kRate);
    const qint64 from = mixer.rewindTo(10000, queue.written);
    ASSERT_GT(from, 9000);
    mixer.cutAfterFade();
    EXPECT_EQ(mixer.readyFrames(), Mixer::kFadeFrames + 1000);
    queue.written = from;
    queue.write(mixer.readyFrames());
    EXPECT_EQ(cutAway.ended, std::vector<quint64>{6});
    EXPECT_TRUE(heardFirst.ended.empty()) << "an end before the cut was reported before it was heard";
    mixer.publishHeard(8999);
    EXPECT_TRUE(heardFirst.ended.empty());
    mixer.publishHeard(9000);
    EXPECT_EQ(heardFirst.ended, std::vector<quint64>{5});
    EXPECT_EQ(cutAway.ended.size(), 1u);
}

// A rewrite needs a block the current time line mixed: none after a new time line or a flush, nor past
// what was written.
TEST(MixerTest, ARewriteFindsNoBlockOfAnotherTimeLine)
{
    Mixer mixer(kRate);
    FakeSource flat(0.1f, 0, -1);
    mixer.addSource(&flat);
    FakeQueue queue{mixer, {}};
    queue.write(10000);
    EXPECT_EQ(mixer.rewindTo(9999, 10000), -1) << "no block begins in what is left";
    EXPECT_EQ(mixer.rewindTo(9000, 10000), 9088);
    mixer.dropQueued(10000);
    EXPECT_EQ(mixer.rewindTo(5000, 10000), -1) << "a flushed queue was written again";
    queue.write(1000);
    mixer.resetTimeline();
    EXPECT_EQ(mixer.rewindTo(0, 11000), -1) << "blocks of the old time line were taken for the new one";
}

} // namespace
} // namespace tombolix
