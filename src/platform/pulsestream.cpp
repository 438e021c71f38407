#include "pulsestream.h"

#include "audiooutput.h"

#include <QDebug>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tombolix {

namespace {
constexpr std::int64_t kFrameBytes = 2 * sizeof(float);
// How long the UI thread waits for a server to answer: a live one answers in milliseconds; a hung one
// must not freeze the window.
constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);
// The server starts (and, after running dry, restarts) playing once this much is queued.
constexpr int kPrebufMs = 20;
// A write cut short because a source was not ready is tried again after this long: a decoder or
// synthesizer refills its ring in far less, and the queue holds a second.
constexpr pa_usec_t kRetryUsec = 20 * PA_USEC_PER_MSEC;
// Not worth a wake-up by itself: less than this missing from the queue.
constexpr std::int64_t kWorthWritingFrames = 2048;
// One write is mixed in chunks of at most this many frames.
constexpr std::int64_t kMaxWriteFrames = 16384;

pa_proplist *streamProperties()
{
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tombolix");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "tombolix");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "tombolix");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    return properties;
}
} // namespace

PulseStream::PulseStream(AudioOutput *output, int rate) : output_(output), rate_(rate) {}

PulseStream::~PulseStream()
{
    if (loop_) {
        pa_threaded_mainloop_lock(loop_);
        if (timer_)
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            // Disconnecting drops what is queued at once: an exit or idle close is heard as silence.
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseStream::waitFor(bool (*done)(PulseStream &))
{
    // The state callbacks only signal; the UI thread polls so that it can give up on a hung server.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
        pa_threaded_mainloop_lock(loop_);
        const bool finished = done(*this) || failed();
        pa_threaded_mainloop_unlock(loop_);
        if (finished)
            return !failed();
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool PulseStream::connectContext()
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return false;
    pa_proplist *properties = streamProperties();
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tombolix", properties);
    pa_proplist_free(properties);
    if (!context_)
        return false;
    pa_context_set_state_callback(context_, &PulseStream::onContextState, this);
    // Never start a server of our own: with none running, the output falls back to a device.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    if (pa_threaded_mainloop_start(loop_) < 0)
        return false;
    return waitFor([](PulseStream &self) { return pa_context_get_state(self.context_) == PA_CONTEXT_READY; });
}

int PulseStream::probeRate()
{
    PulseStream probe(nullptr, 0);
    if (!probe.connectContext())
        return 0;
    struct Answer {
        PulseStream *self;
        std::atomic<int> rate{-1};
    } answer{&probe};
    pa_threaded_mainloop_lock(probe.loop_);
    pa_operation *operation = pa_context_get_server_info(
        probe.context_,
        [](pa_context *, const pa_server_info *info, void *data) {
            auto *answer = static_cast<Answer *>(data);
            answer->rate.store(info ? static_cast<int>(info->sample_spec.rate) : 0);
        },
        &answer);
    pa_threaded_mainloop_unlock(probe.loop_);
    if (!operation)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (answer.rate.load() < 0 && !probe.failed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pa_threaded_mainloop_lock(probe.loop_);
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(probe.loop_);
    // A server that answers without saying its rate still plays ours.
    const int rate = answer.rate.load();
    return rate >= 8000 && rate <= 192000 ? rate : 48000;
}

std::unique_ptr<PulseStream> PulseStream::open(AudioOutput &output, int rate)
{
    std::unique_ptr<PulseStream> stream(new PulseStream(&output, rate));
    if (!stream->connectContext() || !stream->connectStream())
        return nullptr;
    return stream;
}

bool PulseStream::connectStream()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate_), 2};
    const auto bytesFor = [&](int ms) { return static_cast<uint32_t>(std::int64_t(rate_) * ms / 1000 * kFrameBytes); };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesFor(AudioOutput::kServerQueueMs);
    attr.prebuf = bytesFor(kPrebufMs);
    attr.minreq = bytesFor(AudioOutput::kServerQueueMs / 4);
    attr.fragsize = static_cast<uint32_t>(-1);

    pa_threaded_mainloop_lock(loop_);
    pa_proplist *properties = streamProperties();
    stream_ = pa_stream_new_with_proplist(context_, "Music", &spec, nullptr, properties);
    pa_proplist_free(properties);
    bool connected = false;
    if (stream_) {
        pa_stream_set_state_callback(stream_, &PulseStream::onStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
        pa_stream_set_underflow_callback(stream_, &PulseStream::onUnderflow, this);
        // The whole latency (queue and sink) is the target, so what is queued is never more than the
        // history the output keeps for rewriting it; timing is interpolated so that what is heard is
        // known without asking the server.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        // A null device: the server's default sink, or PULSE_SINK.
        connected = pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) == 0;
    }
    pa_threaded_mainloop_unlock(loop_);
    return connected &&
           waitFor([](PulseStream &self) { return pa_stream_get_state(self.stream_) == PA_STREAM_READY; });
}

void PulseStream::onContextState(pa_context *context, void *self)
{
    auto *stream = static_cast<PulseStream *>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        stream->failed_.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(stream->loop_, 0);
}

void PulseStream::onStreamState(pa_stream *s, void *self)
{
    auto *stream = static_cast<PulseStream *>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        stream->failed_.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(stream->loop_, 0);
}

void PulseStream::onWrite(pa_stream *, std::size_t, void *self)
{
    static_cast<PulseStream *>(self)->fill();
}

void PulseStream::onUnderflow(pa_stream *, void *self)
{
    static_cast<PulseStream *>(self)->underruns_.fetch_add(1, std::memory_order_relaxed);
}

void PulseStream::onTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    static_cast<PulseStream *>(self)->fill();
}

std::int64_t PulseStream::heardFrame() const
{
    pa_usec_t usec = 0;
    if (pa_stream_get_time(stream_, &usec) < 0)
        return 0; // no timing yet: the stream has only just begun
    return static_cast<std::int64_t>(usec * static_cast<pa_usec_t>(rate_) / PA_USEC_PER_SEC);
}

bool PulseStream::write(std::int64_t frames, std::int64_t offsetFrames, bool absolute)
{
    pa_seek_mode_t seek = absolute ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE;
    std::int64_t offset = absolute ? offsetFrames * kFrameBytes : 0;
    while (frames > 0) {
        std::size_t bytes = static_cast<std::size_t>(std::min(frames, kMaxWriteFrames) * kFrameBytes);
        void *data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
            return false;
        const std::int64_t chunk = static_cast<std::int64_t>(bytes) / kFrameBytes;
        if (chunk <= 0) {
            pa_stream_cancel_write(stream_);
            return false;
        }
        output_->renderAt(static_cast<float *>(data), static_cast<int>(chunk), written_, true);
        if (pa_stream_write(stream_, data, static_cast<std::size_t>(chunk * kFrameBytes), nullptr, offset, seek) < 0)
            return false;
        written_ += chunk;
        frames -= chunk;
        seek = PA_SEEK_RELATIVE;
        offset = 0;
    }
    return true;
}

void PulseStream::fill()
{
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    output_->publishHeard(heardFrame());
    const std::size_t writable = pa_stream_writable_size(stream_);
    bool starved = false;
    if (writable != static_cast<std::size_t>(-1)) {
        const std::int64_t wanted = static_cast<std::int64_t>(writable) / kFrameBytes;
        const std::int64_t n = std::min<std::int64_t>(wanted, output_->readyFrames());
        starved = wanted - n >= kWorthWritingFrames;
        if (n > 0)
            write(n, 0, false);
    }
    schedule(starved);
}

void PulseStream::schedule(bool starved)
{
    pa_usec_t wait = starved ? kRetryUsec : 0;
    if (const std::int64_t end = output_->firstPendingEnd(); end >= 0) {
        const std::int64_t ahead = std::max<std::int64_t>(end - heardFrame(), 0);
        // A little late rather than early: the timer is coarse and the heard time interpolated.
        const pa_usec_t due = static_cast<pa_usec_t>(ahead) * PA_USEC_PER_SEC / static_cast<pa_usec_t>(rate_) +
                              PA_USEC_PER_MSEC;
        wait = wait == 0 ? due : std::min(wait, due);
    }
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop_);
    if (wait == 0) {
        if (timer_)
            api->time_restart(timer_, nullptr);
        return;
    }
    const pa_usec_t when = pa_rtclock_now() + wait;
    if (timer_)
        pa_context_rttime_restart(context_, timer_, when);
    else
        timer_ = pa_context_rttime_new(context_, when, &PulseStream::onTimer, this);
}

void PulseStream::discontinue(std::uint32_t slots)
{
    pa_threaded_mainloop_lock(loop_);
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        const std::int64_t margin = std::int64_t(rate_) * AudioOutput::kRewriteMarginMs / 1000;
        std::int64_t from = heardFrame() + margin;
        // Never further back than the history reaches.
        from = std::max<std::int64_t>(from, written_ - output_->historyFrames() + margin);
        const std::int64_t queued = written_;
        if (from < queued) {
            output_->prepareRewrite(from, queued, slots);
            written_ = from;
            // The stretch is written again as far as the sources are ready (the rest follows as they
            // fill), but always some, so that the server moves its write position back here.
            const std::int64_t ready = output_->readyFrames();
            const std::int64_t n = std::min(queued - from, std::max<std::int64_t>(ready, AudioOutput::kFadeFrames));
            if (!write(n, from, true))
                failed_.store(true, std::memory_order_release);
        } else {
            output_->prepareRewrite(queued, queued, slots);
        }
        schedule(true);
    }
    pa_threaded_mainloop_unlock(loop_);
}

} // namespace tombolix
