#pragma once

#include "output/audiooutput.h"
#include "output/backends/audiobackend.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace tombolix::testing {

// A back end for an AudioOutput made with AudioOutput::create(): it pulls the output's mixer only when
// the test steps it (pull(), on the test's thread), and keeps every frame it wrote: a clock the test
// moves by hand, frame by frame.
//
// With no queue it plays what it mixes at once, as an SDL device does (Mixer::mix: ends reported as
// they are mixed). With a queue it plays the part of a server stream: it keeps `queueFrames` frames
// written ahead of the listener (no more than the sources have ready), reports ends when their frame is
// heard, drops what is queued on flush() and writes the queue again in place from just ahead of the
// listener on rewriteAhead() (cutAhead(): with the cut after the fade, written as far as the sources
// are ready, the rest of the old queue gone), as PulseStream does. A queue that runs dry (a pause played out) is heard
// as silence off the time line, as a server's underrun is.
class FakeBackend final : public AudioBackend {
public:
    // A rewrite starts at least this far ahead of the frame being heard.
    static constexpr int kRewriteAheadFrames = 256;

    FakeBackend(Mixer &mixer, int queueFrames);
    ~FakeBackend() override;

    Kind kind() const override { return queue_ > 0 ? Kind::Server : Kind::Device; }
    void start() override { started_ = true; }
    bool stopped() const override { return stopped_; }
    int queueFrames() const override { return queue_; }
    void flush(const MixLock &) override;
    void rewriteAhead(const MixLock &) override;
    void cutAhead(const MixLock &) override;
    void lock() override { ++locks_; }
    void unlock() override { --locks_; }

    // `frames` frames of the clock pass: the listener hears that many more, and the queue is topped up
    // first. Nothing before start() or after stop(): returns false then.
    bool pull(int frames);
    // From now on stopped() says it went away, and it pulls no more.
    void stop() { stopped_ = true; }

    bool started() const { return started_; }
    // What every source of the mix can give now without a late decoder being heard as silence
    // (Mixer::readyFrames): a test that steps a device-like back end pulls no more than this.
    int readyFrames() const;
    // The time line as written, stereo; frames before heard() are what the listener heard (a flush cuts
    // what was not heard, a rewrite writes over what was queued).
    const std::vector<float> &written() const { return written_; }
    qint64 writtenFrames() const { return static_cast<qint64>(written_.size() / 2); }
    qint64 heard() const { return heard_; }
    int flushes() const { return flushes_; }
    int rewrites() const { return rewrites_; }
    int cuts() const { return cuts_; }
    // Calls of flush() or rewriteAhead() made without the output's MixLock held.
    int unlockedCalls() const { return unlocked_; }

    // Told when it is destroyed (the output closed or replaced it).
    void setOnGone(std::function<void()> gone) { gone_ = std::move(gone); }

private:
    // Mixes `frames` frames at the time line's frame `at`, over what was written there or after it.
    void writeAt(qint64 at, int frames);
    // What flush() does once its caller is checked.
    void drop();

    Mixer &mixer_;
    const int queue_;
    bool started_ = false;
    bool stopped_ = false;
    int locks_ = 0;
    std::vector<float> written_;
    std::vector<float> block_;
    qint64 heard_ = 0;
    int flushes_ = 0;
    int rewrites_ = 0;
    int cuts_ = 0;
    int unlocked_ = 0;
    std::function<void()> gone_;
};

// Makes FakeBackends for AudioOutput::create() and keeps count: the test finds the one that plays, sees
// how often the output asked for one, and can have the next opens find nothing (the null sink then
// stands in until an open succeeds).
class FakeBackends {
public:
    explicit FakeBackends(int queueFrames = 0);
    AudioOutput::BackendFactory factory() const;
    // Calls of the factory, and those that made a back end.
    int asked() const;
    int made() const;
    // The back end made last, while the output keeps it; null once it was closed or replaced.
    FakeBackend *latest() const;
    // The next `opens` calls find no device.
    void refuse(int opens);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tombolix::testing
