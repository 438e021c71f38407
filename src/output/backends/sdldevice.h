#pragma once

#include "output/backends/audiobackend.h"
#include "realtime/threadaffinity.h"

#include <QtGlobal>

#include <memory>

namespace tombolix {

class Mixer;

// The output's SDL2 device (plain ALSA, or the dummy and disk drivers the tests use): float stereo at
// the output's rate with a period of its own, pulling the mix in SDL's audio callback. It plays what it
// is given at once, so nothing is queued and nothing is flushed: the mix needs no lock of its own.
//
// Threading: opened, started, asked and closed on the thread that owns the output; the callback runs on
// SDL's audio thread. The SDL audio subsystem must be initialised first (AudioOutput does it).
class SdlDevice final : public AudioBackend {
public:
    // The default device, or null when none opens (SDL says why on standard error in debug output).
    static std::unique_ptr<SdlDevice> open(Mixer &mixer, int rate, int periodFrames);
    // Returns after the callback has run for the last time.
    ~SdlDevice() override;

    Kind kind() const override { return Kind::Device; }
    // The callback starts pulling.
    void start() override;
    // SDL stopped the device (it went away).
    bool stopped() const override;
    int queueFrames() const override { return 0; }
    void flush(const MixLock &) override {}
    void rewriteAhead(const MixLock &) override {}
    void cutAhead(const MixLock &) override {}
    void lock() override {}
    void unlock() override {}
    // SDL's id for it (SDL may hand the same id out again after a close).
    quint32 id() const
    {
        TOMBOLIX_ASSERT_THREAD(owner_);
        return id_;
    }

private:
    explicit SdlDevice(Mixer &mixer) : mixer_(mixer) {}
    static void callback(void *self, unsigned char *stream, int bytes);

    Mixer &mixer_;
    quint32 id_ = 0;
    ThreadAffinity owner_; // the thread that opened the device: the output's
};

} // namespace tombolix
