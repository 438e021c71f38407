#pragma once

#include "audiosource.h"
#include "limiter.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <memory>

class QSocketNotifier;

namespace tombolix {

class NullSink;

// The one sound output of the process, shared by both players: a float stereo SDL2 stream that mixes
// every registered source and keeps the sum within full scale with a limiter. It opens when first started; with no device or sound server it runs a null
// sink in real time instead, and it goes back to a device when one appears. A lost device (unplugged,
// server restarted) is reopened, or replaced by the null sink until it returns.
//
// Threading: every member function is for the UI thread, except signalFromAudio(). Sources render on
// the audio thread: the SDL callback, or the null sink's thread, never both at once. The audio thread
// reads the source slots through atomics and takes no lock.
class AudioOutput : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSources = 8;

    // The process's output, created on first use; it closes when the last holder lets go.
    static std::shared_ptr<AudioOutput> shared();
    ~AudioOutput() override;

    // The rate every source renders at. Fixed for the life of the output: the device's preferred rate
    // when the output was created, and 48 kHz when that is unknown. A device that later comes up at
    // another rate is fed through SDL's converter.
    int sampleRate() const { return rate_; }
    // Frames the device asks for at a time (about 10 ms).
    int periodFrames() const { return periodFrames_; }

    // How long the stream keeps running after the last hold is released: long enough for released
    // notes to ring out and for the next song of a list to start on a running stream.
    static constexpr int kIdleCloseMs = 5000;

    // A player starts sounding: the stream runs (the default device, or the null sink when none opens)
    // until every hold has been released and kIdleCloseMs have passed; then it closes, so an idle
    // program costs neither processor time nor a stream in the sound server.
    void hold();
    // The player that held the stream has stopped sounding.
    void release();
    bool isRunning() const;
    bool onNullSink() const { return nullSink_ != nullptr; }
    // The SDL device now open, or 0 (none, or the null sink).
    quint32 deviceId() const { return device_; }
    // How many times a device has been opened (SDL may hand out the same id again), for diagnostics.
    int devicesOpened() const { return devicesOpened_; }

    // Adds a source to the mix; false when every slot is taken.
    bool addSource(AudioSource *source);
    // Takes a source out of the mix; on return the audio thread no longer touches it.
    void removeSource(AudioSource *source);
    // Returns once every mix pass that may have seen the slots or objects as they were before the call
    // has finished: after unpublishing something the audio thread reads, call this before freeing it.
    void synchronize();

    // The longest a mix pass has taken since the last reset, in microseconds of wall-clock time: the
    // real-time thread must never wait for anything, so this stays far below one period.
    qint64 longestMixMicros() const { return longestMixNs_.load(std::memory_order_relaxed) / 1000; }
    void resetLongestMix() { longestMixNs_.store(0, std::memory_order_relaxed); }

    // Audio thread (any thread): wakes the UI thread, which then emits sourcesSignalled(). No lock, no
    // allocation: one write to an eventfd.
    void signalFromAudio();

Q_SIGNALS:
    // UI thread, from the event loop: some source called signalFromAudio() since the last emission.
    void sourcesSignalled();

private:
    AudioOutput();
    void mix(float *out, int frames);
    static void deviceCallback(void *self, unsigned char *stream, int bytes);
    bool initDriver();
    bool openDevice();
    void closeDevice();
    void startNullSink();
    void start();
    void closeWhenIdle();
    void watch();
    void readSignal();

    bool eventsReady_ = false;
    bool driverReady_ = false;
    int rate_ = 48000; // kept when the device does not say what it prefers
    int periodFrames_ = 512;
    quint32 device_ = 0;
    int devicesOpened_ = 0;
    bool driverMissingSaid_ = false;
    std::unique_ptr<NullSink> nullSink_;
    QTimer watchTimer_;
    QTimer idleTimer_;
    int holds_ = 0;
    int retryTicks_ = 0;     // watch ticks until the next try for a device while on the null sink
    int retryInterval_ = 0;  // grows while no device appears

    Limiter limiter_{48000}; // audio thread only; made again for the output's rate
    std::array<std::atomic<AudioSource *>, kMaxSources> sources_{};
    std::atomic<quint64> mixStarts_{0};
    std::atomic<quint64> mixEnds_{0};
    std::atomic<qint64> longestMixNs_{0};
    int signalFd_ = -1;
    QSocketNotifier *signalNotifier_ = nullptr;
};

} // namespace tombolix
