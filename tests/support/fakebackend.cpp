/*
 * Plays a mixer against a clock that the test steps by hand. Each pull mixes stereo floats onto
 * one time line and moves the heard mark along it. With a queue, the written end runs ahead of
 * that mark, and flush, rewrite and cut work on the frames between the two, telling the mixer the
 * heard frame before anything is written again. The factory's closures share one state record with
 * the object that made them, so the counts outlive either side.
 */
#include "fakebackend.h"

#include "mixing/mixer.h"

#include <algorithm>

namespace tombolix::testing {

FakeBackend::FakeBackend(Mixer &mixer, int queueFrames) : mixer_(mixer), queue_(queueFrames) {}

FakeBackend::~FakeBackend()
{
    if (gone_)
        gone_();
}

void FakeBackend::writeAt(qint64 at, int frames)
{
    if (frames <= 0)
        return;
    block_.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
    if (queue_ > 0)
        mixer_.renderAt(block_.data(), frames, at, true);
    else
        mixer_.mix(block_.data(), frames);
    // Grows the time line but never shortens it: a block that ends before the present end leaves
    // the old tail, so cutAhead() shortens it first.
    written_.resize(std::max(written_.size(), static_cast<std::size_t>(at + frames) * 2));
    std::copy(block_.begin(), block_.end(), written_.begin() + 2 * at);
}

bool FakeBackend::pull(int frames)
{
    if (!started_ || stopped_)
        return false;
    if (queue_ == 0) {
        writeAt(writtenFrames(), frames);
        heard_ = writtenFrames();
        return true;
    }
    // Topped up to the queue's length past what is about to be heard, as far as the sources are ready.
    const qint64 wanted = heard_ + frames + queue_ - writtenFrames();
    // With 1000 frames heard, 1400 written, a queue of 400 and a pull of 100, 100 are wanted;
    // fewer are mixed if the sources have fewer ready.
    const qint64 n = std::min<qint64>(wanted, mixer_.readyFrames());
    if (n > 0)
        writeAt(writtenFrames(), static_cast<int>(n));
    // The clock stops at the written end: 1000 heard, 1050 written and nothing ready puts a pull
    // of 100 at 1050.
    heard_ = std::min(heard_ + frames, writtenFrames());
    mixer_.publishHeard(heard_);
    return true;
}

int FakeBackend::readyFrames() const
{
    return mixer_.readyFrames();
}

void FakeBackend::flush(const MixLock &)
{
    // Only counted, for the test to check; the call goes on.
    if (locks_ == 0)
        ++unlocked_;
    if (queue_ == 0 || !started_)
        return;
    drop();
}

void FakeBackend::drop()
{
    ++flushes_;
    mixer_.dropQueued(heard_);
    written_.resize(static_cast<std::size_t>(heard_) * 2);
}

void FakeBackend::rewriteAhead(const MixLock &)
{
    if (locks_ == 0)
        ++unlocked_;
    if (queue_ == 0 || !started_)
        return;
    // Run dry, or nearly: nothing to write again, the mix goes on at the end.
    const qint64 end = writtenFrames();
    if (end - heard_ <= kRewriteAheadFrames)
        return;
    mixer_.publishHeard(heard_);
    const qint64 from = mixer_.rewindTo(heard_ + kRewriteAheadFrames, end);
    if (from < 0)
        return;
    ++rewrites_;
    writeAt(from, static_cast<int>(end - from));
}

void FakeBackend::cutAhead(const MixLock &)
{
    if (locks_ == 0)
        ++unlocked_;
    if (queue_ == 0 || !started_)
        return;
    // Run dry or faded out, nothing to fade: a flush.
    const qint64 end = writtenFrames();
    if (end - heard_ <= kRewriteAheadFrames || mixer_.fadedOut()) {
        drop();
        return;
    }
    mixer_.publishHeard(heard_);
    const qint64 from = mixer_.rewindTo(heard_ + kRewriteAheadFrames, end);
    if (from >= 0)
        mixer_.cutAfterFade();
    // A refused rewind counts as no frames, so it ends in drop() like sources with nothing ready.
    const qint64 frames = from < 0 ? 0 : std::min<qint64>(end - from, mixer_.readyFrames());
    if (frames <= 0) {
        drop();
        return;
    }
    ++cuts_;
    // The write index goes back to where the cut's write ends.
    written_.resize(static_cast<std::size_t>(from) * 2);
    writeAt(from, static_cast<int>(frames));
}

struct FakeBackends::State {
    int queue = 0;
    int asked = 0;
    int made = 0;
    int refusals = 0;
    FakeBackend *latest = nullptr;
};

FakeBackends::FakeBackends(int queueFrames) : state_(std::make_shared<State>())
{
    state_->queue = queueFrames;
}

AudioOutput::BackendFactory FakeBackends::factory() const
{
    return [state = state_](Mixer &mixer, int, int) -> std::unique_ptr<AudioBackend> {
        ++state->asked;
        if (state->refusals > 0) {
            --state->refusals;
            return nullptr;
        }
        auto fake = std::make_unique<FakeBackend>(mixer, state->queue);
        FakeBackend *made = fake.get();
        // Compared first, because a back end may be destroyed after its replacement was made and
        // must not clear the newer pointer.
        fake->setOnGone([state, made] {
            if (state->latest == made)
                state->latest = nullptr;
        });
        state->latest = made;
        ++state->made;
        return fake;
    };
}

int FakeBackends::asked() const
{
    return state_->asked;
}

int FakeBackends::made() const
{
    return state_->made;
}

FakeBackend *FakeBackends::latest() const
{
    return state_->latest;
}

void FakeBackends::refuse(int opens)
{
    state_->refusals = opens;
}

} // namespace tombolix::testing
