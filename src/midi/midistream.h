#pragma once

#include "realtime/framering.h"
#include "realtime/stopfade.h"
#include "realtime/threadaffinity.h"
#include "realtime/workerthread.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tombolix {

class MidiRenderer;
class SoundFont;

// One player's MIDI songs, synthesized ahead of the output on a thread of their own into a ring, so the
// output's real-time thread only copies frames: FluidSynth's parsing of a song, its allocations, the
// SoundFont's loading and the lock that all synthesizers of the shared font take stay off that thread.
//
// Songs are sequenced on sample time, as before: a song ends on its End of Track frame, and the notes it
// leaves ringing go on in the ring under the next song. Where a song ends is marked by its position in
// the ring, so the output learns of the end on the exact frame it mixes.
//
// Threading: play(), stop() and failedSerial() on the UI thread; mix() on the output's real-time thread
// only; everything else on the stream's own thread. The UI thread and the synthesizer thread share a
// short command queue under a mutex; the real-time thread shares only the ring and atomics with either.
// The synthesizer thread sleeps without a timeout until there is a command, or room in the ring that it
// wants (the real-time thread wakes it once it has made that much), or an exit; only a song that awaits
// its cue sleeps until a deadline as well. So a stream nobody reads (a pause) costs no wake-up.
class MidiStream {
public:
    // What is rendered ahead: enough to ride out a busy scheduler between two wake-ups of this thread.
    static constexpr int kRingFrames = 32768;
    // Frames synthesized at a time.
    static constexpr int kBlockFrames = 512;
    // Between songs only this much is rendered ahead (a ringing tail, silence): the next song starts after
    // whatever is ahead, so this bounds the gap before a song the player learns of only at the end.
    static constexpr int kBetweenSongsFrames = kBlockFrames;
    // A stopped song's frames already in the ring ramp to silence over this many (about 5 ms).
    static constexpr int kFadeFrames = StopFade::kFrames;
    // The longest the synthesizer waits at a song's end for the cue that is to come. After a Play the
    // player gives it within one turn of its event loop; after a cued song began, only once the end before
    // it has been heard, which can be a server's whole queue and the ring later. A safety net only.
    static constexpr auto kAwaitCue = std::chrono::seconds(3);

    // Where the synthesizer gets its SoundFont: called on the stream's thread, which may wait; a null
    // font means no MIDI song can play. By default the process-wide font, however long it takes to load,
    // and then for each song the one chosen last (SoundFont::choose).
    using FontSource = std::function<std::shared_ptr<SoundFont>()>;

    // How far ahead the stream renders when no song plays.
    enum class Lead {
        // One block: a song the player learns of only at the end begins about where the output is. For
        // an output that plays what it is given at once.
        CloseBetweenSongs,
        // As far as the ring goes, so a ringing tail never starves an output that takes large blocks.
        // "Play" drops what is ahead and holds the stream back until release(): the output may then
        // flush what it queued, and the song begins at once.
        FarAhead,
    };

    // The stream's thread starts at once; it creates its synthesizer when the font is ready. Commands
    // given meanwhile wait for it.
    MidiStream(int sampleRate, std::function<void()> wake, FontSource font = {},
               Lead lead = Lead::CloseBetweenSongs);
    ~MidiStream();
    MidiStream(const MidiStream &) = delete;
    MidiStream &operator=(const MidiStream &) = delete;

    // UI thread: ends whatever plays (see stop()) and starts the file at `path` as the "Play" numbered
    // `serial`. The file is read and checked on the stream's thread; then startedSerial() or, if it
    // cannot play, failedSerial() becomes `serial`, and `wake` is called.
    // With `awaitCue`, the synthesizer stops short of the song's End of Track until cue() has said
    // what follows it (an empty path: nothing), for a short while at most, so a cue given just after the
    // Play is never too late.
    // With `fromMicros`, the song starts that far in (MidiRenderer::begin).
    void play(const QString &path, quint64 serial, bool awaitCue = false, qint64 fromMicros = 0);
    // UI thread: as play(), with what is ahead dropped and the stream held back, on either lead, until
    // the real-time thread joins it on the frame after another source's song ends (join()). A stop lets
    // it go unheard.
    void playHeldForJoin(const QString &path, quint64 serial, bool awaitCue);
    // Real-time thread: the song held by playHeldForJoin() has begun on this stream's thread, so its
    // frames are in the ring: it may be joined now. Until then it gives nothing, and asks no output to
    // wait for it (a song the synthesizer refuses never begins).
    bool joinReady() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
        const quint64 serial = joinSerial_.load(std::memory_order_acquire);
        return serial != 0 && startedSerial_.load(std::memory_order_acquire) >= serial;
    }
    // Real-time thread: the stream held by playHeldForJoin() goes on from now.
    void join()
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
        joinSerial_.store(0, std::memory_order_relaxed);
        held_.store(false, std::memory_order_release);
    }
    // UI thread: the song at `path` is to begin, as the "Play" numbered `serial`, on the End of Track
    // frame of the song numbered `follows`, so no gap opens between them and the notes the first leaves
    // ringing go on. It does only if that song is still being synthesized when the stream's thread
    // comes to it and the file can play; then startedSerial() becomes `serial` (`wake` is not called:
    // the end of `follows` will be). An empty path withdraws the cue, if it has not begun.
    void cue(const QString &path, quint64 serial, quint64 follows);
    // UI thread: the current song stops at once: what is already ahead in the ring fades out over
    // `fadeFrames` (none: it falls silent at once) and the rest is dropped; the synthesizer falls
    // silent. Its end is never reported.
    void stop(int fadeFrames = kFadeFrames);
    // UI thread, FarAhead: the stream, held back since the last "Play", goes on (take the output's
    // MixLock first, so that nothing of the song is mixed before the output flushes its queue).
    void release()
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        held_.store(false, std::memory_order_release);
    }
    // UI thread: the last "Play" that could not start, and the last one that did (`wake` is called for
    // both).
    quint64 failedSerial() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return failedSerial_.load(std::memory_order_acquire);
    }
    // UI thread: why the "Play" numbered failedSerial() could not start, for a person to read.
    const char *failure() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return failure_.load(std::memory_order_acquire);
    }
    quint64 startedSerial() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return startedSerial_.load(std::memory_order_acquire);
    }
    // UI thread: how long the song numbered `serial` lasts, in microseconds, once it has begun and while
    // it is the latest to begin; -1 otherwise.
    qint64 lengthMicros(quint64 serial) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        if (startedSerial_.load(std::memory_order_acquire) != serial)
            return -1;
        const qint64 micros = startedMicros_.load(std::memory_order_acquire);
        // A later song may have begun meanwhile and put its own length there.
        return startedSerial_.load(std::memory_order_acquire) == serial ? micros : -1;
    }

    // Real-time thread: adds up to `frames` frames times `gain` into `out` (a late synthesizer is heard
    // as silence; time waits for it). Returns the serial of a song whose End of Track falls within this
    // block, and sets `endedAt` to its frame in the block; 0 when none does.
    // `followed`, when given, tells whether a cued song began on that frame.
    quint64 mix(float *out, int frames, float gain, int &endedAt, bool *followed = nullptr);

    // Real-time thread: frames synthesized and not yet mixed.
    int framesAhead() const
    {
        TOMBOLIX_ASSERT_EXCLUSIVE(mixing_);
        return ring_.readable();
    }
    // Real-time thread: frames mix() can give before a late synthesizer would be heard as silence. Only
    // a song counts: a ringing tail may fall behind.
    int readyFrames() const;
    // The stream's thread has a synthesizer (tests: a font that is still loading is not an error).
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    // Any thread (tests, benchmarks): blocks synthesized so far, and whether the stream's thread sleeps
    // with nothing to synthesize until the next command.
    quint64 blocksRendered() const { return blocksRendered_.load(std::memory_order_acquire); }
    bool resting() const { return resting_.load(std::memory_order_acquire); }

private:
    struct Command {
        enum class Type { Play, Stop, Cue } type;
        QString path;
        quint64 serial = 0;
        quint64 stopEpoch = 0; // a Play's own: what is ahead is dropped before the song begins
        quint64 follows = 0;   // a Cue's: the song it follows
        bool awaitCue = false; // a Play's
        qint64 fromMicros = 0; // a Play's: where in the song it starts
    };
    // Where a song ends: the ring position of its End of Track.
    struct Mark {
        quint64 serial = 0;
        std::size_t at = 0;
        bool followed = false; // a cued song began there
    };

    void run();
    void push(Command command);
    // The stream's thread: sleeps until a command comes or, with `room`, the ring has that much room, or
    // `until` passes. False when it is to quit.
    bool sleep(int room, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    void apply(const Command &command);
    bool wantsBlock() const;
    void renderBlock();
    bool pushMark(const Mark &mark);
    // The stream's thread: an awaited cue keeps the song short of its end for now.
    bool cueHolds() const;
    // The real-time thread: mix() without waking the synthesizer thread.
    quint64 take(float *out, int frames, float gain, int &endedAt, bool *followed);

    void cutHere(quint64 epoch);
    void awaitCue();

    ThreadAffinity ui_;          // the thread that made the stream gives the commands
    ThreadAffinity synthesizer_; // bound by the stream's thread as it starts
    ExclusiveUse mixing_;        // the real-time thread's members: one thread at a time, whichever it is
    const int rate_;
    const Lead lead_;
    const std::function<void()> wake_;
    const FontSource font_;
    FrameRing ring_;
    std::unique_ptr<MidiRenderer> renderer_; // the stream's thread only
    std::unique_ptr<float[]> block_;         // the stream's thread only
    quint64 currentSerial_ = 0;              // the stream's thread only: the song the synthesizer plays
    quint64 cuedSerial_ = 0;                 // the stream's thread only: the song prepared to follow it
    qint64 cuedMicros_ = 0;                  // the stream's thread only: its length
    // The stream's thread only: the current song's end is not rendered before a cue says what follows,
    // or this time passes.
    bool awaitingCue_ = false;
    std::chrono::steady_clock::time_point awaitCueUntil_;

    std::mutex mutex_;
    std::deque<Command> commands_; // guarded by mutex_
    // The room in the ring at which the sleeping synthesizer thread wants waking (INT_MAX: none, it
    // waits for a command); written by that thread before it sleeps, read by the real-time thread.
    std::atomic<int> wakeAtRoom_{INT_MAX};

    // Stops: the UI thread counts them; the stream's thread says where in the ring each took effect
    // (frames before `cutAt_` belong to stopped songs); the real-time thread fades and drops up to there.
    std::atomic<quint64> stopEpoch_{0};
    std::atomic<int> stopFade_{kFadeFrames}; // published before stopEpoch_
    std::atomic<quint64> cutEpoch_{0};
    std::atomic<std::size_t> cutAt_{0};
    quint64 handledEpoch_ = 0; // real-time thread only: the latest stop it has seen
    quint64 cutEpochSeen_ = 0; // real-time thread only: the latest stop whose frames it has dropped
    StopFade fade_;            // real-time thread only

    // Ends, from the stream's thread to the real-time thread (single producer, single consumer).
    static constexpr std::size_t kMarks = 16;
    std::array<Mark, kMarks> marks_{};
    std::atomic<std::size_t> marksWritten_{0};
    std::atomic<std::size_t> marksRead_{0};

    std::atomic<quint64> failedSerial_{0};
    std::atomic<const char *> failure_{""}; // a static text; published before failedSerial_
    std::atomic<quint64> startedSerial_{0};
    std::atomic<qint64> startedMicros_{-1}; // the length of that song; stored before startedSerial_
    std::atomic<bool> songAhead_{false}; // a song's frames are being written to the ring
    std::atomic<bool> held_{false};      // FarAhead: the real-time thread takes nothing
    std::atomic<quint64> joinSerial_{0}; // the song held for a join (playHeldForJoin), till joined or stopped
    std::atomic<bool> ready_{false};
    std::atomic<quint64> blocksRendered_{0};
    std::atomic<bool> resting_{false};
    WorkerThread thread_; // last: it starts when everything it uses is made
};

} // namespace tombolix
