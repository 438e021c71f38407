#include "mixer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace tombolix {

Mixer::Mixer(int rate) : limiter_(rate) {}

void Mixer::setRate(int rate)
{
    limiter_ = Limiter(rate);
}

bool Mixer::addSource(AudioSource *source)
{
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
    for (int i = 0; i < kMaxSources; ++i) {
        AudioSource *expected = source;
        if (sources_[i].compare_exchange_strong(expected, nullptr))
            generations_[i].fetch_add(1); // its ends still waiting to be heard are no one's now
    }
}

void Mixer::synchronize() const
{
    // A pass that could have read the old state began before now, so it is counted in mixStarts_; the
    // passes run one after another, so once as many have ended, that one has too.
    const quint64 started = mixStarts_.load();
    while (mixEnds_.load() < started)
        std::this_thread::yield();
}

void Mixer::mix(float *out, int frames)
{
    renderAt(out, frames, position_, false);
    position_ += frames;
}

void Mixer::renderAt(float *out, int frames, qint64 at, bool queued)
{
    const auto began = std::chrono::steady_clock::now();
    mixStarts_.fetch_add(1);
    std::fill(out, out + 2 * static_cast<std::ptrdiff_t>(frames), 0.0f);
    for (int s = 0; s < kMaxSources; ++s) {
        AudioSource *source = sources_[s].load();
        if (!source)
            continue;
        if (const AudioSource::SongEnd ended = source->render(out, frames); ended.serial != 0) {
            const PendingEnd end{s, generations_[s].load(), ended.serial, at + ended.at};
            // A song that the next one follows on the same frame needs no room around its end.
            if (!ended.followed)
                lastEnd_ = end.frame;
            if (pendingCount_ < kMaxPendingEnds)
                pending_[pendingCount_++] = end;
            else
                publishEnd(end); // cannot happen: a source ends a song at most once a pass
        }
    }
    // Two players at full scale can add past 1.0; the device would wrap or clip.
    limiter_.process(out, frames);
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
    int ready = AudioSource::kUnbounded;
    for (const auto &slot : sources_) {
        if (const AudioSource *source = slot.load())
            ready = std::min(ready, source->readyFrames());
    }
    return ready;
}

void Mixer::publishEnd(const PendingEnd &end)
{
    if (generations_[end.slot].load() != end.generation)
        return;
    if (AudioSource *source = sources_[end.slot].load())
        source->publishEnded(end.serial);
}

void Mixer::publishHeard(qint64 heard)
{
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
    qint64 first = -1;
    for (int i = 0; i < pendingCount_; ++i) {
        if (first < 0 || pending_[i].frame < first)
            first = pending_[i].frame;
    }
    return first;
}

void Mixer::resetTimeline()
{
    publishHeard(std::numeric_limits<qint64>::max());
    position_ = 0;
    lastEnd_ = -1;
}

} // namespace tombolix
