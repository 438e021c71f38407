#include "decoder/sampledstream.h"

#include "decoder/sampledfile.h"
#include "realtime/frames.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tombolix {

namespace {
constexpr int kDecodeFrames = SampledStream::kFirstBlockFrames;
} // namespace

SampledStream::SampledStream(std::unique_ptr<SampledFile> file, quint64 serial)
    : serial_(serial), file_(std::move(file)), ring_(kRingFrames)
{
    std::vector<float> block(static_cast<std::size_t>(kDecodeFrames) * 2);
    const int n = file_->read(block.data(), kDecodeFrames);
    ring_.write(block.data(), n);
    if (n == 0) {
        decoded_.store(true, std::memory_order_release);
        return;
    }
    decoder_.start("tbx-decoder", [this] { decode(); });
}

SampledStream::~SampledStream()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    decoder_.join();
}

void SampledStream::release(std::unique_ptr<SampledStream> stream)
{
    if (!stream)
        return;
    TOMBOLIX_ASSERT_THREAD(stream->ui_);
    // A decoder told to quit ends within a block's decoding: the usual wait is a few microseconds.
    if (stream->decoder_.quitWithin(std::chrono::milliseconds(kReleaseWaitMs)))
        return; // freed here, its decoder joined at once
    std::thread([stream = std::move(stream)]() mutable {
        stream->ui_.bind();
        stream->decoder_.adopt();
        stream.reset(); // joins the decoder once its read returns
    }).detach();
}

void SampledStream::fadeOut(int fadeFrames)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    fadeFrames_.store(std::clamp(fadeFrames, 0, kFadeFrames), std::memory_order_relaxed);
    fading_.store(true, std::memory_order_release);
    decoder_.quit();
}

void SampledStream::decode()
{
    std::vector<float> block(static_cast<std::size_t>(kDecodeFrames) * 2);
    int pending = 0; // frames in `block` not yet in the ring
    int offset = 0;
    for (;;) {
        if (decoder_.quitting())
            return;
        if (pending > 0 && ring_.writable() == 0 &&
            !decoder_.wait([this] { return ring_.writable() >= kRefillFrames; }))
            return;
        if (pending == 0) {
            pending = file_->read(block.data(), kDecodeFrames);
            offset = 0;
            if (pending == 0) {
                decoded_.store(true, std::memory_order_release);
                return;
            }
        }
        const int n = ring_.write(block.data() + 2 * offset, pending);
        offset += n;
        pending -= n;
    }
}

int SampledStream::mix(float *out, int frames, float gain)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    if (fading_.load(std::memory_order_acquire)) {
        if (!fadeBegun_) {
            fade_.begin(fadeFrames_.load(std::memory_order_relaxed));
            fadeBegun_ = true;
        }
        if (fade_.fading()) {
            const int n = std::min(frames, fade_.left());
            ring_.mixInto(out, n, fade_.level(gain), fade_.step(gain));
            fade_.advance(n);
        }
        return -1;
    }
    if (ended_)
        return -1;
    // Read the flag before the ring: once it is set every frame is already in the ring, so an empty ring
    // then means the song is over rather than that the decoder is late.
    const bool decoded = decoded_.load(std::memory_order_acquire);
    const int n = ring_.mixInto(out, frames, gain);
    if (!decoded && ring_.capacity() - ring_.readable() >= kRefillFrames)
        decoder_.wake(); // a futex wake, and only when the decoder sleeps
    if (n < frames && decoded && ring_.readable() == 0) {
        ended_ = true;
        return n;
    }
    return -1;
}

int SampledStream::framesBeforeEnd() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    if (ended_ || fading_.load(std::memory_order_acquire))
        return kUnboundedFrames;
    return ring_.readable();
}

int SampledStream::readyFrames() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
    // A stopped or finished song, or one whose every frame is in the ring, makes nothing up.
    if (ended_ || fading_.load(std::memory_order_acquire) || decoded_.load(std::memory_order_acquire))
        return kUnboundedFrames;
    return ring_.readable();
}

} // namespace tombolix
