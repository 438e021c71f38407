// A flood of hand-overs: later launches naming a broken list, one after another, to the built program on
// a private X display (Xvfb) and session bus. Each used to open its "Error loading list" box inside the
// last one's event loop (2,000 launches, 2,000 boxes; about 4,500 overflowed the stack). Prints, every
// 2,000 hand-overs, the boxes shown on the display (xdotool), the program's resident memory and its
// answer time to a hand-over (min / median / max), then whether the program still runs and how long its
// exit takes with the box open. No peer: the figures to read are the box count and the memory's growth.
//
//   nice ./build/bench/tombolix_bench_handover [HAND-OVERS] [OLDER-TOMBOLIX]   # default 10000
//
// With OLDER-TOMBOLIX (an older build of the program) the same flood goes to it too, after this tree's.
//
// Not a test: figures only (see README.md).

#include "privatebus.h"
#include "privatedisplay.h"
#include "programdriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// The flood to the program at `path` (empty: this tree's); false when it cannot be set up.
bool flood(const QString &path, int total)
{
    constexpr int kStep = 2000;
    QTemporaryDir dir;
    PrivateBus bus;
    PrivateDisplay display;
    if (!dir.isValid() || !bus.isUp() || !display.isUp()) {
        std::printf("needs dbus-daemon, Xvfb and xdotool (see bench/README.md)\n");
        return false;
    }
    const QString config = dir.filePath(u"config"_s);
    QDir().mkpath(config + u"/Quillmoor"_s);
    const QString broken = dir.filePath(u"broken.tb"_s);
    QFile list(broken);
    if (!list.open(QIODevice::WriteOnly) || list.write("Not a list\r\n") < 0)
        return false;
    list.close();

    ProgramDriver program(bus, config, u"handover"_s);
    if (!path.isEmpty())
        program.setProgram(path);
    program.setEnvironment(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    program.setEnvironment(u"DISPLAY"_s, display.name());
    if (!program.start()) {
        std::printf("the program did not start\n");
        return false;
    }
    const qint64 pid = program.process().processId();
    pumpEvents(500);
    std::printf("%d hand-overs of a broken list to %s (xcb on Xvfb %s)\n", total,
                path.isEmpty() ? "this tree's program" : qPrintable(path), qPrintable(display.name()));
    std::printf("  %-12s %-8s %-9s %-9s %s\n", "hand-overs", "boxes", "RSS MB", "growth",
                "answer ms min / median / max");
    const double start = statusMegabytes(pid, "VmRSS");
    std::printf("  %-12d %-8d %-9.1f\n", 0, display.windowsTitled(u"Error loading list"_s), start);

    int done = 0;
    int failed = 0;
    double peak = start;
    const auto running = [&program] { return program.process().state() == QProcess::Running; };
    while (done < total && running()) {
        std::vector<double> answers;
        const int step = std::min(kStep, total - done);
        for (int i = 0; i < step && running(); ++i) {
            QDBusMessage call = QDBusMessage::createMethodCall(u"com.quillmoor.Tombolix"_s,
                                                               u"/com/quillmoor/Tombolix"_s,
                                                               u"com.quillmoor.Tombolix"_s, u"HandOver"_s);
            call << dir.path() << QStringList{broken};
            QElapsedTimer clock;
            clock.start();
            const QDBusMessage reply = program.connection().call(call, QDBus::Block, 10000);
            answers.push_back(double(clock.nsecsElapsed()) / 1e6);
            if (reply.type() == QDBusMessage::ReplyMessage)
                ++done;
            else
                ++failed;
        }
        pumpEvents(300); // the last lists reach the window
        if (!running())
            break;
        const double rss = statusMegabytes(pid, "VmRSS");
        peak = std::max(peak, statusMegabytes(pid, "VmHWM"));
        const Spread s = spreadOf(answers);
        std::printf("  %-12d %-8d %-9.1f %+-9.1f %.2f / %.2f / %.2f\n", done,
                    display.windowsTitled(u"Error loading list"_s), rss, rss - start, s.min, s.median,
                    s.max);
    }
    std::printf("  answered %d, unanswered %d; peak RSS (VmHWM) %.1f MB\n", done, failed, peak);
    if (!running()) {
        std::printf("  the program ENDED: exit status %s, code %d\n",
                    program.process().exitStatus() == QProcess::CrashExit ? "crash" : "normal",
                    program.process().exitCode());
        return true;
    }
    QElapsedTimer clock;
    clock.start();
    const bool ended = program.quit(10000);
    std::printf("  still running; Quit with the box open: %s in %lld ms, exit code %d\n",
                ended ? "ended" : "DID NOT END", clock.elapsed(), program.process().exitCode());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10000;
    if (!flood(QString(), total))
        return 1;
    if (argc > 2 && !flood(QString::fromLocal8Bit(argv[2]), total))
        return 1;
    return 0;
}
