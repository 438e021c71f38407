/*
 * Bounds a player's clock to its song: never below zero, nor past a known length.
 */
#include "shell/nowsounding.h"

#include "player/mediaplayer.h"
#include "tags/songtags.h"

#include <algorithm>

namespace tombolix {

qint64 heardPosition(const Engine &engine, SongTagCache &tags, Kind kind) {
    qint64 heard = std::max<qint64>(engine.mediaPlayer(kind).heardMicros(), 0);
    // A negative length sets no bound; 203 s heard of a 200 s song reads 200 s.
    if (const std::optional<SongTags> known = tags.find(engine.nowPlaying(kind));
        known && known->lengthMicros >= 0)
        heard = std::min(heard, known->lengthMicros);
    return heard;
}

} // namespace tombolix
