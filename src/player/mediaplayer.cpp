#include "player/mediaplayer.h"

namespace tombolix {

MediaPlayer::~MediaPlayer() = default;

} // namespace tombolix
