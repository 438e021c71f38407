#pragma once

// Runs work in a child process whose files cannot grow past a size limit, as on a disk that fills up:
// writes past the limit fail (SIGXFSZ ignored, so the write returns short or EFBIG instead of killing).
// Needs no root and no special file system.

#include <csignal>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tombolix::testing {

// The child's exit code (work's result), or -1 when it did not exit normally.
template <typename Work> int runWithFileSizeLimit(rlim_t limitBytes, Work work)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limitBytes, limitBytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(125);
        ::_exit(work());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tombolix::testing
