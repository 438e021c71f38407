// Pause, resume and volume through a private PulseAudio server: how soon a pause and a volume change
// are heard at the sink after the command, and how often the program's threads wake while paused once
// the output has closed. Prints figures; asserts nothing.
#include "audiooutput.h"
#include "engine.h"
#include "fakeplayer.h"
#include "mediaplayers.h"
#include "privatepulse.h"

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

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool writeTone(const QString &path, double seconds)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const long frames = static_cast<long>(seconds * kRate);
    std::vector<float> data(static_cast<std::size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * double(i % 4800) / 4800.0;
        data[2 * i] = static_cast<float>(0.5 * std::sin(phase));
        data[2 * i + 1] = static_cast<float>(0.5 * std::cos(phase));
    }
    const bool ok = sf_writef_float(file, data.data(), frames) == frames;
    sf_close(file);
    return ok;
}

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    testing::PrivatePulse pulse(dir.filePath(u"pulse"_s));
    if (!pulse.start()) {
        std::printf("no private PulseAudio\n");
        return 1;
    }
    const QProcessEnvironment env = pulse.clientEnvironment(QProcessEnvironment());
    for (const QString &name : env.keys())
        qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
    const QString song = dir.filePath(u"tone.wav"_s);
    writeTone(song, 30.0);

    auto midi = createMIDIControl();
    auto wav = createWAVControl();
    testing::RecordingMessages messages;
    testing::ScriptedRandom random;
    Engine engine(*midi, *wav, messages, random);
    engine.selectDevice(DeviceMode::WAV);
    engine.setSongLists({}, {song});
    engine.CreateSongLists();

    // Heard at the sink, counted from the command by the monitor's own frames (its start is the clock's).
    pulse.startMonitor();
    QElapsedTimer clock;
    clock.start();
    engine.StartPlaying();
    wait(1500);
    const long pauseAt = clock.nsecsElapsed() * kRate / 1000000000;
    engine.Pause();
    wait(500);
    engine.Resume();
    wait(1500);
    const long volumeAt = clock.nsecsElapsed() * kRate / 1000000000;
    setOutputVolume(0.25);
    wait(1500);
    const std::vector<float> heard = pulse.takeMonitor();
    const long silent = firstBelow(heard, pauseAt - kRate / 2, 0.001);
    const long quieter = firstBelow(heard, volumeAt - kRate / 2, 0.3);
    std::printf("pause heard as silence: %.1f ms after the command\n", (silent - pauseAt) * 1000.0 / kRate);
    std::printf("volume change heard (level below 60%%): %.1f ms after the command\n",
                (quieter - volumeAt) * 1000.0 / kRate);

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
