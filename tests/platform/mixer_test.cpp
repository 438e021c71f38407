// The mix on its own, pulled the way each back end pulls it, by a fake back end on the test's thread:
// sources are summed, an end is reported on the frame it falls on (at once, or when that frame is
// heard), and a removed source hears of nothing more.
#include "mixer.h"

#include <gtest/gtest.h>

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
    bool queued;
    int block = 512;
    qint64 written = 0;
    std::vector<float> last;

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

} // namespace
} // namespace tombolix
