#include "output/backends/pulsestream.h"

#include "mixing/limiter.h"
#include "mixing/mixer.h"

#include <QDebug>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <chrono>
#include <thread>

namespace tombolix {

namespace {
// The server starts (and, after running dry, restarts) playing once this much is queued.
constexpr int kPrebufMs = 20;
// A write cut short because a source was not ready is tried again after this long: a decoder or
// synthesizer refills its ring in far less, and the queue holds a second.
constexpr pa_usec_t kRetryUsec = 20 * PA_USEC_PER_MSEC;
// From a song's end being mixed until this long after it is heard, no more than this is queued past
// it (or past what is heard): what the next song waits behind when it cannot be flushed.
constexpr int kEndGraceMs = 600;
constexpr int kLeadAroundEndsMs = 150;
// One write is mixed in chunks of at most this many frames (about 43 ms at 48 kHz): a song end found in
// one stops the write soon after it.
constexpr std::int64_t kMaxMixFrames = 2048;
// A message to the server carries at most this much (libpulse's pool hands out 64 KiB blocks).
constexpr std::int64_t kMaxBlockBytes = 65536;
// A queue shorter than this after a write is topped up on the stream's own timer; a longer one waits
// for the server to ask (every kServerQueueMs / 4 played on PulseAudio, every half queue on PipeWire).
constexpr int kLowQueueMs = kServerQueueMs / 4;
// The block PipeWire's graph is asked to run at 48 kHz when nothing else holds it (scaled to the
// stream's rate). pipewire-pulse sets a stream's node latency from its buffer sizes, not from the
// node.latency it is given: with PA_STREAM_ADJUST_LATENCY it is (tlength - 2 minreq) / 2, clamped to the
// graph's largest block (measured on 0.3.65: a 1 s queue with a 250 ms request gives 12,000 frames,
// clamped to 2048). A change is heard one to two blocks and a round trip after the command: a pause was
// heard after 20-25 ms at 256-frame blocks, 24-37 ms at 512, 36-46 ms at 1024 and 66-72 ms at 2048, so
// within 30 ms needs 256. The queue stays a second long, and the server asks for more only every half
// second; the graph's own cycles are what the small block costs (bench/serverrate_bench.cpp).
constexpr int kPipeWireBlockFrames = 256;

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

PulseStream::PulseStream(Mixer *mixer, Sink sink, Wake wake)
    : mixer_(mixer), wake_(std::move(wake)), rate_(sink.rate), s16_(sixteenBitWanted(sink))
{
    if (s16_)
        scratch_.resize(static_cast<std::size_t>(kMaxBlockBytes / frameBytes()) * 2);
}

bool PulseStream::sixteenBitWanted(Sink sink)
{
    // Measured (bench/serverrate_bench.cpp): into a 16-bit sink a 16-bit stream costs the server less
    // than a float one (nothing to convert, half the bytes and messages) and the player hardly more
    // (one conversion pass). Into any other sink, float keeps what a 16-bit stream would throw away.
    // TOMBOLIX_SERVER_FORMAT (s16 or float32) overrides the choice, to measure both.
    const QByteArray format = qgetenv("TOMBOLIX_SERVER_FORMAT");
    if (format == "s16" || format == "float32")
        return format == "s16";
    return sink.sixteenBit;
}

// The stream's main-loop thread, libpulse's own, which runs every callback: the members that run there
// check it (a look at the loop's own thread, no lock and no allocation on that thread). Before the loop
// starts, the owner's thread runs the first of them (the connection's first state, as it connects).
#define TOMBOLIX_ASSERT_LOOP_THREAD(stream) \
    TOMBOLIX_CHECK((stream)->onLoopThread(), "called off the stream's main-loop thread")

bool PulseStream::onLoopThread() const
{
#if TOMBOLIX_THREAD_CHECKS
    // libpulse's own pa_threaded_mainloop_in_thread() cannot serve: the loop's thread may run its first
    // callbacks before pa_threaded_mainloop_start() has recorded which thread it is. Once the loop runs,
    // libpulse calls back on no other thread than it, so any thread but the owner's is the loop's.
    return loopStarted_ ? !owner_.here() : owner_.here();
#else
    return true; // never asked: the checks are not built
#endif
}

PulseStream::Sink PulseStream::sink() const
{
    return {sinkRate_.load(std::memory_order_relaxed), sinkSixteenBit_.load(std::memory_order_relaxed)};
}

PulseStream::~PulseStream()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (loop_) {
        pa_threaded_mainloop_lock(loop_);
        if (timer_)
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        if (pingTimer_)
            pa_threaded_mainloop_get_api(loop_)->time_free(pingTimer_);
        if (learnTimer_)
            pa_threaded_mainloop_get_api(loop_)->time_free(learnTimer_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            // Disconnecting drops what is queued at once: an exit or idle close is heard as silence. It
            // only closes the socket, so a server that does not answer holds nothing up.
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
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
    // Never start a server of our own: with none running, the output falls back to a device. The
    // connection itself is made without blocking; what follows happens on the main loop's thread.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failed_.store(true, std::memory_order_release);
        return true; // failed() says so; the owner treats it as a server that went away
    }
#if TOMBOLIX_THREAD_CHECKS
    loopStarted_ = true; // the owner's thread no longer stands in for the loop's
#endif
    return pa_threaded_mainloop_start(loop_) == 0;
}

std::unique_ptr<PulseStream> PulseStream::probe()
{
    std::unique_ptr<PulseStream> probe(new PulseStream(nullptr, {}, {}));
    if (!probe->connectContext())
        return nullptr;
    return probe;
}

bool PulseStream::askSinkRate()
{
    pa_operation *operation = pa_context_get_server_info(context_, &PulseStream::onServerInfo, this);
    if (operation)
        pa_operation_unref(operation);
    return operation != nullptr;
}

void PulseStream::onServerInfo(pa_context *context, const pa_server_info *info, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    auto *stream = static_cast<PulseStream *>(self);
    stream->heardFromServer();
    // PipeWire's pulse server names itself "PulseAudio (on PipeWire x.y.z)".
    if (info)
        stream->takesBlocks_ = info->server_name && std::strstr(info->server_name, "PipeWire");
    if (stream->mixer_ && !stream->stream_)
        stream->connectStream();
    if (!info) {
        stream->sinkAnswers_.fetch_add(1, std::memory_order_release);
        return;
    }
    // The sink the stream plays on; before there is one, the sink it will go to: the one PULSE_SINK
    // names (libpulse's own choice for a stream that names none), else the server's default.
    const char *sink = nullptr;
    if (stream->stream_ && pa_stream_get_state(stream->stream_) == PA_STREAM_READY)
        sink = pa_stream_get_device_name(stream->stream_);
    if (!sink || !*sink)
        sink = std::getenv("PULSE_SINK");
    if (!sink || !*sink)
        sink = info->default_sink_name;
    if (sink && *sink) {
        if (pa_operation *operation =
                pa_context_get_sink_info_by_name(context, sink, &PulseStream::onSinkInfo, self)) {
            pa_operation_unref(operation);
            return;
        }
    }
    // No sink to ask about (a server with none yet): the server's default pa_sample_spec is the best guess.
    stream->sinkRate_.store(static_cast<int>(info->sample_spec.rate), std::memory_order_relaxed);
    stream->sinkAnswers_.fetch_add(1, std::memory_order_release);
}

void PulseStream::onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    auto *stream = static_cast<PulseStream *>(self);
    stream->heardFromServer();
    if (eol == 0 && info) {
        stream->sinkSixteenBit_.store(info->sample_spec.format == PA_SAMPLE_S16LE ||
                                          info->sample_spec.format == PA_SAMPLE_S16BE,
                                      std::memory_order_relaxed);
        stream->sinkRate_.store(static_cast<int>(info->sample_spec.rate), std::memory_order_relaxed);
        return; // the list's end follows
    }
    stream->sinkAnswers_.fetch_add(1, std::memory_order_release);
}

void PulseStream::onMoved(pa_stream *, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    static_cast<PulseStream *>(self)->askSinkRate();
}

std::unique_ptr<PulseStream> PulseStream::begin(Mixer &mixer, Sink sink, Wake wake)
{
    std::unique_ptr<PulseStream> stream(new PulseStream(&mixer, sink, std::move(wake)));
    if (!stream->connectContext())
        return nullptr;
    return stream;
}

// Main-loop thread, once the context is ready.
void PulseStream::connectStream()
{
    TOMBOLIX_ASSERT_LOOP_THREAD(this);
    const pa_sample_spec format{s16_ ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate_), 2};
    const auto bytesFor = [&](int ms) { return static_cast<uint32_t>(std::int64_t(rate_) * ms / 1000 * frameBytes()); };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesFor(kServerQueueMs);
    attr.prebuf = bytesFor(kPrebufMs);
    attr.minreq = bytesFor(kServerQueueMs / 4);
    if (takesBlocks_) {
        const auto block = static_cast<uint32_t>(std::int64_t(rate_) * kPipeWireBlockFrames / 48000 * frameBytes());
        attr.minreq = attr.tlength > 2 * block ? (attr.tlength - 2 * block) / 2 : attr.tlength / 4;
        attr.minreq -= attr.minreq % static_cast<uint32_t>(frameBytes());
    }
    attr.fragsize = static_cast<uint32_t>(-1);

    pa_proplist *properties = streamProperties();
    stream_ = pa_stream_new_with_proplist(context_, "Music", &format, nullptr, properties);
    pa_proplist_free(properties);
    if (!stream_) {
        fail();
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::onStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::onUnderflow, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::onMoved, this);
    pa_stream_set_latency_update_callback(
        stream_, [](pa_stream *, void *self) { static_cast<PulseStream *>(self)->heardFromServer(); }, this);
    // The whole latency (queue and sink) is the target, so a song's end is heard at most a second
    // after it is written; timing is interpolated so that what is heard is known without asking the
    // server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    // A null device: the server's default sink, or PULSE_SINK.
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) != 0)
        fail();
}

// Main-loop thread, once the stream is ready.
void PulseStream::becameReady()
{
    TOMBOLIX_ASSERT_LOOP_THREAD(this);
    // A new default sink (the server moves the stream there, as PipeWire does) or a sink's new rate:
    // the answers come to the main-loop thread, and the owner reads sink() when a song begins.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context *, pa_subscription_event_type_t event, uint32_t, void *self) {
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            static_cast<PulseStream *>(self)->heardFromServer();
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_REMOVE))
                static_cast<PulseStream *>(self)->askSinkRate();
        },
        this);
    if (pa_operation *operation = pa_context_subscribe(
            context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr))
        pa_operation_unref(operation);
    askSinkRate();
    pingTimer_ = pa_context_rttime_new(context_, pa_rtclock_now() + kPingMs * PA_USEC_PER_MSEC,
                                       &PulseStream::onPingTimer, this);
    ready_.store(true, std::memory_order_release);
    if (wake_)
        wake_();
}

void PulseStream::fail()
{
    if (failed_.exchange(true, std::memory_order_acq_rel))
        return;
    if (wake_)
        wake_();
}

void PulseStream::heardFromServer()
{
    lastAnswerNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // The question is only for a quiet server: a playing stream hears from it more often than this.
    if (pingTimer_)
        pa_context_rttime_restart(context_, pingTimer_, pa_rtclock_now() + kPingMs * PA_USEC_PER_MSEC);
}

bool PulseStream::spoken() const
{
    return lastAnswerNs_.load(std::memory_order_relaxed) != 0;
}

qint64 PulseStream::silentMs() const
{
    const std::chrono::steady_clock::duration last(lastAnswerNs_.load(std::memory_order_relaxed));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch() -
                                                                 last)
        .count();
}

// Main-loop thread: a server that has been quiet for a while is asked the time, so that a live one is
// heard from even while nothing is written (the sources have nothing ready, the queue is full).
void PulseStream::onPingTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    static_cast<PulseStream *>(self)->ping();
}

void PulseStream::ping()
{
    TOMBOLIX_ASSERT_LOOP_THREAD(this);
    if (!pingAsked_ && silentMs() >= kPingMs) {
        if (pa_operation *operation = pa_stream_update_timing_info(
                stream_,
                [](pa_stream *, int, void *self) {
                    auto *stream = static_cast<PulseStream *>(self);
                    stream->pingAsked_ = false;
                    stream->heardFromServer();
                },
                this)) {
            pingAsked_ = true;
            pa_operation_unref(operation);
        }
    }
    // The owner looks at a playing stream only when woken: once the silence is long enough to count as
    // a server that stopped answering, every look from here on wakes it.
    const qint64 silent = silentMs();
    if (silent >= kSilentMs && wake_)
        wake_();
    const qint64 next = silent < kSilentMs ? std::min<qint64>(kPingMs, kSilentMs - silent) : kPingMs;
    pa_context_rttime_restart(context_, pingTimer_, pa_rtclock_now() + pa_usec_t(next) * PA_USEC_PER_MSEC);
}

void PulseStream::start()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    pa_threaded_mainloop_lock(loop_);
    if (live_) {
        pa_threaded_mainloop_unlock(loop_);
        return;
    }
    live_ = true;
    heardFromServer(); // the silence is counted from now
    // The first write, on the stream's thread, at once (a stream still connecting writes when the
    // server first asks).
    if (!stream_ || !ready())
        ;
    else if (timer_)
        pa_context_rttime_restart(context_, timer_, pa_rtclock_now());
    else
        timer_ = pa_context_rttime_new(context_, pa_rtclock_now(), &PulseStream::onTimer, this);
    pa_threaded_mainloop_unlock(loop_);
}

void PulseStream::onContextState(pa_context *context, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    auto *stream = static_cast<PulseStream *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_SETTING_NAME: // the server answered the authorisation: it is there
        stream->heardFromServer();
        break;
    case PA_CONTEXT_READY:
        stream->heardFromServer();
        // A probe asks about the sink; a stream asks which server it is (PipeWire's is asked for buffer
        // sizes of its own), connects with the answer, and asks about the sink again once it is ready.
        if (!stream->askSinkRate() && stream->mixer_)
            stream->connectStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        stream->fail();
        break;
    default:
        break;
    }
}

void PulseStream::onStreamState(pa_stream *s, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    auto *stream = static_cast<PulseStream *>(self);
    stream->heardFromServer();
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        if (!stream->ready())
            stream->becameReady();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        stream->fail();
        break;
    default:
        break;
    }
}

void PulseStream::onWrite(pa_stream *, std::size_t, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    static_cast<PulseStream *>(self)->heardFromServer();
    static_cast<PulseStream *>(self)->fill();
}

void PulseStream::onUnderflow(pa_stream *, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    static_cast<PulseStream *>(self)->heardFromServer();
    static_cast<PulseStream *>(self)->underruns_.fetch_add(1, std::memory_order_relaxed);
}

void PulseStream::onTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    static_cast<PulseStream *>(self)->fill();
}

std::int64_t PulseStream::leadAroundEnds() const
{
    return std::int64_t(rate_) * kLeadAroundEndsMs / 1000;
}

std::int64_t PulseStream::inGraph() const
{
    if (!takesBlocks_)
        return 0;
    return block_ > 0 ? block_ : std::int64_t(rate_) * kAssumedBlockFrames / 48000;
}

void PulseStream::learnBlock()
{
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    if (!takesBlocks_ || !timing || timing->read_index_corrupt)
        return;
    // The graph takes one block a cycle, so the read index moves by whole blocks, seen here over any
    // number of cycles: the greatest common divisor of its recent steps is the block (or, for a while,
    // a multiple of it, which only errs on the safe side). Recent ones only: the block grows again when
    // a client that asked for short ones leaves. A stream the graph resamples is taken in blocks that
    // differ by a frame: then the shortest recent step stands for the block.
    const std::int64_t read = timing->read_index / frameBytes();
    if (lastRead_ >= 0 && read > lastRead_) {
        steps_[stepsSeen_++ % steps_.size()] = read - lastRead_;
        const auto seen = steps_.begin() + std::min<std::size_t>(stepsSeen_, steps_.size());
        std::int64_t divisor = 0;
        for (auto step = steps_.begin(); step != seen; ++step)
            divisor = std::gcd(divisor, *step);
        const std::int64_t fewest = std::int64_t(rate_) * kFewestBlockFrames / 48000;
        block_ = divisor >= fewest ? divisor : *std::min_element(steps_.begin(), seen);
    }
    lastRead_ = read;
}

void PulseStream::beginLearning()
{
    if (!takesBlocks_ || learnLeft_ > 0)
        return;
    learnLeft_ = kLearnAnswers;
    if (learnTimer_)
        pa_context_rttime_restart(context_, learnTimer_, pa_rtclock_now());
    else
        learnTimer_ = pa_context_rttime_new(context_, pa_rtclock_now(), &PulseStream::onLearnTimer, this);
}

void PulseStream::onLearnTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    TOMBOLIX_ASSERT_LOOP_THREAD(static_cast<PulseStream *>(self));
    // The timing the stream keeps up by itself comes seldom, many blocks apart: a short run of
    // questions a little apart sees the read index move by one block at a time.
    auto *stream = static_cast<PulseStream *>(self);
    if (stream->learnLeft_ <= 0 || !stream->stream_ || pa_stream_get_state(stream->stream_) != PA_STREAM_READY) {
        stream->learnLeft_ = 0;
        pa_context_rttime_restart(stream->context_, stream->learnTimer_, PA_USEC_INVALID);
        return;
    }
    --stream->learnLeft_;
    if (pa_operation *operation = pa_stream_update_timing_info(
            stream->stream_,
            [](pa_stream *, int success, void *self) {
                if (success)
                    static_cast<PulseStream *>(self)->learnBlock();
            },
            stream))
        pa_operation_unref(operation);
    pa_context_rttime_restart(stream->context_, stream->learnTimer_,
                              pa_rtclock_now() + kLearnIntervalUsec);
}

std::int64_t PulseStream::taken() const
{
    // What the server's read index has passed, on the output's time line.
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return 0;
    return written_ - (timing->write_index - timing->read_index) / frameBytes();
}

std::int64_t PulseStream::heardFrame() const
{
    // What is written minus what the server says is still ahead of the speakers (queue and sink):
    // relative to the frames written, so a flush needs no book-keeping of the server's positions.
    pa_usec_t usec = 0;
    int negative = 0;
    if (!timingAfterFlush_) {
        // The server's figures from before the flush count what it dropped; until it has answered a
        // question asked after the flush (a round trip), nothing more is taken as heard: an end is
        // reported a little late rather than early.
        return heardAtFlush_;
    }
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0)
        return heardBefore_; // no timing yet
    if (negative)
        usec = 0;
    // A stream that ran dry has handed the sink all it was given, yet the server goes on counting the
    // sink's whole latency ahead of it (PulseAudio's figure stands still while the stream does not
    // play): from the moment it is seen dry, that latency plays out in real time, and then every frame
    // written has been heard. Otherwise the last end written would never be. A stream that stopped with
    // less than its prebuffer left counts as dry too: the server plays those few frames only once more
    // follow, and more follow only once the end before them is heard (the queue is kept short around
    // an end), so each would wait for the other for ever. On PipeWire the same holds up to a whole
    // block: pipewire-pulse gives the graph nothing from a stream that holds less than the block it asks
    // for (seen at 2048-frame blocks: streams standing with 1,536 to 1,998 frames, not playing, until
    // more was written; a song's end among them was reported only by the player's rescue).
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    const std::int64_t stranded =
        std::max<std::int64_t>(std::int64_t(rate_) * kPrebufMs / 1000, takesBlocks_ ? block_ : 0);
    if (timing && !timing->playing && !timing->read_index_corrupt && !timing->write_index_corrupt &&
        (timing->write_index - timing->read_index) / frameBytes() < stranded) {
        const pa_usec_t now = pa_rtclock_now();
        if (dryAt_ == PA_USEC_INVALID)
            dryAt_ = now;
        usec = std::min<pa_usec_t>(usec, timing->sink_usec > now - dryAt_ ? timing->sink_usec - (now - dryAt_) : 0);
    } else {
        dryAt_ = PA_USEC_INVALID;
    }
    // On PipeWire the figure leaves out the block the graph took last, which it is still playing; a
    // stream it does not play has no block in the graph.
    const bool playing = timing && timing->playing;
    const auto ahead = static_cast<std::int64_t>(usec * static_cast<pa_usec_t>(rate_) / PA_USEC_PER_SEC) +
                       (playing ? inGraph() : 0);
    // Never backwards: an estimate made just after a flush may still count what it dropped.
    heardBefore_ = std::max(heardBefore_, written_ - ahead);
    return heardBefore_;
}

bool PulseStream::write(std::int64_t frames, std::int64_t back)
{
    const std::int64_t endBefore = mixer_->lastEnd();
    while (frames > 0) {
        // One block of the server's memory pool per message (each one wakes the server), mixed in
        // chunks: a song end found in one stops the write soon after it.
        std::size_t bytes = static_cast<std::size_t>(std::min(frames, kMaxBlockBytes / frameBytes()) * frameBytes());
        void *data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
            return false;
        const std::int64_t room = static_cast<std::int64_t>(bytes) / frameBytes();
        if (room <= 0) {
            pa_stream_cancel_write(stream_);
            return false;
        }
        // 16-bit: mixed in floats first, then converted in one pass.
        float *out = s16_ ? scratch_.data() : static_cast<float *>(data);
        std::int64_t mixed = 0;
        while (mixed < room) {
            // A song ended in what was just mixed: no more than the short lead past it (see fill()).
            if (const std::int64_t end = mixer_->lastEnd(); end != endBefore)
                frames = std::min(frames, std::max(end, heardBefore_) + leadAroundEnds() - written_);
            const std::int64_t chunk = std::min({room - mixed, frames - mixed, kMaxMixFrames});
            if (chunk <= 0)
                break;
            mixer_->renderAt(out + 2 * mixed, static_cast<int>(chunk), written_ + mixed, true);
            mixed += chunk;
        }
        if (mixed <= 0) {
            pa_stream_cancel_write(stream_);
            return true;
        }
        if (s16_)
            toSixteenBit(out, static_cast<std::int16_t *>(data), static_cast<std::size_t>(2 * mixed));
        if (pa_stream_write(stream_, data, static_cast<std::size_t>(mixed * frameBytes()), nullptr, -back * frameBytes(),
                            PA_SEEK_RELATIVE) < 0)
            return false;
        back = 0;
        written_ += mixed;
        frames -= mixed;
        if (mixed < room)
            break; // cut short at a song's end
    }
    return true;
}

bool PulseStream::writeSilence(std::int64_t frames)
{
    // The first few milliseconds written to a stream that never played, or that ran dry, go missing at
    // the sink (measured at its monitor: the server rewinds the sink for them). Where the mix fades in
    // from a pause there (the output closed while paused, or the pause played out), a short silence goes
    // first, so the fade-in and the frames after it are all heard.
    std::size_t bytes = static_cast<std::size_t>(frames * frameBytes());
    void *data = nullptr;
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
        return false;
    bytes = std::min(bytes, static_cast<std::size_t>(frames * frameBytes()));
    std::fill_n(static_cast<char *>(data), bytes, 0);
    if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return false;
    written_ += static_cast<std::int64_t>(bytes) / frameBytes();
    return true;
}

void PulseStream::fill()
{
    TOMBOLIX_ASSERT_LOOP_THREAD(this);
    // Until the owner makes it live, another back end may still pull the mixer.
    if (!live_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    if (mixer_->silent()) {
        schedule(false);
        return;
    }
    learnBlock();
    if (!learnt_) {
        const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
        if (timing && timing->playing) {
            learnt_ = true;
            beginLearning();
        }
    }
    const std::int64_t heard = heardFrame();
    mixer_->publishHeard(heard);
    // The queue is kept full by what is heard as well as by the server's requests, which after a flush
    // may lag behind.
    const std::int64_t target = std::int64_t(rate_) * kServerQueueMs / 1000;
    std::int64_t wanted = std::max<std::int64_t>(target - (written_ - heard), 0);
    if (const std::size_t writable = pa_stream_writable_size(stream_); writable != static_cast<std::size_t>(-1))
        wanted = std::max(wanted, static_cast<std::int64_t>(writable) / frameBytes());
    // Around a song's end the queue is kept short: the next song, played when the end is heard, then
    // follows soon even where no flush may clear the way (another player sounds).
    bool capped = false;
    if (const std::int64_t end = mixer_->lastEnd();
        end >= 0 && heard < end + std::int64_t(rate_) * kEndGraceMs / 1000) {
        capped = true;
        const std::int64_t cap = std::max(end, heard) + leadAroundEnds();
        wanted = std::min(wanted, std::max<std::int64_t>(cap - written_, 0));
    }
    const std::int64_t n = std::min<std::int64_t>(wanted, mixer_->readyFrames());
    if (n > 0 && written_ == 0 && mixer_->fadedOut() && !writeSilence(std::int64_t(rate_) * kPrebufMs / 1000))
        fail();
    if (n > 0 && !write(n))
        fail();
    // A short queue is topped up often. A longer one (a source's ring holds less than the queue, so
    // most writes fall short of it) waits for the server's next request.
    const std::int64_t low = std::int64_t(rate_) * kLowQueueMs / 1000;
    const bool starved = capped || written_ - heard < low;
    // Sources short of what was wanted are looked at again by the time the queue runs low, whether or
    // not the server asks first: PipeWire's pulse server asks only once a request's worth has played
    // since it last asked, and plays nothing while it holds less than one of its blocks, so a queue
    // left short of that is never asked to grow.
    pa_usec_t lookAgain = PA_USEC_INVALID;
    if (!starved && n < wanted)
        lookAgain = static_cast<pa_usec_t>(written_ - heard - low) * PA_USEC_PER_SEC / static_cast<pa_usec_t>(rate_);
    if (n == 0 && wanted > 0) {
        // A source may be waiting on the mix itself: a stopped MIDI song's frames are dropped only by a
        // mix pass, and the next song cannot be written until they are. An empty pass lets it.
        float none[2] = {};
        mixer_->renderAt(none, 0, written_, true);
    }
    schedule(starved, lookAgain);
}

void PulseStream::schedule(bool starved, pa_usec_t wait)
{
    if (mixer_->silent()) {
        // Paused: no end is heard and nothing is written until the resume writes again.
        if (timer_)
            pa_context_rttime_restart(context_, timer_, PA_USEC_INVALID);
        return;
    }
    if (starved)
        wait = kRetryUsec;
    if (const std::int64_t end = mixer_->firstPendingEnd(); end >= 0) {
        const std::int64_t ahead = std::max<std::int64_t>(end - heardFrame(), 0);
        // A little late rather than early: the timer is coarse and the heard time interpolated.
        const pa_usec_t due = static_cast<pa_usec_t>(ahead) * PA_USEC_PER_SEC / static_cast<pa_usec_t>(rate_) +
                              PA_USEC_PER_MSEC;
        wait = wait == PA_USEC_INVALID ? due : std::min(wait, due);
    }
    if (wait == PA_USEC_INVALID) {
        if (timer_)
            pa_context_rttime_restart(context_, timer_, PA_USEC_INVALID); // disarmed
        return;
    }
    const pa_usec_t when = pa_rtclock_now() + wait;
    if (timer_)
        pa_context_rttime_restart(context_, timer_, when);
    else
        timer_ = pa_context_rttime_new(context_, when, &PulseStream::onTimer, this);
}

void PulseStream::lock()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    pa_threaded_mainloop_lock(loop_); // a recursive mutex
}

void PulseStream::unlock()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    pa_threaded_mainloop_unlock(loop_);
}

std::int64_t PulseStream::dropQueue()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    const std::int64_t heard = heardFrame();
    // What PipeWire's graph has taken plays on whatever is dropped: the time line goes on after it. The
    // server's read index may be an answer old; while the graph plays, the frame heard plus its block is
    // where the read index is now.
    std::int64_t from = heard;
    if (takesBlocks_) {
        const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
        const std::int64_t reading = timing && timing->playing ? heard + inGraph() : heard;
        from = std::min(written_, std::max(reading, taken()));
    }
    if (pa_operation *operation = pa_stream_flush(stream_, nullptr, nullptr))
        pa_operation_unref(operation);
    // The dropped stretch is never heard: the time line goes on from what was heard.
    written_ = from;
    heardAtFlush_ = heard;
    timingAfterFlush_ = false;
    // Asked after the flush, so the answer no longer counts what it dropped; later flushes ask again.
    ++flushes_;
    Ask &ask = asks_[flushes_ % asks_.size()];
    ask = Ask{this, flushes_};
    if (pa_operation *operation = pa_stream_update_timing_info(
            stream_,
            [](pa_stream *, int success, void *data) {
                const auto *ask = static_cast<const Ask *>(data);
                // An answer to a question asked before a later flush still counts what that dropped.
                if (success && ask->flush == ask->self->flushes_)
                    ask->self->timingAfterFlush_ = true;
            },
            &ask))
        pa_operation_unref(operation);
    return heard;
}

void PulseStream::refill()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    // The server plays what comes next as soon as it is written: write the start of it now, and leave
    // the rest of the queue to the stream's thread, so that the UI thread's share stays small.
    const std::int64_t now = std::int64_t(rate_) * kFlushWriteMs / 1000;
    if (!write(std::min<std::int64_t>(now, mixer_->readyFrames())))
        fail();
    schedule(true);
}

void PulseStream::flush(const MixLock &)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!live_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    // Nothing queued will be heard: every end in it is due now (a stopped player drops its own).
    mixer_->dropQueued(dropQueue());
    refill();
}

void PulseStream::freshTiming()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    // Interpolated from the last answer, the figure drifts by milliseconds; one asked now is exact to a
    // round trip. Waited for with the lock let go between looks (the caller holds it once), never long.
    const unsigned before = timingAnswers_.load(std::memory_order_acquire);
    pa_operation *operation = pa_stream_update_timing_info(
        stream_,
        [](pa_stream *, int, void *self) {
            static_cast<PulseStream *>(self)->timingAnswers_.fetch_add(1, std::memory_order_release);
        },
        this);
    if (!operation)
        return;
    pa_operation_unref(operation);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreshTimingMs);
    while (timingAnswers_.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline) {
        pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        pa_threaded_mainloop_lock(loop_);
    }
}

void PulseStream::rewriteAhead(const MixLock &)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!live_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    if (writeAgain(false) == Again::RunDry) {
        // A resume on a stream that ran dry loses its first frames as a new stream does.
        if (mixer_->fadedOut() && !mixer_->silent() && !writeSilence(std::int64_t(rate_) * kPrebufMs / 1000))
            fail();
    }
    schedule(true);
}

void PulseStream::cutAhead(const MixLock &lock)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (!live_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    // Faded out, there is nothing to fade: the cut is silent as it is.
    if (mixer_->fadedOut() || writeAgain(true) != Again::Written) {
        flush(lock);
        return;
    }
    schedule(true);
}

PulseStream::Again PulseStream::writeAgain(bool cut)
{
    freshTiming();
    learnBlock();
    const std::int64_t heard = heardFrame();
    // The server's own buffer (what it has not yet handed to the sink) says whether it still plays:
    // run dry, it waits for a new prebuffer at its write index, and its latency counts a sink buffer of
    // silence, so a rewrite would fall behind what it reads. Then the mix just goes on at the end.
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    const std::int64_t ahead = std::int64_t(rate_) * kRewriteAheadMs / 1000;
    if (!timing || !timing->playing || timing->write_index_corrupt || timing->read_index_corrupt ||
        (timing->write_index - timing->read_index) / frameBytes() < std::int64_t(rate_) * kPrebufMs / 1000 + ahead)
        return Again::RunDry;
    mixer_->publishHeard(heard);
    const std::int64_t end = written_;
    // PipeWire's pulse server cannot take back what its graph has taken, and the graph may take its
    // next block before the rewrite arrives: the rewrite begins after that block, the first frame it can
    // still reach, with its fade or ramp whole there. PulseAudio rewinds its sink, so kRewriteAheadMs
    // past the listener is enough.
    const std::int64_t reach = takesBlocks_ ? taken() + inGraph() : 0;
    beginLearning(); // the graph's block may have changed since: learnt afresh for the next command
    const std::int64_t from = mixer_->rewindTo(std::max(heard + ahead, reach), end);
    if (from < 0)
        return Again::NoBlock;
    std::int64_t frames = end - from;
    if (cut) {
        mixer_->cutAfterFade();
        // What follows the fade is not in the ring: no more than the sources have ready, or a late
        // decoder would be written as silence. The server's write index goes back to where this ends,
        // and the old frames beyond it are written over as the stream goes on.
        frames = std::min<std::int64_t>(frames, mixer_->readyFrames());
        if (frames <= 0)
            return Again::NoBlock; // the caller flushes: the mix forgets the rewind with the queue
    }
    // Each frame from `from` on goes back where it was: the server's write index is the time line's
    // `end`, and a rewrite ends there again. Ends found on the way stay where they were.
    written_ = from;
    if (!write(frames, end - from))
        fail();
    return Again::Written;
}

} // namespace tombolix
