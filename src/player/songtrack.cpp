#include "player/songtrack.h"

namespace tombolix {

SongTrack::~SongTrack() = default;

} // namespace tombolix
