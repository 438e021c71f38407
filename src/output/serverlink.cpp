#include "output/serverlink.h"

#include "mixing/mixer.h"
#include "output/backends/nullsink.h"
#include "output/backends/pulsestream.h"
#include "output/backends/sdldevice.h"

#include <QDebug>

#include <SDL2/SDL.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

namespace tombolix {

namespace {
// While on the null sink, look for a device after this many watch ticks at first, then less and less
// often: every try of a missing ALSA device prints to standard error.
constexpr int kFirstRetryTicks = 8;
constexpr int kMaxRetryTicks = 120;
// A server is tried again this often while none answers: a try costs a refused connection, and sound
// should be back soon after the server is.
constexpr int kServerRetryTicks = 4;
// How long the UI thread waits for a server that has said nothing for this long, when the output is made
// (its sink) or starts (its stream): a live server answers each step within milliseconds, so a song
// starts on the server at once; one that accepts and never answers costs no more than this, and is then
// left to answer (or not) on the stream's own thread while the songs go on.
constexpr qint64 kQuietWaitMs = 40;
// The whole of such a wait, however often the server answers.
constexpr qint64 kAnsweringWaitMs = 1000;
// A stream that has not connected after this long plays nothing meanwhile: the null sink takes over
// (the songs go on) while the stream keeps trying.
constexpr qint64 kConnectGraceMs = 1000;
// A connection still not answered after this long is given up and tried afresh (a server restarted on
// the same socket answers the new one).
constexpr qint64 kConnectGiveUpMs = 5000;
// A device's period: about 40 ms, which a busy scheduler does not outlast.
constexpr int kDevicePeriodRateDivisor = 25;

// The server's own stream unless the user (or a test) names SDL drivers and PulseAudio's is not one.
bool serverWanted()
{
    const QByteArray drivers = qgetenv("SDL_AUDIODRIVER");
    if (drivers.isEmpty())
        return true;
    for (const QByteArray &driver : drivers.split(',')) {
        if (driver.trimmed() == "pulseaudio" || driver.trimmed() == "pipewire")
            return true;
    }
    return false;
}
} // namespace

void ServerLink::waitForServer(const PulseStream &stream, bool (*done)(const PulseStream &))
{
    QElapsedTimer waited;
    waited.start();
    while (!done(stream) && !stream.failed() && waited.elapsed() < kAnsweringWaitMs) {
        // Quiet for kQuietWaitMs: since the wait began, or since the server's last answer.
        if ((!stream.spoken() || stream.silentMs() >= kQuietWaitMs) && waited.elapsed() >= kQuietWaitMs)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ServerLink::ServerLink(Mixer &mixer, DeviceFactory factory, int watchMs, std::function<void()> wake)
    : mixer_(mixer), wake_(std::move(wake)), openDevice_(std::move(factory))
{
    if (!openDevice_)
        chooseBackend();
    setRate(rate_);
    watchTimer_.setInterval(watchMs);
    QObject::connect(&watchTimer_, &QTimer::timeout, &watchTimer_, [this] { watch(); });
}

void ServerLink::chooseBackend()
{
    // SDL must not take over SIGINT and SIGTERM from the Qt application.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    eventsReady_ = SDL_InitSubSystem(SDL_INIT_EVENTS) == 0;
    if (serverWanted()) {
        // A server that refuses (none runs) says so at once and the output is a device. One that has not
        // answered when the wait ends is a server all the same: a device would reach it too (ALSA's pulse
        // plugin), and there is no telling a slow one from a hung one. The stream is then made at the
        // usual rate and follows the sink's once it answers.
        if (const std::unique_ptr<PulseStream> probe = PulseStream::probe()) {
            waitForServer(*probe, [](const PulseStream &stream) { return stream.answered(); });
            if (probe->answered()) {
                serverBackend_ = true;
                serverAnswered_ = true;
                // A server that answers without saying a rate still plays ours.
                if (const PulseStream::Sink sink = probe->sink(); sink.rate >= 8000 && sink.rate <= 192000) {
                    rate_ = sink.rate;
                    serverSixteenBit_ = sink.sixteenBit;
                }
            } else if (!probe->failed()) {
                qDebug("Tombolix: the sound server has not answered yet");
                serverBackend_ = true;
            }
        } // the probe's destructor disconnects, which cancels a question still unanswered
    }
    if (!serverBackend_ && initDriver()) {
        SDL_AudioSpec preferred{};
        if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq >= 8000 &&
            preferred.freq <= 192000)
            rate_ = preferred.freq;
    }
    openDevice_ = [this](Mixer &mixer, int rate, int periodFrames) -> std::unique_ptr<AudioBackend> {
        if (!initDriver())
            return nullptr;
        return SdlDevice::open(mixer, rate, periodFrames);
    };
}

ServerLink::~ServerLink()
{
    watchTimer_.stop();
    backend_.reset(); // returns after its last mix pass
    pending_.reset();
    if (driverReady_)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (eventsReady_)
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// UI thread, while no audio thread runs.
void ServerLink::setRate(int rate)
{
    rate_ = rate;
    // A power of two, as SDL prefers.
    periodFrames_ = static_cast<int>(std::bit_ceil(static_cast<unsigned>(rate_ / kDevicePeriodRateDivisor)));
    mixer_.setRate(rate_);
}

void ServerLink::followSink()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (!serverBackend_ || onNullSink())
        return;
    const PulseStream *stream = serverStream();
    const PulseStream::Sink sink = stream ? stream->sink() : PulseStream::Sink{lastSinkRate_, lastSinkSixteenBit_};
    if (sink.rate < 8000 || sink.rate > 192000 || (sink.rate == rate_ && sink.sixteenBit == serverSixteenBit_))
        return;
    const bool running = stream != nullptr;
    if (running) {
        qDebug("Tombolix: the sound server's sink now plays %s at %d Hz; following it",
               sink.sixteenBit ? "16-bit" : "float or 24/32-bit", sink.rate);
        backend_.reset(); // its thread has mixed for the last time
    }
    pending_.reset(); // it was for the old rate
    pendingLive_ = false;
    lastSinkRate_ = 0;
    serverSixteenBit_ = sink.sixteenBit;
    setRate(sink.rate);
    // The new stream connects on its own thread; the song waits for it (or, if the server does not
    // answer in time, plays to the null sink).
    if (running)
        openServer();
}

bool ServerLink::initDriver()
{
    if (!driverReady_) {
        driverReady_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        if (!driverReady_ && !driverMissingSaid_) {
            qDebug("Tombolix: no audio driver (%s)", SDL_GetError());
            driverMissingSaid_ = true;
        }
    }
    return driverReady_;
}

namespace {
std::function<void(bool)> &audibleWatcher()
{
    static std::function<void(bool)> watcher;
    return watcher;
}
bool audibleNow = true; // as last told; a server or device is assumed until the null sink stands in
} // namespace

void ServerLink::setAudibleWatcher(std::function<void(bool audible)> watcher)
{
    audibleWatcher() = std::move(watcher);
}

void ServerLink::setAudible(bool audible)
{
    if (audible == audibleNow)
        return;
    audibleNow = audible;
    if (audibleWatcher())
        audibleWatcher()(audible);
}

bool ServerLink::isRunning() const
{
    return backend_ != nullptr || pending_ != nullptr;
}

bool ServerLink::onNullSink() const
{
    return backend_ && backend_->kind() == AudioBackend::Kind::Null;
}

bool ServerLink::onServerStream() const
{
    return backend_ && backend_->kind() == AudioBackend::Kind::Server;
}

AudioBackend *ServerLink::pulling() const
{
    return backend_ ? backend_.get() : pendingLive_ ? pending_.get() : nullptr;
}

PulseStream *ServerLink::serverStream() const
{
    return dynamic_cast<PulseStream *>(backend_.get());
}

void ServerLink::close()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    watchTimer_.stop();
    if (const PulseStream *stream = serverStream()) {
        lastSinkRate_ = stream->sink().rate;
        lastSinkSixteenBit_ = stream->sink().sixteenBit;
    }
    backend_.reset();
    pending_.reset();
    pendingLive_ = false;
}

void ServerLink::open()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (isRunning())
        return;
    if (serverBackend_) {
        // A live server has the stream ready within milliseconds, and the song begins there. Otherwise
        // nothing mixes until it is ready, or until the null sink takes over from a server that does not
        // answer (the watch).
        openServer();
        watchTimer_.start();
        return;
    }
    // Device events from while the output was closed are old news, and SDL hands out device ids again.
    if (eventsReady_)
        SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);
    if ((backend_ = openDevice())) {
        backend_->start();
        setAudible(true);
    } else {
        startNullSink();
    }
    watchTimer_.start();
}

std::unique_ptr<AudioBackend> ServerLink::openDevice()
{
    std::unique_ptr<AudioBackend> device = openDevice_(mixer_, rate_, periodFrames_);
    if (device)
        ++devicesOpened_;
    return device;
}

quint32 ServerLink::deviceId() const
{
    const auto *device = dynamic_cast<const SdlDevice *>(backend_.get());
    return device ? device->id() : 0;
}

void ServerLink::beginServer()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    pending_ = PulseStream::begin(mixer_, {rate_, serverSixteenBit_}, wake_);
    pendingLive_ = false;
    pendingSince_.start();
    // A connection that never answers wakes nobody: the watch gives up on it in time.
    watchTimer_.start();
}

void ServerLink::openServer()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    beginServer();
    if (!pending_)
        return;
    // Nothing else pulls the mixer: the stream does from the moment the server first asks, as a stream
    // that had opened at once would.
    if (!backend_) {
        mixer_.resetTimeline();
        pending_->start();
        pendingLive_ = true;
    }
    // A server that has not answered lately is not waited for at all.
    if (serverAnswered_)
        waitForServer(*pending_, [](const PulseStream &stream) { return stream.ready(); });
    if (pending_->ready())
        serverReady();
    else
        serverAnswered_ = false;
}

// A stream that was connecting is ready: it takes over from the null sink (or from nothing), at once.
void ServerLink::serverReady()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const bool wasSilent = onNullSink();
    if (!pendingLive_) {
        backend_.reset(); // the null sink has pulled for the last time: one back end mixes at a time
        mixer_.resetTimeline();
    }
    backend_ = std::move(pending_);
    pendingLive_ = false;
    serverAnswered_ = true;
    backend_->start(); // nothing when it already pulls
    if (wasSilent)
        qDebug("Tombolix: sound server back");
    setAudible(true);
}

// UI thread: how a stream that is connecting, or one that plays, is getting on. Never waits for the
// server: it reads what the stream's thread found out.
void ServerLink::watchServer()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (const PulseStream *stream = serverStream()) {
        if (!stream->stopped()) {
            // Its thread wakes this one when it fails or its server falls silent (readSignal): a
            // playing stream costs the UI thread no timer.
            watchTimer_.stop();
            return;
        }
        qDebug(stream->failed() ? "Tombolix: sound server lost; playing to a null sink until it returns"
                                : "Tombolix: sound server stopped answering; playing to a null sink until it does");
        backend_.reset(); // only closes its socket
        serverAnswered_ = false;
        startNullSink();
        beginServer();
        return;
    }
    if (pending_) {
        if (pending_->ready()) {
            serverReady();
            return;
        }
        const qint64 waited = pendingSince_.elapsed();
        if (pending_->failed() || waited >= kConnectGiveUpMs) {
            pending_.reset();
            pendingLive_ = false;
            retryTicks_ = kServerRetryTicks;
        }
        if (pending_ && pendingLive_ && waited >= kConnectGraceMs) {
            // It may pull the mixer whenever the server answers: the null sink takes over from it, and
            // the next stream waits to be made live.
            pending_.reset();
            startNullSink();
            beginServer();
            return;
        }
        // Songs go on meanwhile, in real time, unheard.
        if (!onNullSink() && (!pending_ || waited >= kConnectGraceMs))
            startNullSink();
        return;
    }
    if (onNullSink() && --retryTicks_ <= 0)
        beginServer();
}

void ServerLink::startNullSink()
{
    backend_.reset(); // one back end mixes at a time
    mixer_.resetTimeline();
    backend_ = std::make_unique<NullSink>(mixer_, rate_, periodFrames_);
    backend_->start();
    retryInterval_ = serverBackend_ ? kServerRetryTicks : kFirstRetryTicks;
    retryTicks_ = retryInterval_;
    setAudible(false);
}

// Device events come from SDL's own threads into its event queue; only the audio ones are taken here.
void ServerLink::watch()
{
    if (serverBackend_) {
        watchServer();
        return;
    }
    // A device (or the back end the output was made with) plays, or the null sink stands in for one.
    const bool playing = backend_ && !onNullSink();
    const quint32 id = deviceId();
    bool lost = playing && backend_->stopped();
    bool added = false;
    if (eventsReady_) {
        SDL_Event events[16];
        int n;
        while ((n = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED)) > 0) {
            for (int i = 0; i < n; ++i) {
                const SDL_AudioDeviceEvent &e = events[i].adevice;
                if (e.iscapture)
                    continue;
                if (e.type == SDL_AUDIODEVICEREMOVED && id != 0 && e.which == id)
                    lost = true;
                else if (e.type == SDL_AUDIODEVICEADDED)
                    added = true;
            }
        }
    }

    if (playing) {
        if (!lost)
            return;
        qDebug("Tombolix: audio device lost; reopening");
        backend_.reset(); // returns after the callback has run for the last time
        if ((backend_ = openDevice())) {
            backend_->start();
            return;
        }
        startNullSink();
        return;
    }

    if (!onNullSink() || (!added && --retryTicks_ > 0))
        return;
    if (std::unique_ptr<AudioBackend> device = openDevice()) {
        backend_ = std::move(device); // the null sink has pulled for the last time before the device starts
        backend_->start();
        qDebug("Tombolix: audio device back");
        setAudible(true);
        return;
    }
    retryInterval_ = std::min(retryInterval_ * 2, kMaxRetryTicks);
    retryTicks_ = retryInterval_;
}

void ServerLink::woken()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A connecting stream wakes the same way when it is ready or has failed.
    if (pending_ && (pending_->ready() || pending_->failed()))
        watchServer();
    else if (const PulseStream *stream = serverStream(); stream && stream->stopped())
        watchServer();
}

} // namespace tombolix
