#pragma once

namespace tombolix {

// Something the shared output mixes: one per player.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Audio thread only (the device callback or the null sink's thread, never both at once). ADDS
    // `frames` interleaved stereo float frames at the output rate into `out`. Must not allocate, do file
    // I/O, or wait for a lock that any other thread holds.
    virtual void render(float *out, int frames) = 0;
};

} // namespace tombolix
