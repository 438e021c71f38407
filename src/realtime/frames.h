#pragma once

#include <climits>

namespace tombolix {

// What a source of frames answers when asked how many it has ready and it can go on for as long as
// asked without making anything up (a decoder at the end of its file, a synthesizer with no song).
inline constexpr int kUnboundedFrames = INT_MAX;

} // namespace tombolix
