#pragma once

#include "realtime/threadaffinity.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace tombolix {

// A bounded ring of interleaved stereo float frames for exactly one producer thread and one consumer
// thread, without locks. Capacity is fixed at construction, so neither side ever allocates.
//
// Threading: write() and writable() on the producer thread only; mixInto() and readable() on the
// consumer thread only. The indices are the only shared state: the producer publishes frames with a
// release store of head_, the consumer frees them with a release store of tail_.
class FrameRing {
public:
    // Rounds the capacity up to a power of two so that wrapping is a mask.
    explicit FrameRing(int capacityFrames);

    int capacity() const { return static_cast<int>(mask_ + 1); }

    // Producer: how many frames can be written now.
    int writable() const;
    // Producer: copies up to `frames` frames in; returns how many went in.
    int write(const float *interleaved, int frames);

    // Consumer: how many frames are waiting.
    int readable() const;
    // Producer: the same, as far as the producer can tell (the consumer may have taken more since).
    int readableByProducer() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(producer_);
        return capacity() - writable();
    }
    // Consumer: adds up to `frames` waiting frames into `out`, frame i times `gain + i * gainStep`, and
    // drops them from the ring; returns how many were taken.
    int mixInto(float *out, int frames, float gain, float gainStep = 0.0f);
    // Consumer: drops up to `frames` waiting frames unheard; returns how many were dropped.
    int discard(int frames);

    // Frames written and frames read since the ring was made, for marking positions in the stream: the
    // producer may read writeIndex(), the consumer readIndex(), each its own side.
    std::size_t writeIndex() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(producer_);
        return head_.load(std::memory_order_relaxed);
    }
    std::size_t readIndex() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(consumer_);
        return tail_.load(std::memory_order_relaxed);
    }

private:
    std::unique_ptr<float[]> samples_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> head_{0}; // frames written so far
    ExclusiveUse producer_; // each side one thread at a time: whichever produces (or consumes) now
    alignas(64) std::atomic<std::size_t> tail_{0}; // frames read so far
    ExclusiveUse consumer_;
};

} // namespace tombolix
