#pragma once

#include "mixing/audiosource.h"
#include "mixing/mixer.h"
#include "output/backends/audiobackend.h"
#include "output/serverlink.h"
#include "realtime/threadaffinity.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tombolix {

// The one sound output of the process, shared by both players: a float stereo stream that mixes every
// registered source and keeps the sum within full scale with a limiter. It is the players' front: their
// sources, their holds and the idle close, flush, pause, and the user's volume.
//
// What plays the mix is an AudioBackend its ServerLink chooses, starts, watches and replaces: a sound
// server's stream with about a second queued where one answers, else an SDL2 device, and a null sink in
// real time when neither plays. Commands still sound at once on a server: flush() drops what is queued and
// not yet heard, and each song's end is reported when it is heard, not when it is queued. The output opens
// its back end when first held and closes it when idle.
//
// Threading: every member function is for the UI thread, except signalFromAudio(). Sources render on
// the audio thread: the SDL callback, the server stream's thread, or the null sink's thread, never two
// at once. The audio thread reads the source slots through atomics and takes no lock the UI thread
// holds for longer than a flush.
class AudioOutput : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSources = Mixer::kMaxSources;

    // The process's output, created on first use; it closes when the last holder lets go.
    static std::shared_ptr<AudioOutput> shared();
    ~AudioOutput() override;

    // The rate every source renders at. On a server, the rate of the sink the stream plays on: asked
    // when the output is made, and changed by followSink() when a song begins after the sink changed.
    // Elsewhere fixed for the life of the output: the device's preferred rate when the output was
    // created, and 48 kHz when that is unknown; a device that later comes up at another rate is fed
    // through SDL's converter.
    int sampleRate() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return link_.rate();
    }
    // A song is about to begin, and no player holds the output: when the server's sink now plays at
    // another rate than sampleRate() (a new default sink, or the sink's own rate changed), the stream
    // is opened again at the sink's rate, so that the server resamples nothing. What was queued is
    // dropped, as a flush would. The caller then makes its sources again at sampleRate() if it changed.
    void followSink();
    // Frames an SDL device asks for at a time: large enough to ride out a busy scheduler.
    int periodFrames() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return link_.periodFrames();
    }
    // True when the output talks to a sound server of its own and flushes what it queued.
    bool onServer() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return link_.onServer();
    }
    // Audio queued with the server (the stream's target length), in milliseconds.
    static constexpr int kServerQueueMs = tombolix::kServerQueueMs;

    // How long the stream keeps running after the last hold is released: long enough for released
    // notes to ring out and for the next song of a list to start on a running stream.
    static constexpr int kIdleCloseMs = 5000;
    // How often the output looks at its back end (ServerLink::kWatchMs).
    static constexpr int kWatchMs = ServerLink::kWatchMs;

    // Opens the back end that plays where no server does (for the process's own output: the default SDL
    // device) at the output's rate, pulling `mixer`; null when none opens, and the null sink stands in.
    using BackendFactory = ServerLink::DeviceFactory;
    struct Timing {
        int watchMs;     // in place of kWatchMs
        int idleCloseMs; // in place of kIdleCloseMs
    };
    // An output of its own (not shared()) whose back ends all come from `factory`, at 48 kHz: no server
    // is asked and no SDL driver started. It is opened, watched, replaced and closed as the process's
    // output is, on `timing`. For tests.
    static std::shared_ptr<AudioOutput> create(BackendFactory factory, Timing timing);

    // A player starts sounding: the stream runs (the default device, or the null sink when none opens)
    // until every hold has been released and kIdleCloseMs have passed; then it closes, so an idle
    // program costs neither processor time nor a stream in the sound server.
    void hold();
    // The player that held the stream has stopped sounding.
    void release();
    bool isRunning() const { return link_.isRunning(); }
    bool onNullSink() const { return link_.onNullSink(); }
    bool onServerStream() const { return link_.onServerStream(); }
    // The SDL device now open, or 0 (none, or the null sink).
    quint32 deviceId() const { return link_.deviceId(); }
    // How many times a device has been opened (SDL may hand out the same id again), for diagnostics.
    int devicesOpened() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return link_.devicesOpened();
    }
    // The UI thread's watch runs: while a stream connects, on a device, or while the null sink stands in;
    // never while a server stream plays (its thread wakes the UI thread instead). For diagnostics.
    bool watching() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return link_.watching();
    }

    // Adds a source to the mix; false when every slot is taken.
    bool addSource(AudioSource *source);
    // Takes a source out of the mix; on return the audio thread no longer touches it.
    void removeSource(AudioSource *source);
    // Returns once every mix pass that may have seen the slots or objects as they were before the call
    // has finished: after unpublishing something the audio thread reads, call this before freeing it.
    void synchronize();
    // True when a flush() now would drop nothing but what the calling player queued: no other player
    // holds the output (`ownHolds`: 1 when the caller holds it itself).
    bool canFlush(int ownHolds) const;
    // While it lives, no mix pass runs (on a server; elsewhere nothing is queued to flush, and it holds
    // nothing): AudioBackend::lock() of the back end that pulls the mix (ServerLink::pulling). Hold it only for a few stores
    // and a flush: the server's thread waits for it. Never join a thread, close a file or free a stream
    // while holding it: move what goes out of the voice under it, and destroy that after it is released.
    // UI thread only.
    class MixLock : public tombolix::MixLock {
    public:
        explicit MixLock(AudioOutput &output);
    };

    // Under `lock`, taken before the sources changed: on a back end that queues (a server), everything
    // queued and not yet heard is dropped and the mix goes on from what the sources give now, heard at
    // once; ends queued and not heard are reported now (AudioBackend::flush). A server's UI thread mixes
    // at most PulseStream::kFlushWriteMs of it itself; the stream's thread writes the rest. Elsewhere
    // nothing is queued: a no-op.
    void flush(const MixLock &lock);
    // As flush(), without the click of a cut: on a server the queue is written again from just ahead
    // of the frame being heard, where what was queued fades out (Mixer::cutAfterFade) and what the
    // sources give now fades in (AudioBackend::cutAhead). The sources cut away must have been silenced
    // at once (a fade of their own would sound in the new part). Elsewhere a no-op.
    void cutAhead(const MixLock &lock);

    // Every player's sound holds where it is heard, after a short fade (Mixer::kFadeFrames), until
    // resume(); one call per caller, counted: the output resumes when every pause has been resumed. On a
    // back end that queues (a server) the queue is written again in place from just ahead of the frame
    // being heard (AudioBackend::rewriteAhead): the fade falls there, and the frames after it play from the mix's
    // ring on resume, so no frame is lost, repeated or moved; song ends not yet heard stay on their frames. A paused output closes as
    // an idle one does (kIdleCloseMs after the pause), keeping what it retained, and opens again on
    // resume. UI thread.
    void pause();
    void resume();
    bool paused() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return pauses_ > 0;
    }
    // The user's volume, 0 to 1, for the process's output now and later ones: a gain ramped over
    // Mixer::kGainRampFrames, before the limiter; on a server the queue is written again at the new gain
    // from just ahead of the listener, as for a pause. UI thread.
    static void setVolume(double volume);
    static double volume();

    // The longest a mix pass has taken since the last reset, in microseconds of wall-clock time: the
    // real-time thread must never wait for anything, so this stays far below one period.
    qint64 longestMixMicros() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return mixer_.longestMixNs() / 1000;
    }
    void resetLongestMix()
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        mixer_.resetLongestMix();
    }

    // Audio thread (any thread): wakes the UI thread, which then emits sourcesSignalled(). No lock, no
    // allocation: one write to an eventfd.
    void signalFromAudio();
    // A player that began a song after another player's says so (MediaPlayer::cueBegan) before the end
    // that song followed is reported: a player that saw a song of its own end calls this first.
    void announceBegins() { Q_EMIT songsBegan(); }

    // Told on the UI thread whenever what plays stops or starts reaching a server or device: false when
    // the null sink stands in, true when a server or device takes over again. Process-wide, so it may be
    // set before any output exists; one watcher.
    static void setAudibleWatcher(std::function<void(bool audible)> watcher);

Q_SIGNALS:
    // UI thread, from the event loop: some source called signalFromAudio() since the last emission.
    void sourcesSignalled();
    // UI thread: a song begun after another source's may have been heard to begin. Emitted before every
    // sourcesSignalled(), and by announceBegins().
    void songsBegan();

private:
    // A null `factory`: the process's own choice, a server or an SDL device.
    AudioOutput(BackendFactory factory, Timing timing);
    void closeWhenIdle();
    void readSignal();

    ThreadAffinity ui_; // the thread that made the output: every member but the audio thread's
    // Pulled by the one back end that runs; its limiter is made again for the output's rate.
    Mixer mixer_{48000};
    int signalFd_ = -1;
    QSocketNotifier *signalNotifier_ = nullptr;
    QTimer idleTimer_;
    int holds_ = 0;
    int pauses_ = 0;
    // Chooses, starts, watches and replaces what pulls mixer_; made after it and freed before it.
    ServerLink link_;
};

} // namespace tombolix
