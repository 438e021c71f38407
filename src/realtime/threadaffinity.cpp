#include "realtime/threadaffinity.h"

#if TOMBOLIX_THREAD_CHECKS
#include <cstdio>
#include <cstdlib>

namespace tombolix {

// Plain stdio rather than qFatal: it may run on any thread, the audio thread included, in the middle of
// anything, and a message handler of the program's own could be what it is in the middle of.
void failedCheck(const char *function, const char *what)
{
    std::fprintf(stderr, "Tombolix: check failed in %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace tombolix
#endif
