#pragma once

#include "output/backends/audiobackend.h"
#include "realtime/threadaffinity.h"

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>

namespace tombolix {

class Mixer;
class PulseStream;

// The output's link to what plays its mix. Where a PulseAudio server answers (PipeWire serves the same
// protocol), a stream of the server's own with about a second queued, so a busy machine never starves it
// and it wakes a few times a second. Otherwise (plain ALSA, or an SDL driver named in SDL_AUDIODRIVER)
// an SDL2 device with a short period. With no device or server the null sink plays in real time instead,
// and the link goes back to a device or server when one appears. The link chooses the back end when it is
// made, starts it, watches it on a timer, retries what is missing, replaces what stops, follows the
// server's sink to its rate, and closes it when told; whichever plays pulls the Mixer it was given.
//
// Threading: every member function is for the thread that made the link (the output's, the UI thread).
// The back ends it starts pull the mixer on their own audio threads and wake that thread through `wake`.
class ServerLink {
public:
    // Opens the back end that plays where no server does (for the process's own output: the default SDL
    // device) at the link's rate, pulling `mixer`; null when none opens, and the null sink stands in.
    using DeviceFactory = std::function<std::unique_ptr<AudioBackend>(Mixer &mixer, int rate, int periodFrames)>;

    // How often the link looks at its back end: a server's silence, a device's loss, a device's return.
    static constexpr int kWatchMs = 250;

    // A null `factory`: the process's own choice, a server or an SDL device, made here (the server is
    // asked, briefly, for its sink). Otherwise every back end comes from `factory` at 48 kHz: no server
    // is asked and no SDL driver started. Looks at the back end every `watchMs` while it must; `wake` is
    // called on a server stream's thread when it is ready, fails or falls silent.
    ServerLink(Mixer &mixer, DeviceFactory factory, int watchMs, std::function<void()> wake);
    ~ServerLink();
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    // The rate the mixer runs at and every source renders at: on a server the sink's, elsewhere fixed.
    int rate() const { return rate_; }
    // Frames an SDL device asks for at a time: large enough to ride out a busy scheduler.
    int periodFrames() const { return periodFrames_; }
    // True when the link talks to a sound server of its own.
    bool onServer() const { return serverBackend_; }

    // Nothing runs: a server's stream begins connecting (and plays once ready), else a device opens,
    // else the null sink plays. Then the watch runs. Nothing when a back end already runs.
    void open();
    // Every back end stops and is freed (each returns after its last mix pass); the watch stops. What the
    // server's stream last heard of its sink is kept for followSink().
    void close();
    // When the server's sink now plays at another rate or format than the stream's, the stream is opened
    // again to suit it, dropping what was queued, and the mixer follows the new rate. Only when no player
    // holds the output (the caller sees to that), and never while the null sink stands in.
    void followSink();
    // On the UI thread after `wake`: a connecting stream that is ready or has failed, or a playing one
    // that stopped, is dealt with at once rather than at the next watch.
    void woken();

    // The back end that plays (server stream, device or null sink), or null.
    AudioBackend *playing() const { return backend_.get(); }
    // The back end that pulls the mixer: the one that plays, else a connecting stream already made live.
    // What the output's MixLock locks.
    AudioBackend *pulling() const;
    bool isRunning() const;
    bool onNullSink() const;
    bool onServerStream() const;
    // The SDL device now open, or 0 (none, or the null sink).
    quint32 deviceId() const;
    // How many times a device has been opened (SDL may hand out the same id again), for diagnostics.
    int devicesOpened() const { return devicesOpened_; }
    // The watch runs: while a stream connects, on a device, or while the null sink stands in; never while
    // a server stream plays (its thread wakes the UI thread instead).
    bool watching() const { return watchTimer_.isActive(); }

    // Told on the UI thread whenever what plays stops or starts reaching a server or device: false when
    // the null sink stands in, true when a server or device takes over again. Process-wide, so it may be
    // set before any link exists; one watcher.
    static void setAudibleWatcher(std::function<void(bool audible)> watcher);

private:
    // Asks for a server, else readies SDL; sets the rate and the factory of SDL devices.
    void chooseBackend();
    // The server stream that plays, or null.
    PulseStream *serverStream() const;
    void beginServer();
    void openServer();
    // Waits on the UI thread, briefly, for what a live server answers at once: never longer than a
    // short quiet, so a server that does not answer holds nothing up.
    static void waitForServer(const PulseStream &stream, bool (*done)(const PulseStream &));
    void serverReady();
    void watchServer();
    bool initDriver();
    std::unique_ptr<AudioBackend> openDevice();
    void startNullSink();
    void setRate(int rate);
    void watch();
    static void setAudible(bool audible);

    Mixer &mixer_; // pulled by the one back end that runs (backend_, or pending_ once live)
    std::function<void()> wake_;
    bool serverBackend_ = false;
    DeviceFactory openDevice_; // where no server plays: an SDL device, or what the maker gave
    // The back end that pulls the mixer: the server's stream, a device or the null sink; at most one.
    std::unique_ptr<AudioBackend> backend_;
    std::unique_ptr<PulseStream> pending_; // a server stream connecting on its own thread, not yet mixing
    QElapsedTimer pendingSince_;
    bool pendingLive_ = false; // it pulls the mixer once the server asks (no other back end runs)
    bool serverAnswered_ = false; // the last probe or stream heard the server: a new stream is waited for
    bool eventsReady_ = false;
    bool driverReady_ = false;
    int rate_ = 48000; // kept when the device does not say what it prefers
    bool serverSixteenBit_ = false; // the server's sink is 16-bit: so is the stream
    // The server's sink as the last stream heard of it before it closed (rate 0: nothing heard).
    int lastSinkRate_ = 0;
    bool lastSinkSixteenBit_ = false;
    int periodFrames_ = 512;
    int devicesOpened_ = 0;
    bool driverMissingSaid_ = false;
    QTimer watchTimer_;
    int retryTicks_ = 0;    // watch ticks until the next try for a device while on the null sink
    int retryInterval_ = 0; // grows while no device appears
    ThreadAffinity ui_;     // the thread that made the link: every member
};

} // namespace tombolix
