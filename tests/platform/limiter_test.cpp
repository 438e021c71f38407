// The limiter at the end of the mix: never past full scale, untouched when quiet, recovering after.

#include "limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

using namespace tombolix;

namespace {

constexpr int kRate = 48000;

std::vector<float> sine(double hz, double amplitude, int frames)
{
    std::vector<float> stereo(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const float v = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
        stereo[size_t(2 * i)] = v;
        stereo[size_t(2 * i + 1)] = -v;
    }
    return stereo;
}

float peak(const std::vector<float> &s, size_t from = 0)
{
    float p = 0;
    for (size_t i = from; i < s.size(); ++i)
        p = std::max(p, std::fabs(s[i]));
    return p;
}

TEST(LimiterTest, QuietSoundPassesUntouched)
{
    Limiter limiter(kRate);
    const std::vector<float> in = sine(440.0, 0.9, kRate / 10);
    std::vector<float> out = in;
    limiter.process(out.data(), int(out.size() / 2));
    EXPECT_EQ(out, in);
    EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(LimiterTest, AMixThatWouldClipStaysBelowFullScaleWithItsShape)
{
    // Two players at full scale: the sum peaks at twice full scale.
    const struct {
        const char *name;
        double amplitude;
    } cases[] = {{"just over", 1.05}, {"two full-scale players", 2.0}, {"far over", 8.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Limiter limiter(kRate);
        const std::vector<float> in = sine(220.0, c.amplitude, kRate / 2);
        std::vector<float> mix = in;
        limiter.process(mix.data(), int(mix.size() / 2));
        EXPECT_LE(peak(mix), Limiter::kCeiling);
        // Turned down, not cut off: once the gain has settled, the output is the input scaled (give or
        // take the release's slight breathing between peaks), where clipping would flatten every peak
        // and miss by a third of full scale and more.
        const size_t half = mix.size() / 2;
        const float g = peak(mix, half) / peak(in, half);
        float worst = 0;
        for (size_t i = half; i < mix.size(); ++i)
            worst = std::max(worst, std::fabs(mix[i] - g * in[i]));
        EXPECT_LT(worst, 0.05f);
        EXPECT_GT(peak(mix, mix.size() / 2), 0.8f * Limiter::kCeiling) << "turned down too far";
    }
}

TEST(LimiterTest, RecoversAfterTheLoudPartAndIgnoresBrokenSamples)
{
    Limiter limiter(kRate, 0.1);
    std::vector<float> loud = sine(220.0, 2.0, kRate / 10);
    limiter.process(loud.data(), int(loud.size() / 2));
    EXPECT_LT(limiter.gain(), 0.6f);
    std::vector<float> quiet = sine(440.0, 0.1, kRate);
    limiter.process(quiet.data(), int(quiet.size() / 2));
    EXPECT_EQ(limiter.gain(), 1.0f) << "the gain should come all the way back to unity";

    // At unity the broken samples below meet the limiter's quick check for blocks that need nothing.

    std::vector<float> broken = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 0.5f, -0.5f};
    limiter.process(broken.data(), 2);
    EXPECT_EQ(broken[0], 0.0f);
    EXPECT_EQ(broken[1], 0.0f);
    EXPECT_TRUE(std::isfinite(limiter.gain()));
    EXPECT_NEAR(broken[2], 0.5f, 0.01f);
}

} // namespace
