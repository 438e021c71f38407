// Pause, resume and volume through a private sound server (PulseAudio; --server=pipewire[:QUANTUM] for
// PipeWire's pulse server): how soon a pause and a volume change
// are heard at the sink after the command, and how often the program's threads wake while paused once
// the output has closed. Prints figures; asserts nothing.
#include "output/audiooutput.h"
#include "serverbench.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTimer>

#include <sndfile.h>

#include <cmath>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

constexpr int kRate = testing::PrivatePulse::kRate;

using bench::wait;

// Voluntary and involuntary context switches of every thread of this process so far, and by thread name.
long switches(QMap<QString, long> *byName = nullptr)
{
    long total = 0;
    const QDir tasks(u"/proc/self/task"_s);
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + u"/status"_s));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        QString name;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                name = QString::fromLatin1(line.mid(5).trimmed()) + u'/' + task;
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                const long n = line.mid(line.indexOf(':') + 1).trimmed().toLong();
                total += n;
                if (byName)
                    (*byName)[name] += n;
            }
        }
    }
    return total;
}

// The first frame from `from` on whose level (the length of the stereo pair) is below `below`.
long firstBelow(const std::vector<float> &stereo, long from, double below)
{
    for (long i = std::max(from, 0L); i < long(stereo.size() / 2); ++i) {
        if (std::hypot(stereo[2 * i], stereo[2 * i + 1]) < below)
            return i;
    }
    return -1;
}

// Frames of the tone skipped where its count breaks (negative: heard twice), and how many breaks.
struct Slips {
    long breaks = 0;
    long skipped = 0;
};

Slips slips(const std::vector<float> &stereo)
{
    Slips s;
    long lastRead = -1;
    long lastReadAt = -1;
    long sounding = 0;
    for (long i = 0; i < long(stereo.size() / 2); ++i) {
        if (stereo[2 * i] == 0.0f && stereo[2 * i + 1] == 0.0f)
            continue;
        const long at = sounding++;
        const long counted = bench::toneCount(stereo, i, 4800);
        if (counted < 0)
            continue;
        if (lastRead >= 0) {
            const long expected = (lastRead + (at - lastReadAt)) % 4800;
            if (counted != expected) {
                ++s.breaks;
                long skip = (counted - expected + 4800) % 4800;
                if (skip > 2400)
                    skip -= 4800;
                s.skipped += skip;
            }
        }
        lastRead = counted;
        lastReadAt = at;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::PrivateServer server(app.arguments());
    if (!server.start())
        return 1;
    const QString song = server.dir.filePath(u"tone.wav"_s);
    testing::writeCountingFile(song, kRate, 4800, 0.5, 30.0);

    bench::WavEngine player({song});
    Engine &engine = player.engine;

    // Heard at the sink, counted from the command by the monitor's own frames (its start is the clock's).
    server.pulse.startMonitor();
    QElapsedTimer clock;
    clock.start();
    engine.StartPlaying();
    wait(1500);
    const long pauseAt = clock.nsecsElapsed() * kRate / 1000000000;
    QElapsedTimer command;
    command.start();
    engine.Pause();
    const qint64 pauseNs = command.nsecsElapsed();
    wait(500);
    command.start();
    engine.Resume();
    const qint64 resumeNs = command.nsecsElapsed();
    wait(1500);
    const long volumeAt = clock.nsecsElapsed() * kRate / 1000000000;
    command.start();
    setOutputVolume(0.25);
    const qint64 volumeNs = command.nsecsElapsed();
    wait(1500);
    const std::vector<float> heard = server.pulse.takeMonitor();
    const long silent = firstBelow(heard, pauseAt - kRate / 2, 0.001);
    const long quieter = firstBelow(heard, volumeAt - kRate / 2, 0.3);
    std::printf("pause heard as silence: %.1f ms after the command\n", (silent - pauseAt) * 1000.0 / kRate);
    std::printf("volume change heard (level below 60%%): %.1f ms after the command\n",
                (quieter - volumeAt) * 1000.0 / kRate);
    const Slips slipped = slips(heard);
    std::printf("frames slipped (pause, resume, volume change): %ld in %ld breaks of the count\n", slipped.skipped,
                slipped.breaks);
    std::printf("UI thread time of the command: pause %.2f ms, resume %.2f ms, volume %.2f ms\n", pauseNs / 1e6,
                resumeNs / 1e6, volumeNs / 1e6);

    // Paused past the idle close, then 10 s counted.
    engine.Pause();
    wait(AudioOutput::kIdleCloseMs + 1000);
    const bool closed = !AudioOutput::shared()->isRunning();
    QMap<QString, long> threadsBefore, threadsAfter;
    const long before = switches(&threadsBefore);
    wait(10000);
    const long after = switches(&threadsAfter);
    for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it) {
        if (const long n = it.value() - threadsBefore.value(it.key()); n > 0)
            std::printf("  %s: %.1f per second\n", qPrintable(it.key()), n / 10.0);
    }
    std::printf("paused, output %s: %.1f wake-ups per second from the program's threads (event loop of the "
                "bench's own main thread included)\n",
                closed ? "closed" : "STILL OPEN", (after - before) / 10.0);
    engine.StopPlaying();
    return 0;
}
