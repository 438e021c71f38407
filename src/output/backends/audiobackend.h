#pragma once

namespace tombolix {

// What a sound server's stream keeps queued ahead of the listener (its target length), in milliseconds.
inline constexpr int kServerQueueMs = 1000;

class MixLock;

// What pulls the output's Mixer and takes the sound somewhere: a sound server's stream (PulseStream), an
// SDL device (SdlDevice), a thread that throws the sound away in real time (NullSink), or a test's fake.
// The output's ServerLink chooses one, starts it, watches it and replaces it when it stops; this is all
// the output and its link ask of whichever plays. A back end pulls the Mixer it was made with and reaches into no other class.
//
// Threading: made, started, asked and destroyed on the output's thread (the UI thread); the pulling
// happens on the back end's own audio thread (or, for a test's fake, where the test steps it). The
// destructor returns after the last mix pass.
class AudioBackend {
public:
    // For diagnostics and the output's own choices: which of the three kinds plays.
    enum class Kind {
        Server, // a stream of a sound server's, with a queue the server plays from
        Device, // a device that plays what it is given at once
        Null,   // nothing hears it: the mix is pulled in real time and thrown away
    };

    virtual ~AudioBackend() = default;
    AudioBackend(const AudioBackend &) = delete;
    AudioBackend &operator=(const AudioBackend &) = delete;

    virtual Kind kind() const = 0;

    // While no other back end pulls the mixer: this one pulls it from now on, from the frame the mixer's
    // time line is at. Called again, it does nothing.
    virtual void start() = 0;
    // It went away, failed or stopped answering: the output replaces it.
    virtual bool stopped() const = 0;

    // The most it keeps queued ahead of the listener, in frames; 0 for one that plays what it is given at
    // once, whose flush(), rewriteAhead() and cutAhead() then do nothing.
    virtual int queueFrames() const = 0;
    // Under the output's MixLock: what is queued and not yet heard is dropped, and the mix goes on from
    // what the sources give now, heard at once; ends queued and not heard are reported now.
    virtual void flush(const MixLock &) = 0;
    // Under the output's MixLock: the queue is written again in place from just ahead of the listener,
    // with the pause and gain the mix is asked for now (Mixer::rewindTo).
    virtual void rewriteAhead(const MixLock &) = 0;
    // Under the output's MixLock: a flush() that fades. The queue is written again from just ahead of
    // the listener, what was queued fading out there and the sources' frames fading in after it
    // (Mixer::cutAfterFade); where nothing can be written again (a stream run dry, a mix faded out), a
    // flush().
    virtual void cutAhead(const MixLock &) = 0;

    // No mix pass runs between lock() and unlock(); they nest. Nothing where the mix runs in a callback
    // that queues nothing (nothing there to flush or write again).
    virtual void lock() = 0;
    virtual void unlock() = 0;

protected:
    AudioBackend() = default;
};

// Held while the sources change: no mix pass of `backend` (none: nothing to hold) runs meanwhile, so a
// pass sees the sources either all before the change or all after it. Taken on the output's thread
// (AudioOutput::MixLock names the back end that plays).
class MixLock {
public:
    explicit MixLock(AudioBackend *backend) : backend_(backend)
    {
        if (backend_)
            backend_->lock();
    }
    ~MixLock()
    {
        if (backend_)
            backend_->unlock();
    }
    MixLock(const MixLock &) = delete;
    MixLock &operator=(const MixLock &) = delete;

private:
    AudioBackend *backend_;
};

} // namespace tombolix
