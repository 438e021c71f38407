#include "mixing/mixer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace tombolix {

Mixer::Mixer(int rate) : limiter_(rate)
{
    setRate(rate);
}

void Mixer::setRate(int rate)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    TOMBOLIX_ASSERT_THREAD(owner_);
    limiter_ = Limiter(rate);
    ringFrames_ = std::max<qint64>(qint64(rate) * kReplayMs / 1000, kFadeFrames);
    ring_.assign(static_cast<std::size_t>(ringFrames_) * 2, 0.0f);
    snapshots_.assign(static_cast<std::size_t>(ringFrames_ / kRewriteBlockFrames + 1), Snapshot{});
    // What the ring held was mixed at the old rate: the sources are made again at the new one.
    playFrom_ = taken_;
    ++timeline_;
}

bool Mixer::addSource(AudioSource *source)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    for (int i = 0; i < kMaxSources; ++i) {
        if (sources_[i].load() != nullptr)
            continue;
        generations_[i].fetch_add(1);
        AudioSource *empty = nullptr;
        if (sources_[i].compare_exchange_strong(empty, source))
            return true;
    }
    return false;
}

void Mixer::removeSource(AudioSource *source)
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    for (int i = 0; i < kMaxSources; ++i) {
        AudioSource *expected = source;
        if (sources_[i].compare_exchange_strong(expected, nullptr))
            generations_[i].fetch_add(1); // its ends still waiting to be heard are no one's now
    }
}

void Mixer::synchronize() const
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    // A pass that could have read the old state began before now, so it is counted in mixStarts_; the
    // passes run one after another, so once as many have ended, that one has too.
    const quint64 started = mixStarts_.load();
    while (mixEnds_.load() < started)
        std::this_thread::yield();
}

void Mixer::mix(float *out, int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    renderAt(out, frames, position_, false);
    position_ += frames;
}

void Mixer::takeRequests()
{
    // A new gain is ramped to from wherever the last ramp got to, so no step is larger than one ramp's.
    if (const float wanted = gainWanted_.load(std::memory_order_relaxed); wanted != gainTarget_) {
        gainTarget_ = wanted;
        gainStep_ = (wanted - gain_) / kGainRampFrames;
        gainLeft_ = kGainRampFrames;
    }
    paused_ = pauseWanted_.load(std::memory_order_acquire);
}

bool Mixer::silent() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    return pauseWanted_.load(std::memory_order_acquire) && fadeLevel_ == 0;
}

void Mixer::keep(const float *mixed, int frames)
{
    // At most one wrap: a pass never takes more than the ring holds.
    qint64 at = taken_ % ringFrames_;
    int done = 0;
    while (done < frames) {
        const int n = static_cast<int>(std::min<qint64>(frames - done, ringFrames_ - at));
        std::copy(mixed + 2 * done, mixed + 2 * (done + n), ring_.begin() + 2 * at);
        done += n;
        at = 0;
    }
}

void Mixer::take(float *block, int frames)
{
    AudioSource *sources[kMaxSources];
    AudioSource::SongEnd ended[kMaxSources];
    AudioSource::SongEnd joined[kMaxSources]; // a song that began after another source's, and ended too
    quint64 begun[kMaxSources] = {};
    for (int s = 0; s < kMaxSources; ++s) {
        sources[s] = sources_[s].load();
        if (sources[s])
            ended[s] = sources[s]->render(block, frames);
    }
    // A song waiting for another source's begins on the frame after the earliest end in this block that
    // nothing followed; that end is followed now.
    for (int s = 0; s < kMaxSources; ++s) {
        if (!sources[s] || !sources[s]->awaitsAnother())
            continue;
        int first = -1;
        for (int o = 0; o < kMaxSources; ++o) {
            if (o != s && ended[o].serial != 0 && !ended[o].followed &&
                (first < 0 || ended[o].at < ended[first].at))
                first = o;
        }
        if (first < 0)
            continue;
        joined[s] = sources[s]->beginAfterAnother(block, frames, ended[first].at, begun[s]);
        ended[first].followed = true;
        if (begun[s] != 0)
            pend({s, generations_[s].load(), begun[s], taken_ + ended[first].at, true});
    }
    for (int s = 0; s < kMaxSources; ++s) {
        for (const AudioSource::SongEnd &song : {ended[s], joined[s]}) {
            if (song.serial == 0)
                continue;
            const PendingEnd end{s, generations_[s].load(), song.serial, taken_ + song.at};
            // A song that the next one follows on the same frame needs no room around its end.
            if (!song.followed)
                lastEnd_ = std::max(lastEnd_, end.frame);
            pend(end);
        }
    }
    keep(block, frames);
    taken_ += frames;
    playFrom_ += frames;
}

void Mixer::pull(float *out, int frames)
{
    if (frames == 0 && playFrom_ == taken_) {
        // An empty pass still lets a source drop what it no longer plays (a stopped MIDI song's frames).
        take(out, 0);
        return;
    }
    int done = 0;
    while (done < frames) {
        if (playFrom_ < taken_) {
            // Frames taken before a rewind, played again where the listener left them.
            const qint64 at = playFrom_ % ringFrames_;
            const int n = static_cast<int>(std::min({qint64(frames - done), taken_ - playFrom_, ringFrames_ - at}));
            std::copy(ring_.begin() + 2 * at, ring_.begin() + 2 * (at + n), out + 2 * done);
            playFrom_ += n;
            done += n;
            continue;
        }
        const int n = static_cast<int>(std::min<qint64>(frames - done, ringFrames_));
        take(out + 2 * done, n);
        done += n;
    }
}

void Mixer::keepSnapshot(qint64 at)
{
    Snapshot &snapshot = snapshots_[static_cast<std::size_t>((at / kRewriteBlockFrames) % qint64(snapshots_.size()))];
    snapshot = Snapshot{at,        timeline_, playFrom_, fadeLevel_, gain_,           gainTarget_,
                        gainStep_, gainLeft_, cutting_,  cutTo_,     limiter_.state()};
}

int Mixer::shape(float *block, int frames, bool fadingOut)
{
    constexpr float kLevels = kFadeFrames + 1;
    // Each frame of the fade-out is one level quieter; the level that would be silence is never taken:
    // it is where the resume begins. A cut's fade-out plays only what the ring owes.
    int sounding = fadingOut ? std::clamp(fadeLevel_ - 1, 0, frames) : frames;
    if (cutting_)
        sounding = static_cast<int>(std::clamp<qint64>(cutTo_ - playFrom_, 0, sounding));
    if (sounding > 0)
        pull(block, sounding);
    for (int i = 0; i < sounding; ++i) {
        if (fadingOut)
            --fadeLevel_;
        else if (fadeLevel_ <= kFadeFrames)
            ++fadeLevel_;
        if (gainLeft_ > 0) {
            gain_ += gainStep_;
            if (--gainLeft_ == 0)
                gain_ = gainTarget_;
        }
        const float g = gain_ * (static_cast<float>(fadeLevel_) / kLevels);
        block[2 * i] *= g;
        block[2 * i + 1] *= g;
    }
    return sounding;
}

void Mixer::renderAt(float *out, int frames, qint64 at, bool queued)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    const auto began = std::chrono::steady_clock::now();
    mixStarts_.fetch_add(1);
    takeRequests();
    offset_ = playFrom_ - at;
    std::fill(out, out + 2 * static_cast<std::ptrdiff_t>(frames), 0.0f);
    if (frames == 0 && !paused_)
        pull(out, 0);
    int done = 0;
    while (done < frames) {
        // Block by block of the time line, each begun with a note of where the mix is, so that a rewrite
        // can begin on it; the limiter goes block by block too, as its state is part of the note.
        const qint64 position = at + done;
        const int intoBlock = static_cast<int>(position % kRewriteBlockFrames);
        if (intoBlock == 0)
            keepSnapshot(position);
        const int n = std::min(frames - done, kRewriteBlockFrames - intoBlock);
        float *block = out + 2 * done;
        int filled = 0;
        while (filled < n) {
            const bool fadingOut = paused_ || cutting_;
            filled += shape(block + 2 * filled, n - filled, fadingOut);
            if (fadingOut && fadeLevel_ <= 1)
                fadeLevel_ = 0; // faded out: silent from here, or the sources' frames after a cut
            if (cutting_ && (fadeLevel_ == 0 || playFrom_ >= cutTo_)) {
                cut();
                continue;
            }
            if (fadingOut)
                break; // past the fade-out the block stays silent
        }
        // Two players at full scale can add past 1.0; the device would wrap or clip.
        limiter_.process(block, n);
        done += n;
    }
    if (!queued)
        publishHeard(std::numeric_limits<qint64>::max());
    const qint64 took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
    if (took > longestMixNs_.load(std::memory_order_relaxed))
        longestMixNs_.store(took, std::memory_order_relaxed);
    mixEnds_.fetch_add(1);
}

int Mixer::readyFrames() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    int ready = AudioSource::kUnbounded;
    for (const auto &slot : sources_) {
        if (const AudioSource *source = slot.load())
            ready = std::min(ready, source->readyFrames());
    }
    // The ring's frames are ready too; a pause gives only what is left of its fade-out.
    qint64 owed = taken_ - playFrom_;
    if (cutting_) { // what the fade-out leaves of the frames before the cut is forgotten
        owed = std::clamp<qint64>(cutTo_ - playFrom_, 0, std::max(fadeLevel_ - 1, 0)) +
               (taken_ - std::max(cutTo_, playFrom_));
    }
    if (owed > 0 && ready != AudioSource::kUnbounded)
        ready = static_cast<int>(std::min<qint64>(ready + owed, AudioSource::kUnbounded - 1));
    if (pauseWanted_.load(std::memory_order_acquire))
        ready = std::min(ready, std::max(fadeLevel_ - 1, 0));
    return ready;
}

void Mixer::pend(const PendingEnd &end)
{
    if (pendingCount_ < kMaxPendingEnds)
        pending_[pendingCount_++] = end;
    else
        publishEnd(end); // cannot happen: a source ends two songs and begins one at most a pass
}

void Mixer::publishEnd(const PendingEnd &end)
{
    if (generations_[end.slot].load() != end.generation)
        return;
    if (AudioSource *source = sources_[end.slot].load()) {
        if (end.begun)
            source->publishBegun(end.serial);
        else
            source->publishEnded(end.serial);
    }
}

void Mixer::publishAllDropped()
{
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        if (!pending_[i].begun)
            pending_[kept++] = pending_[i];
    }
    pendingCount_ = kept;
    publishHeard(std::numeric_limits<qint64>::max());
}

void Mixer::publishHeard(qint64 heard)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    // The time line's frame, as a count of frames taken from the sources.
    if (heard != std::numeric_limits<qint64>::max())
        heard += offset_;
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        if (pending_[i].frame <= heard)
            publishEnd(pending_[i]);
        else
            pending_[kept++] = pending_[i];
    }
    pendingCount_ = kept;
}

qint64 Mixer::firstPendingEnd() const
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    qint64 first = -1;
    for (int i = 0; i < pendingCount_; ++i) {
        if (first < 0 || pending_[i].frame < first)
            first = pending_[i].frame;
    }
    return first < 0 ? -1 : toTimeline(first);
}

void Mixer::resetTimeline()
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    if (cutting_)
        cut(); // nothing of the old time line is left to fade out on the new one
    // Paused, or with frames still to play again from the ring, the ends in them are heard later.
    if (!pauseWanted_.load(std::memory_order_acquire) && playFrom_ == taken_) {
        publishAllDropped();
        lastEnd_ = -1;
    }
    position_ = 0;
    offset_ = playFrom_; // the new time line begins at 0
    ++timeline_;
}

void Mixer::dropQueued(qint64 heard)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    publishAllDropped();
    cutting_ = false;
    playFrom_ = taken_;
    offset_ = playFrom_ - heard;
    ++timeline_; // the frames after `heard` are others now
}

void Mixer::cutAfterFade()
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    cutting_ = true;
    cutTo_ = taken_;
}

void Mixer::cut()
{
    cutting_ = false;
    fadeLevel_ = 0; // the sources' frames fade in, whatever was left of the fade-out
    if (playFrom_ >= cutTo_)
        return; // a flush got there first
    publishDropped(playFrom_, cutTo_);
    // The time line goes on where it is; the source frames it plays skip what the ring still owed. The
    // ends before the cut move with it, so that each is still heard on its frame of the time line.
    const qint64 skip = cutTo_ - playFrom_;
    for (int i = 0; i < pendingCount_; ++i) {
        if (pending_[i].frame < playFrom_)
            pending_[i].frame += skip;
    }
    if (lastEnd_ >= playFrom_ && lastEnd_ < cutTo_)
        lastEnd_ = -1; // cut away
    else if (lastEnd_ >= 0 && lastEnd_ < playFrom_)
        lastEnd_ += skip;
    offset_ += skip;
    playFrom_ = cutTo_;
}

void Mixer::publishDropped(qint64 from, qint64 to)
{
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        const PendingEnd &end = pending_[i];
        if (end.frame < from || end.frame >= to)
            pending_[kept++] = end;
        else if (!end.begun)
            publishEnd(end);
    }
    pendingCount_ = kept;
}

qint64 Mixer::rewindTo(qint64 earliest, qint64 end)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(pass_);
    const qint64 first = (std::max<qint64>(earliest, 0) + kRewriteBlockFrames - 1) / kRewriteBlockFrames * kRewriteBlockFrames;
    // Usually the first block is there; one may be missing where a new time line began in the queue.
    for (qint64 at = first; at < end; at += kRewriteBlockFrames) {
        const Snapshot &snapshot =
            snapshots_[static_cast<std::size_t>((at / kRewriteBlockFrames) % qint64(snapshots_.size()))];
        if (snapshot.at != at || snapshot.timeline != timeline_ || snapshot.playFrom < taken_ - ringFrames_ ||
            snapshot.playFrom > taken_)
            continue;
        playFrom_ = snapshot.playFrom;
        fadeLevel_ = snapshot.fadeLevel;
        gain_ = snapshot.gain;
        gainTarget_ = snapshot.gainTarget;
        gainStep_ = snapshot.gainStep;
        gainLeft_ = snapshot.gainLeft;
        cutting_ = snapshot.cutting;
        cutTo_ = snapshot.cutTo;
        limiter_.restore(snapshot.limiter);
        offset_ = playFrom_ - at;
        return at;
    }
    return -1;
}

} // namespace tombolix
