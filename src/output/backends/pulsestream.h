#pragma once

#include "output/backends/audiobackend.h"
#include "realtime/threadaffinity.h"

#include <QtGlobal>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <sys/time.h>

struct pa_context;
struct pa_mainloop_api;
struct pa_server_info;
struct pa_sink_info;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace tombolix {

class Mixer;

// The output's stream on a PulseAudio server (or PipeWire's pulse server): float stereo with about
// kServerQueueMs queued. It writes only what every source has ready, never more than the
// server asks for, and wakes again when a source was short or a queued song end is due to be heard.
//
// The stream plays at the rate of the sink it plays on, so the server resamples nothing of a file at
// that rate. It keeps asking: a change of the default sink (the server moves the stream) or of the
// sink's rate or format is seen in sink(), and the owner opens a new stream to suit it when a song begins.
//
// Nothing here waits for the server. begin() and probe() return at once; the connection, the stream and
// the questions about the sink go on on the stream's own main-loop thread, which tells the owner through
// `wake` when the stream is ready or has failed. A server that accepts and never answers leaves the
// stream connecting for ever, costing nothing; one that stops answering shows in silentMs().
//
// A probe is a PulseStream with no mixer: it only asks about the sink, and never plays.
//
// Threading: made, started, flushed and destroyed on the owner's thread (the UI thread); everything
// else runs on the stream's own main-loop thread, which pulls the output's Mixer once the stream is live
// and asks the server about its sink. lock() takes the main loop's lock, which that thread holds only
// while it handles one message or mixes one write.
class PulseStream final : public AudioBackend {
public:
    // What the stream is opened to suit: the sink's rate, and whether the sink is 16-bit (the stream
    // then is too; float otherwise).
    struct Sink {
        int rate = 0;
        bool sixteenBit = false;
    };
    // Called on the main-loop thread, with no lock of the owner's held, when the stream becomes ready or
    // fails: it must only wake the owner's thread (AudioOutput::signalFromAudio()).
    using Wake = std::function<void()>;

    // Starts asking the server for its default sink (by its name; the server's default pa_sample_spec
    // when it names none): the answer shows in sink() and answered(); failed() when no server answers.
    static std::unique_ptr<PulseStream> probe();
    // Starts connecting a stream at `sink`'s rate and format; null only when libpulse cannot even begin.
    // The stream mixes nothing until start().
    static std::unique_ptr<PulseStream> begin(Mixer &mixer, Sink sink, Wake wake);
    // The sink the stream plays on, as last heard from the server; a rate of 0 until it answers.
    // Any thread.
    Sink sink() const;
    // The server has said what its sink is (a probe's answer). Any thread.
    bool answered() const { return sinkAnswers_.load(std::memory_order_acquire) > 0; }
    int rate() const { return rate_; }
    bool sixteenBit() const { return s16_; }
    ~PulseStream() override;

    Kind kind() const override { return Kind::Server; }

    // The stream is connected and the server takes what it is given. Any thread.
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    // The server went away, refused the stream or dropped it: the owner replaces this stream. Any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Milliseconds since the server last said anything to the stream. A live server speaks at least every
    // kPingMs (the stream asks it something when it has been quiet that long, and only then); a longer
    // silence is a server that stopped answering. Any thread.
    qint64 silentMs() const;
    // The server has said something to this stream (the connection's first answer, or later). Any thread.
    bool spoken() const;
    // Longer than the quarter of the queue after which a playing stream's server asks for more, so the
    // question goes only to a quiet server (paused, drained, or one that stopped answering).
    static constexpr int kPingMs = 300;
    // A live stream's server silent this long has stopped answering: it is treated as gone.
    static constexpr qint64 kSilentMs = 700;
    // Once started: the server went away, refused or dropped the stream, or has been silent kSilentMs.
    bool stopped() const override { return failed() || silentMs() >= kSilentMs; }
    // Times the server ran out of data to play, for diagnostics.
    int underruns() const { return underruns_.load(std::memory_order_relaxed); }

    // Owner's thread, while no other back end pulls the mixer: the stream pulls it from now on (at once
    // when ready; otherwise when the server first asks), from the frame the mixer's time line is at.
    // Called again, it does nothing.
    void start() override;

    // What the server is asked to keep queued: kServerQueueMs.
    int queueFrames() const override { return rate_ * kServerQueueMs / 1000; }

    // UI thread: no mix pass runs between lock() and unlock(); they nest.
    void lock() override;
    void unlock() override;
    // The most of a flush's refill that the UI thread mixes itself; the stream's thread writes the rest
    // on its next turn (kRetry later at most), well before this much has played.
    static constexpr int kFlushWriteMs = 100;
    // UI thread, under the output's MixLock (which holds lock()): what is queued and not yet heard is
    // dropped, and kFlushWriteMs of what the sources give now is written at once.
    void flush(const MixLock &) override;
    // What is written again from just ahead of the listener: past the sink's rewind margin and a round
    // trip, short enough that a change is heard within 30 ms (with the ramp or fade it starts).
    static constexpr int kRewriteAheadMs = 15;
    // UI thread, under the output's MixLock: the queue is written again in place, from about
    // kRewriteAheadMs ahead of the frame being heard (a fresh timing answer, kFreshTimingMs at most) up
    // to what was written, with the pause and gain asked of the mix now (Mixer::rewindTo): a pause, a
    // resume or a new volume is heard at once, and every queued position keeps its frame, so nothing is
    // lost, repeated or moved. A server that has run dry (a pause played out) has nothing to write again:
    // the mix goes on where the stream is. While the mix is silent the stream writes nothing and sets no
    // timer. At most the queue is mixed again, all of it from the mix's ring.
    void rewriteAhead(const MixLock &) override;
    // UI thread, under the output's MixLock: rewriteAhead() with a cut after its fade (Mixer::cutAfterFade):
    // what follows is written as far as the sources have it ready, the server's write index taken back to
    // there, and the stream's thread writes on from it. A flush() where nothing can be written again.
    void cutAhead(const MixLock &) override;

private:
    PulseStream(Mixer *mixer, Sink sink, Wake wake);
    bool onLoopThread() const;
#if TOMBOLIX_THREAD_CHECKS
    bool loopStarted_ = false; // set by the owner before the loop thread starts, read by both after
#endif
    bool connectContext();
    void connectStream();
    void becameReady();
    void fail();
    void heardFromServer();
    void ping();
    void fill();
    // Mixes and writes `frames` frames at the output's time line's frame `written_`; the first message
    // goes `back` frames behind the server's write index (a rewrite in place).
    bool write(std::int64_t frames, std::int64_t back = 0);
    bool writeSilence(std::int64_t frames);
    // What rewriteAhead() and cutAhead() share: the queue written again from just ahead of the listener.
    enum class Again { Written, RunDry, NoBlock };
    Again writeAgain(bool cut);
    // What is being heard, on the output's time line: what is written less the server's latency and,
    // on PipeWire, less the block its graph is playing, which the latency leaves out.
    std::int64_t heardFrame() const;
    // On PipeWire, the frames of the graph's block (learnt from the read index's steps; until then
    // kAssumedBlockFrames at 48 kHz, the largest block a stock desktop runs); 0 elsewhere.
    std::int64_t inGraph() const;
    static constexpr int kAssumedBlockFrames = 2048;
    // Shorter than PipeWire's shortest block (at 48 kHz).
    static constexpr int kFewestBlockFrames = 32;
    void learnBlock();
    // PipeWire: kLearnAnswers timing questions kLearnIntervalUsec apart, for learnBlock().
    void beginLearning();
    static void onLearnTimer(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    static constexpr int kLearnAnswers = 48;
    static constexpr std::uint64_t kLearnIntervalUsec = 2000;
    // The frame up to which the server has taken the stream from its queue (into the sink or graph).
    std::int64_t taken() const;
    std::int64_t leadAroundEnds() const;
    // The stream's thread looks again after kRetry when `starved`, else after `wait` (never when
    // PA_USEC_INVALID), and by the time the first pending end is due to be heard.
    void schedule(bool starved, std::uint64_t wait = std::numeric_limits<std::uint64_t>::max());
    // Drops what is queued; returns the frame being heard, where the time line goes on.
    std::int64_t dropQueue();
    void refill();
    // Asks the server for its timing now and waits for the answer (kFreshTimingMs at most).
    void freshTiming();
    static constexpr int kFreshTimingMs = 20;

    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWrite(pa_stream *stream, std::size_t bytes, void *self);
    static void onUnderflow(pa_stream *stream, void *self);
    static void onTimer(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    static void onPingTimer(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    // Main-loop thread (or under the lock): asks the server which it is, which sink plays the stream and
    // its rate; a stream not yet connected connects once the server has said which it is. False when
    // the question could not be sent.
    bool askSinkRate();
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *self);
    static void onSinkInfo(pa_context *context, const pa_sink_info *info, int eol, void *self);
    static void onMoved(pa_stream *stream, void *self);

    Mixer *const mixer_; // null only while probing
    const Wake wake_;
    const int rate_;
    const bool s16_; // the stream's samples: 16-bit, or float
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    pa_time_event *timer_ = nullptr; // the main loop's thread only
    pa_time_event *pingTimer_ = nullptr; // likewise
    bool pingAsked_ = false;             // under the lock: a question is out to the server
    bool live_ = false;                  // under the lock: the stream pulls the mixer
    // Under the lock: the output's time line. A flush takes it back to what was heard, as the server
    // takes its queue back.
    std::int64_t written_ = 0;
    mutable std::int64_t heardBefore_ = 0;
    // Under the lock: the server is PipeWire's, whose graph takes the stream a block at a time and
    // keeps no way to take a block back; the block as learnt, and the read index's recent steps.
    bool takesBlocks_ = false;
    std::int64_t block_ = 0;
    std::int64_t lastRead_ = -1;
    std::array<std::int64_t, 16> steps_{};
    std::size_t stepsSeen_ = 0;
    pa_time_event *learnTimer_ = nullptr; // the main loop's thread only
    int learnLeft_ = 0;
    bool learnt_ = false; // the first run of questions has been asked, once the stream played
    mutable std::uint64_t dryAt_ = std::numeric_limits<std::uint64_t>::max(); // when first seen run dry
    bool timingAfterFlush_ = true; // the server's figures are about the queue as it is
    std::int64_t heardAtFlush_ = 0;
    unsigned flushes_ = 0;
    struct Ask { // what a timing question after a flush was about; kept here, never freed by an answer
        PulseStream *self = nullptr;
        unsigned flush = 0;
    };
    std::array<Ask, 4> asks_{};
    static bool sixteenBitWanted(Sink sink);
    std::int64_t frameBytes() const { return s16_ ? 2 * 2 : 2 * 4; }
    std::vector<float> scratch_; // 16-bit only: one block mixed in floats before it is converted
    std::atomic<int> sinkRate_{0};
    std::atomic<bool> sinkSixteenBit_{false};
    std::atomic<int> sinkAnswers_{0}; // answers about the sink so far (with a rate or without)
    std::atomic<bool> failed_{false};
    std::atomic<bool> ready_{false};
    std::atomic<qint64> lastAnswerNs_{0}; // steady clock, when the server last said anything
    std::atomic<int> underruns_{0};
    std::atomic<unsigned> timingAnswers_{0}; // answers to freshTiming()'s questions
    ThreadAffinity owner_; // the thread that made the stream: the output's
};

} // namespace tombolix
