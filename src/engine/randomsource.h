#pragma once

#include <cstdint>

namespace tombolix {

// The random draw of the play orders and the Either pick: reseeded from the clock before every draw.
class RandomSource {
public:
    virtual ~RandomSource();
    // A uniform number r with 0 <= r < 1.
    virtual double draw() = 0;
};

// A 64-bit generator whose every draw first mixes the high-resolution clock into its state. The state
// carries over between draws, so two draws within one clock tick still differ.
class ClockRandom final : public RandomSource {
public:
    ClockRandom();
    double draw() override;

private:
    std::uint64_t state_;
};

// Rounds a random product to the nearest integer, a value exactly halfway going to the even neighbour.
int roundHalfEven(double value);

} // namespace tombolix
