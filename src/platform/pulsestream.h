#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <sys/time.h>

struct pa_context;
struct pa_mainloop_api;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace tombolix {

class AudioOutput;

// The output's stream on a PulseAudio server (or PipeWire's pulse server): float stereo with about
// AudioOutput::kServerQueueMs queued. It writes only what every source has ready, never more than the
// server asks for, and wakes again when a source was short or a queued song end is due to be heard.
//
// Threading: made, discontinued and destroyed on the UI thread; everything else runs on the stream's
// own main-loop thread, which mixes through AudioOutput::renderAt(). discontinue() takes the main
// loop's lock, which that thread holds only while it mixes one write.
class PulseStream {
public:
    // The server's own rate, or 0 when no server answers: asked once, when the output is made.
    static int probeRate();
    // Connects and starts a stream at `rate`; null when no server answers or it refuses the stream.
    static std::unique_ptr<PulseStream> open(AudioOutput &output, int rate);
    ~PulseStream();
    PulseStream(const PulseStream &) = delete;
    PulseStream &operator=(const PulseStream &) = delete;

    // The server went away or dropped the stream: the owner replaces this stream.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Times the server ran out of data to play, for diagnostics.
    int underruns() const { return underruns_.load(std::memory_order_relaxed); }

    // UI thread: the sources in the `slots` mask were stopped or started a new song. Everything queued
    // after what is being heard is written again, now.
    void discontinue(std::uint32_t slots);

private:
    PulseStream(AudioOutput *output, int rate);
    bool connectContext();
    bool connectStream();
    bool waitFor(bool (*done)(PulseStream &));
    void fill();
    bool write(std::int64_t frames, std::int64_t offsetFrames, bool absolute);
    std::int64_t heardFrame() const;
    void schedule(bool starved);

    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWrite(pa_stream *stream, std::size_t bytes, void *self);
    static void onUnderflow(pa_stream *stream, void *self);
    static void onTimer(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);

    AudioOutput *const output_; // null only while probing
    const int rate_;
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    pa_time_event *timer_ = nullptr; // the main loop's thread only
    std::int64_t written_ = 0;       // under the lock: frames on the server's time line so far
    std::atomic<bool> failed_{false};
    std::atomic<int> underruns_{0};
};

} // namespace tombolix
