/*
 * Defines the player interface's destructor out of line and maps commands to static strings that
 * callers must not free.
 */
#include "player/mediaplayer.h"

namespace tombolix {

MediaPlayer::~MediaPlayer() = default;

const char *toString(PlayerCommand command)
{
    switch (command) {
    case PlayerCommand::Open:
        return "Open";
    case PlayerCommand::Play:
        return "Play";
    case PlayerCommand::Stop:
        return "Stop";
    case PlayerCommand::Close:
        return "Close";
    case PlayerCommand::Pause:
        return "Pause";
    case PlayerCommand::Resume:
        return "Resume";
    }
    // Reached only by a value outside the enumerators, such as a cast 6; having no default lets
    // compilers flag an unhandled command.
    return "?";
}

} // namespace tombolix
