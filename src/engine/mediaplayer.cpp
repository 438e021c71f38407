/*
 * Gives two abstract interfaces the destructor bodies their implementations' destructors call.
 */
#include "mediaplayer.h"
#include "messagesink.h"

namespace tombolix {

MediaPlayer::~MediaPlayer() = default;
MessageSink::~MessageSink() = default;

} // namespace tombolix
