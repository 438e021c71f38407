#include "engine/randomsource.h"

#include <chrono>
#include <cmath>

namespace tombolix {

RandomSource::~RandomSource() = default;

namespace {

// splitmix64: a full-period 64-bit step with a strong output mix, so even consecutive clock readings
// give unrelated draws.
std::uint64_t splitmix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t clockNow()
{
    return static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

} // namespace

ClockRandom::ClockRandom() : state_(clockNow()) {}

double ClockRandom::draw()
{
    // Reseed from the clock by mixing it in rather than replacing the state: a reseed within the same
    // tick still moves on from the last draw.
    state_ ^= clockNow() * 0xD1B54A32D192ED03ULL;
    const std::uint64_t bits = splitmix(state_);
    return static_cast<double>(bits >> 11) * 0x1.0p-53; // 53 random bits: 0 <= r < 1
}

int roundHalfEven(double value)
{
    // Spelled out rather than left to the floating-point rounding mode, which a library may change.
    const double floor = std::floor(value);
    const double fraction = value - floor;
    auto result = static_cast<long long>(floor);
    if (fraction > 0.5 || (fraction == 0.5 && (result % 2) != 0))
        ++result;
    return static_cast<int>(result);
}

} // namespace tombolix
