#pragma once

#include "engine/engine.h"

#include <optional>
#include <vector>

namespace tombolix {

class SongTagCache;

// What the views that name the playing songs agree on (the media controls, the now-playing bar): which
// songs sound now, the one started last first, and how far into a song the listener is.
//
// Threading: UI thread only, as the engine.
class SoundingOrder {
public:
    // A player began a song (the engine's nowPlayingChanged with a path).
    void started(Kind kind) { last_ = kind; }
    // The players sounding a song now, the one that started last first: two in Both mode.
    std::vector<Kind> sounding(const Engine &engine) const {
        std::vector<Kind> kinds;
        const Kind other = last_ == Kind::MIDI ? Kind::WAV : Kind::MIDI;
        for (Kind kind : {last_, other}) {
            if (!engine.nowPlaying(kind).isEmpty())
                kinds.push_back(kind);
        }
        return kinds;
    }
    // The song a single name stands for: the one that started last of those sounding.
    std::optional<Kind> named(const Engine &engine) const {
        const std::vector<Kind> kinds = sounding(engine);
        return kinds.empty() ? std::nullopt : std::optional<Kind>(kinds.front());
    }

private:
    Kind last_ = Kind::MIDI;
};

// Microseconds into the song `kind`'s player sounds, as heard at the speakers; 0 before it is heard.
// The player's clock runs on until the end is heard: the song is no longer than its tags say.
qint64 heardPosition(const Engine &engine, SongTagCache &tags, Kind kind);

} // namespace tombolix
