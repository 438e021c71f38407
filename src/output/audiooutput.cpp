/*
 * Turns the players' holds, pauses and volume into calls on the mixer and on the link that runs
 * the back end. Hold and pause counts, with one single-shot timer, decide when the link opens and
 * closes. A change to pause or volume is stored in the mixer first, and then the back end, if one
 * plays, is asked under a MixLock to rewrite what it has queued. In the other direction the audio
 * side writes to an eventfd, whose notifier brings the signal back to the UI thread's event loop.
 */
#include "output/audiooutput.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tombolix {

namespace {
// The user's volume, and the output it is set on (UI thread).
double volumeNow = 1.0;
AudioOutput *liveOutput = nullptr;
} // namespace

std::shared_ptr<AudioOutput> AudioOutput::shared()
{
    // Weak, so this static does not keep the output alive: once the last holder lets go, lock()
    // gives null and the next call makes a new one.
    static std::weak_ptr<AudioOutput> instance;
    std::shared_ptr<AudioOutput> output = instance.lock();
    if (!output) {
        output.reset(new AudioOutput({}, Timing{kWatchMs, kIdleCloseMs}));
        instance = output;
    }
    return output;
}

std::shared_ptr<AudioOutput> AudioOutput::create(BackendFactory factory, Timing timing)
{
    Q_ASSERT(factory);
    return std::shared_ptr<AudioOutput>(new AudioOutput(std::move(factory), timing));
}

AudioOutput::AudioOutput(BackendFactory factory, Timing timing)
    : link_(mixer_, std::move(factory), timing.watchMs, [this] { signalFromAudio(); })
{
    // A volume set before this output existed, or on an earlier one, takes effect here.
    mixer_.setGain(static_cast<float>(volumeNow));
    liveOutput = this;

    // Non-blocking, so neither the audio thread's write nor the UI thread's read can stall on it.
    signalFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (signalFd_ >= 0) {
        signalNotifier_ = new QSocketNotifier(signalFd_, QSocketNotifier::Read, this);
        connect(signalNotifier_, &QSocketNotifier::activated, this, &AudioOutput::readSignal);
    } else {
        qWarning("Tombolix: no eventfd; songs will not move on by themselves");
    }
    idleTimer_.setSingleShot(true);
    idleTimer_.setInterval(timing.idleCloseMs);
    connect(&idleTimer_, &QTimer::timeout, this, &AudioOutput::closeWhenIdle);
}

AudioOutput::~AudioOutput()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (liveOutput == this)
        liveOutput = nullptr;
    link_.close(); // no back end wakes the eventfd after this
    // The notifier goes before the descriptor is closed, so it never watches a closed number.
    delete signalNotifier_;
    if (signalFd_ >= 0)
        ::close(signalFd_);
}

void AudioOutput::followSink()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (holds_ > 0)
        return;
    link_.followSink();
}

void AudioOutput::setAudibleWatcher(std::function<void(bool audible)> watcher)
{
    ServerLink::setAudibleWatcher(std::move(watcher));
}

bool AudioOutput::canFlush(int ownHolds) const
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const AudioBackend *backend = link_.playing();
    // With two holds and ownHolds 1, one hold belongs to another player, so the answer is false.
    return backend && backend->queueFrames() > 0 && holds_ - ownHolds == 0;
}

void AudioOutput::hold()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    ++holds_;
    // While paused the idle timer is left running, because a paused output closes even when held.
    if (pauses_ == 0)
        idleTimer_.stop();
    link_.open();
}

void AudioOutput::release()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // A release without a hold is ignored; only the step from 1 to 0 starts the countdown.
    if (holds_ > 0 && --holds_ == 0)
        idleTimer_.start();
}

void AudioOutput::pause()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (pauses_++ > 0)
        return;
    // Set before the rewrite, which mixes with the pause asked for at that moment.
    mixer_.setPaused(true);
    if (AudioBackend *backend = link_.playing()) {
        const MixLock lock(*this);
        backend->rewriteAhead(lock); // nothing where nothing is queued
    }
    // Nothing sounds until the resume: the output closes as an idle one does.
    if (isRunning())
        idleTimer_.start();
}

void AudioOutput::resume()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // Two pauses need two resumes: the first takes the count from 2 to 1 and returns here. An
    // unmatched resume does nothing.
    if (pauses_ == 0 || --pauses_ > 0)
        return;
    mixer_.setPaused(false);
    if (AudioBackend *backend = link_.playing()) {
        const MixLock lock(*this);
        backend->rewriteAhead(lock);
    } else {
        link_.open(); // closed while paused: what the mix retained plays on the new stream or device
    }
    if (holds_ > 0)
        idleTimer_.stop();
    else
        idleTimer_.start();
}

void AudioOutput::setVolume(double volume)
{
    if (liveOutput)
        TOMBOLIX_ASSERT_THREAD(liveOutput->ui_);
    volumeNow = std::clamp(volume, 0.0, 1.0);
    // Compared as float, the form the mixer stores, so setting the same volume again does not
    // rewrite the queue.
    if (!liveOutput || liveOutput->mixer_.gain() == static_cast<float>(volumeNow))
        return;
    liveOutput->mixer_.setGain(static_cast<float>(volumeNow));
    // A server plays a second behind the mix: what is queued is mixed again at the new gain.
    if (AudioBackend *backend = liveOutput->link_.playing()) {
        const MixLock lock(*liveOutput);
        backend->rewriteAhead(lock);
    }
}

double AudioOutput::volume()
{
    return volumeNow;
}

void AudioOutput::closeWhenIdle()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    // One hold and no pause keeps the output open; one hold and one pause lets it close.
    if (holds_ > 0 && pauses_ == 0)
        return;
    link_.close();
}

bool AudioOutput::addSource(AudioSource *source)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    return mixer_.addSource(source);
}

void AudioOutput::removeSource(AudioSource *source)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    mixer_.removeSource(source);
    // The slot is cleared first, then passes that may still have seen the source are waited out,
    // so the caller may free it afterwards.
    mixer_.synchronize();
}

AudioOutput::MixLock::MixLock(AudioOutput &output) : tombolix::MixLock(output.link_.pulling())
{
    TOMBOLIX_ASSERT_THREAD(output.ui_);
}

void AudioOutput::flush(const MixLock &lock)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (AudioBackend *backend = link_.playing())
        backend->flush(lock); // nothing where nothing is queued
}

void AudioOutput::cutAhead(const MixLock &lock)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    if (AudioBackend *backend = link_.playing())
        backend->cutAhead(lock); // nothing where nothing is queued
}

void AudioOutput::synchronize()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    mixer_.synchronize();
}

void AudioOutput::signalFromAudio()
{
    if (signalFd_ < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalFd_, &one, sizeof one);
}

void AudioOutput::readSignal()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    std::uint64_t count = 0;
    // The read resets the counter to zero, so three signals written before it lead to a single
    // emission.
    [[maybe_unused]] const ssize_t got = ::read(signalFd_, &count, sizeof count);
    // A server stream's thread wakes the same eventfd: the link sees to its stream first.
    link_.woken();
    Q_EMIT sourcesSignalled();
}

} // namespace tombolix
