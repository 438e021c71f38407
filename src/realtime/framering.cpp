/*
 * Passes stereo frames between two threads by two running counts, head_ and tail_: their
 * difference is the fill, and masking a count gives its slot. Each side loads its own count
 * relaxed and the other's with acquire, so that it sees the samples written, or the slots given
 * up, before the matching release store.
 */
#include "realtime/framering.h"

#include <algorithm>
#include <bit>

namespace tombolix {

FrameRing::FrameRing(int capacityFrames)
    : mask_(std::bit_ceil(static_cast<std::size_t>(std::max(capacityFrames, 2))) - 1)
{
    // Allocated here and not in the initializer list, where samples_, declared before mask_, would
    // be set first and read mask_ too early. For 1000 frames asked, mask_ is 1023 and 2048 floats
    // are made.
    samples_ = std::make_unique<float[]>((mask_ + 1) * 2);
}

int FrameRing::writable() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(producer_);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<int>(mask_ + 1 - (head - tail));
}

int FrameRing::write(const float *interleaved, int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(producer_);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const int n = std::min(frames, writable());
    for (int i = 0; i < n; ++i) {
        // With a mask_ of 1023 and head at 1022, three frames go to slots 1022, 1023 and 0.
        const std::size_t at = ((head + static_cast<std::size_t>(i)) & mask_) * 2;
        samples_[at] = interleaved[2 * i];
        samples_[at + 1] = interleaved[2 * i + 1];
    }
    head_.store(head + static_cast<std::size_t>(n), std::memory_order_release);
    return n;
}

int FrameRing::readable() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(consumer_);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    return static_cast<int>(head - tail);
}

int FrameRing::mixInto(float *out, int frames, float gain, float gainStep)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(consumer_);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const int n = std::min(frames, readable());
    for (int i = 0; i < n; ++i) {
        const std::size_t at = ((tail + static_cast<std::size_t>(i)) & mask_) * 2;
        const float g = gain + static_cast<float>(i) * gainStep;
        out[2 * i] += g * samples_[at];
        out[2 * i + 1] += g * samples_[at + 1];
    }
    // Stored only after the loop has read the samples: from here on the producer may overwrite
    // these slots.
    tail_.store(tail + static_cast<std::size_t>(n), std::memory_order_release);
    return n;
}

int FrameRing::discard(int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(consumer_);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const int n = std::min(frames, readable());
    tail_.store(tail + static_cast<std::size_t>(n), std::memory_order_release);
    return n;
}

} // namespace tombolix
