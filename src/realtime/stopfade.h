#pragma once

#include <algorithm>

namespace tombolix {

// The ramp a stopped song falls silent on, wherever it is stopped (a sampled stream's ring, a MIDI
// stream's ring, the synthesizer's own output): straight down from full level to silence. 256 frames
// (about 5 ms) feels immediate and does not click.
//
// Threading: none of its own; each user keeps it on the one thread that mixes what it fades.
class StopFade {
public:
    static constexpr int kFrames = 256;

    // A fade over `frames` frames (at most kFrames) starts with the next frame; 0: silent at once.
    void begin(int frames = kFrames)
    {
        length_ = std::clamp(frames, 0, kFrames);
        left_ = length_;
    }
    // Nothing more to fade: what the fade was for has run out.
    void end() { left_ = 0; }
    bool fading() const { return left_ > 0; }
    int left() const { return left_; }
    // The gain of the fade's next frame, times `gain`, and what each frame after it adds to that.
    float level(float gain) const { return length_ > 0 ? gain * static_cast<float>(left_) / static_cast<float>(length_) : 0.0f; }
    float step(float gain) const { return length_ > 0 ? -gain / static_cast<float>(length_) : 0.0f; }
    // `frames` frames of the fade have been used.
    void advance(int frames) { left_ = std::max(0, left_ - frames); }
    // Adds up to `frames` interleaved stereo frames of `in`, along the fade, into `out`, and uses them
    // up; returns how many (fewer than `frames` when the fade ends first).
    int mixInto(float *out, const float *in, int frames)
    {
        const int n = std::min(frames, left_);
        for (int i = 0; i < n; ++i) {
            const float g = static_cast<float>(left_ - i) / static_cast<float>(length_);
            out[2 * i] += g * in[2 * i];
            out[2 * i + 1] += g * in[2 * i + 1];
        }
        left_ -= n;
        return n;
    }

private:
    int length_ = kFrames;
    int left_ = 0;
};

} // namespace tombolix
