// Songs whose every frame says which song it is and which frame of it, and the time line a fake back end
// (tests/support/fakebackend.h) heard, read back as stretches of those songs: the players' tests over a
// fake back end check what was heard, frame by frame, against this.
#pragma once

#include "fakebackend.h"
#include "soundfixtures.h"

#include <QString>
#include <QtGlobal>

#include <cmath>
#include <cstddef>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

namespace tombolix::testing {

// Frame `f` of song `id` (1 to kMaxLabelledSong): the right channel a constant, the left that times
// (id * kLabelSpan + f + 1) / kLabelScale. Both are exact in float and a gain (a fade) keeps their
// ratio, so every frame heard names its song and frame; two songs summed (one fading out under the
// next) name none.
constexpr int kLabelSpan = 1 << 14;
constexpr int kLabelScale = 1 << 19;
constexpr int kMaxLabelledSong = kLabelScale / kLabelSpan - 1;
constexpr float kLabelRight = 0.25f;

// A stretch of the time line: silence (song 0), one song's frames in order (from its frame `first`), or
// frames that name no frame of any song written (song -1).
struct Stretch {
    int song = 0;
    qint64 at = 0;
    qint64 first = 0;
    qint64 frames = 0;
    bool operator==(const Stretch &) const = default;
};

inline void PrintTo(const Stretch &run, std::ostream *os)
{
    if (run.song == 0)
        *os << "silence";
    else if (run.song < 0)
        *os << "unreadable";
    else
        *os << "song " << run.song << " from its frame " << run.first;
    *os << " at " << run.at << " for " << run.frames;
}

// The songs a test wrote, by id, and what a listener heard of them: a frame names a song only if that
// song was written and is that long.
class LabelledSongs {
public:
    // Writes song `id`, `frames` long, to `path` as a stereo float file at `rate`.
    bool write(const QString &path, int id, long frames, int rate)
    {
        std::vector<float> data(static_cast<std::size_t>(frames) * 2);
        for (long f = 0; f < frames; ++f) {
            data[2 * f] = kLabelRight * float(id * kLabelSpan + f + 1) / kLabelScale;
            data[2 * f + 1] = kLabelRight;
        }
        frames_[id] = frames;
        return writeStereoFloatFile(path, rate, data);
    }

    // Forgets every song written.
    void clear() { frames_.clear(); }
    long frames(int id) const { return frames_.at(id); }

    // The song and frame heard at the time line's `frame`: {0, 0} for silence, {-1, 0} for none.
    std::pair<int, qint64> label(const std::vector<float> &stereo, qint64 frame) const
    {
        const float left = stereo[static_cast<std::size_t>(2 * frame)];
        const float right = stereo[static_cast<std::size_t>(2 * frame + 1)];
        if (left == 0.0f && right == 0.0f)
            return {0, 0};
        if (right <= 0.0f)
            return {-1, 0};
        const double v = double(left) / double(right) * kLabelScale - 1.0;
        const qint64 n = std::llround(v);
        const int id = static_cast<int>(n / kLabelSpan);
        const qint64 f = n % kLabelSpan;
        const auto known = frames_.find(id);
        if (std::abs(v - double(n)) > 0.01 || n < 0 || known == frames_.end() || f >= known->second)
            return {-1, 0};
        return {id, f};
    }

    // What the listener heard, as runs.
    std::vector<Stretch> heard(const FakeBackend &backend) const
    {
        std::vector<Stretch> runs;
        for (qint64 t = 0; t < backend.heard(); ++t) {
            const auto [id, f] = label(backend.written(), t);
            if (!runs.empty()) {
                Stretch &last = runs.back();
                if (last.song == id && (id <= 0 || f == last.first + last.frames)) {
                    ++last.frames;
                    continue;
                }
            }
            runs.push_back({id, t, id > 0 ? f : 0, 1});
        }
        // Two songs summed may by chance name one frame of some song: a frame heard alone, with neither
        // neighbour its song's frame before or after it, names none.
        std::vector<Stretch> merged;
        for (Stretch run : runs) {
            if (run.song > 0 && run.frames < 2)
                run = {-1, run.at, 0, 1};
            if (!merged.empty() && merged.back().song < 0 && run.song < 0)
                merged.back().frames += run.frames;
            else
                merged.push_back(run);
        }
        return merged;
    }

private:
    std::map<int, long> frames_;
};

} // namespace tombolix::testing
