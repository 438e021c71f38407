// The limiter at the end of the mix: never past full scale, untouched when quiet, recovering after.

#include "mixing/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// A 16-bit sink gets the mix rounded exactly as lrint rounds the clamped, scaled float: every 16-bit
// step, the quarters and ties between steps (ties to even), and values far past full scale.
TEST(SixteenBitTest, RoundsAsLrintWouldWithinTheRange)
{
    std::vector<float> in;
    for (int step = -32772; step <= 32772; ++step) {
        for (const float part : {0.0f, 0.25f, 0.5f, 0.75f})
            in.push_back((float(step) + part) / 32768.0f);
    }
    const float huge = std::numeric_limits<float>::max();
    for (const float edge : {-0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, -1.0f, 4.0f, -4.0f, huge, -huge,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        in.push_back(edge);
    std::vector<std::int16_t> out(in.size());
    toSixteenBit(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const long expected = std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f));
        ASSERT_EQ(out[i], expected) << "for " << in[i];
    }
}
