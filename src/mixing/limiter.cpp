#include "mixing/limiter.h"

#include <algorithm>
#include <cmath>

namespace tombolix {

Limiter::Limiter(int sampleRate, double releaseSeconds, double holdSeconds)
    : release_(static_cast<float>(1.0 - std::exp(-1.0 / (releaseSeconds * std::max(sampleRate, 1))))),
      hold_(static_cast<int>(holdSeconds * sampleRate))
{
}

void Limiter::process(float *stereo, int frames)
{
    // Most blocks need nothing: at unity, with nothing held, and every sample finite and within the
    // ceiling, the loop below would change neither the samples nor its state. One plain pass over the
    // block tells: a sample that is not a number fails the comparison as one past the ceiling does. An
    // OR of comparisons carries no chain from one sample to the next, so the compiler can take several
    // at once (a running maximum or sum of floats it must keep in order).
    if (gain_ == 1.0f && holdLeft_ == 0) {
        bool outside = false;
        for (int i = 0; i < 2 * frames; ++i)
            outside |= !(std::fabs(stereo[i]) <= kCeiling);
        if (!outside)
            return;
    }
    for (int i = 0; i < frames; ++i) {
        float &left = stereo[2 * i];
        float &right = stereo[2 * i + 1];
        // A sample that is not a number would poison the gain for good: it becomes silence instead.
        if (!std::isfinite(left))
            left = 0.0f;
        if (!std::isfinite(right))
            right = 0.0f;
        if (holdLeft_ > 0)
            --holdLeft_;
        else if (gain_ < 1.0f) {
            // In float the steps stall a hair below unity (about -0.001 dB): there it ends at unity.
            const float next = gain_ + (1.0f - gain_) * release_;
            gain_ = next == gain_ ? 1.0f : next;
        }
        const float peak = std::max(std::fabs(left), std::fabs(right));
        if (peak * gain_ > kCeiling) {
            gain_ = kCeiling / peak;
            holdLeft_ = hold_;
        }
        // Rounding must not carry a sample past the ceiling.
        left = std::clamp(left * gain_, -kCeiling, kCeiling);
        right = std::clamp(right * gain_, -kCeiling, kCeiling);
    }
}

} // namespace tombolix
