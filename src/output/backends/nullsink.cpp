#include "output/backends/nullsink.h"

#include "mixing/mixer.h"

#include <chrono>

namespace tombolix {

NullSink::NullSink(Mixer &mixer, int sampleRate, int periodFrames)
    : mixer_(mixer), rate_(sampleRate), period_(periodFrames), buffer_(static_cast<std::size_t>(periodFrames) * 2)
{
}

void NullSink::start()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!thread_.started())
        thread_.start("tbx-nullsink", [this] { run(); });
}

NullSink::~NullSink()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    thread_.join();
}

void NullSink::run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(period_) / rate_));
    auto due = Clock::now();
    for (;;) {
        thread_.wait([] { return false; }, due); // the period's time, or a quit
        if (thread_.quitting())
            return;
        mixer_.mix(buffer_.data(), period_);
        due += period;
        // After a long stall (a suspended machine) carry on from now rather than racing to catch up.
        const auto now = Clock::now();
        if (now - due > 8 * period)
            due = now;
    }
}

} // namespace tombolix
