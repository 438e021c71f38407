#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tombolix {

// The mix's float samples as 16-bit ones, for a sink that takes those: scaled by 32768, rounded to the
// nearest (ties to even, as lrint rounds) and held within the 16-bit range. No library call per sample:
// adding and taking away 1.5 * 2^23 rounds any float below 2^22 in magnitude to an integer. Samples
// must be numbers (the limiter sees to that).
inline void toSixteenBit(const float *in, std::int16_t *out, std::size_t count)
{
    constexpr float kRound = 12582912.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<std::int16_t>(static_cast<int>((scaled + kRound) - kRound));
    }
}

// Keeps the mix of both players within full scale without the hard edges of clipping: the gain drops at
// once to what the loudest sample of a frame allows, holds there for longer than the period of the
// lowest tone, then recovers smoothly, so a loud passage is turned down rather than cut off at every
// peak. Sound that never comes near full scale passes untouched.
//
// Threading: one thread (the output's real-time thread); no allocation.
class Limiter {
public:
    // The highest level the output ever reaches (about -0.2 dBFS).
    static constexpr float kCeiling = 0.98f;

    explicit Limiter(int sampleRate, double releaseSeconds = 0.1, double holdSeconds = 0.05);

    // Limits `frames` interleaved stereo frames in place.
    void process(float *stereo, int frames);
    // The gain now applied (1 when nothing is being limited).
    float gain() const { return gain_; }
    // Where the limiter is, to be taken up again later: a mix written again from an earlier frame
    // limits it as it was limited there.
    struct State {
        float gain = 1.0f;
        int holdLeft = 0;
    };
    State state() const { return {gain_, holdLeft_}; }
    void restore(State state)
    {
        gain_ = state.gain;
        holdLeft_ = state.holdLeft;
    }

private:
    float release_; // share of the distance back to unity recovered per frame
    int hold_;      // frames the gain stays down after a peak
    int holdLeft_ = 0;
    float gain_ = 1.0f;
};

} // namespace tombolix
