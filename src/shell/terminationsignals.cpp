/*
 * Carries termination signals from an asynchronous handler to the event loop through a socket
 * pair. The constructor makes the pair and its notifier before it installs the handlers; a handler
 * writes one byte, and drain() emits received for each byte it reads. Descriptors and saved
 * dispositions are file-wide because a signal handler gets no object pointer, so a second instance
 * would overwrite them.
 */
#include "shell/terminationsignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tombolix {

namespace {

constexpr std::array kSignals = {SIGTERM, SIGHUP, SIGINT};
// [0] is written by the handler, [1] read by the event loop.
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[kSignals.size()];

// Async-signal-safe: one byte naming the signal, nothing else.
extern "C" void onTerminationSignal(int number) {
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] ssize_t written = ::write(gPipe[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPipe) != 0) {
        gPipe[0] = gPipe[1] = -1;
        return; // the default dispositions stay: the program still ends, only without saving
    }
    notifier_ = new QSocketNotifier(gPipe[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
}

TerminationSignals::~TerminationSignals() {
    if (gPipe[0] < 0)
        return;
    // Restored before the close, so that a signal arriving later finds no handler writing to a
    // closed descriptor.
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    delete notifier_;
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void TerminationSignals::drain() {
    char bytes[16];
    ssize_t count;
    // The socket is nonblocking: once it is empty, read returns -1 and the loop ends.
    while ((count = ::read(gPipe[1], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT received(static_cast<unsigned char>(bytes[i]));
    }
}

} // namespace tombolix
