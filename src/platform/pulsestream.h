#pragma once

#include <array>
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
// Threading: made, flushed and destroyed on the UI thread; everything else runs on the stream's own
// main-loop thread, which mixes through AudioOutput::renderAt(). lock() takes the main loop's lock,
// which that thread holds only while it mixes one write.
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

    // UI thread: no mix pass runs between lock() and unlock(); they nest.
    void lock();
    void unlock();
    // UI thread, under lock(): what is queued and not yet heard is dropped, and the queue is filled
    // again at once from what the sources give now.
    void flush();

private:
    PulseStream(AudioOutput *output, int rate);
    bool connectContext();
    bool connectStream();
    bool waitFor(bool (*done)(PulseStream &));
    void fill();
    bool write(std::int64_t frames);
    // What is being heard, on the output's time line.
    std::int64_t heardFrame() const;
    std::int64_t leadAroundEnds() const;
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
    // Under the lock: the output's time line. A flush takes it back to what was heard, as the server
    // takes its queue back.
    std::int64_t written_ = 0;
    mutable std::int64_t heardBefore_ = 0;
    bool timingAfterFlush_ = true; // the server's figures are about the queue as it is
    std::int64_t heardAtFlush_ = 0;
    unsigned flushes_ = 0;
    struct Ask { // what a timing question after a flush was about; kept here, never freed by an answer
        PulseStream *self = nullptr;
        unsigned flush = 0;
    };
    std::array<Ask, 4> asks_{};
    std::atomic<bool> failed_{false};
    std::atomic<int> underruns_{0};
};

} // namespace tombolix
