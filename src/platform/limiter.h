#pragma once

namespace tombolix {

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
