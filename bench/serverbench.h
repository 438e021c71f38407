// What the benches that drive the engine on a private sound server share (pause, seek): the server the
// command line names, started with this process's own sound pointed at it, the engine over the real
// players in WAV mode, waits that run the event loop, and the counting tone read back frame by frame.
// Header-only: each benchmark is a program of its own (see README.md).
#pragma once

#include "engine/engine.h"
#include "fakeplayer.h"
#include "player/mediaplayers.h"
#include "privatepulse.h"

#include <QEventLoop>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace tombolix::bench {

using namespace Qt::StringLiterals;

// Runs the event loop for `ms`.
inline void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A folder of the bench's own and the private server that the command line's --server names
// (PulseAudio; --server=pipewire[:QUANTUM] for PipeWire's pulse server) in it.
struct PrivateServer {
    explicit PrivateServer(QStringList arguments)
        : server(testing::SoundServer::takeOption(arguments)), pulse(dir.filePath(u"pulse"_s), server)
    {
    }

    // Starts the server and points this process's own sound at it; says so and returns false where it
    // does not start.
    bool start()
    {
        if (!pulse.start()) {
            std::printf("no private %s\n", qPrintable(server.name()));
            return false;
        }
        const QProcessEnvironment own = pulse.clientEnvironment(QProcessEnvironment());
        for (const QString &name : own.keys())
            qputenv(name.toLocal8Bit().constData(), own.value(name).toLocal8Bit());
        return true;
    }

    QTemporaryDir dir;
    const testing::SoundServer server;
    testing::PrivatePulse pulse;
};

// The engine over the real players, in WAV mode with `songs` its list, played in its order.
struct WavEngine {
    explicit WavEngine(const QStringList &songs)
    {
        engine.selectDevice(DeviceMode::WAV);
        Options options = engine.options();
        options.RandomPlay = false;
        engine.setOptions(options);
        engine.setSongLists({}, songs);
        engine.CreateSongLists();
    }

    std::unique_ptr<MediaPlayer> midi = createMIDIControl();
    std::unique_ptr<MediaPlayer> wav = createWAVControl();
    testing::RecordingMessages messages;
    testing::ScriptedRandom random;
    Engine engine{*midi, *wav, messages, random};
};

// Which frame of its turn of `period` frames frame `i` of the counting tone (testing::writeCountingFile)
// says it is: the left and right channels are the sine and cosine of a phase that advances one step a
// frame, so each loud enough frame says it, whatever its gain. -1 where it is too quiet to read
// (silence, a fade; 16-bit rounding blurs the count of a quiet frame).
inline long toneCount(const std::vector<float> &stereo, long i, int period)
{
    const double l = stereo[2 * i], r = stereo[2 * i + 1];
    if (std::hypot(l, r) < 0.05)
        return -1;
    double turn = std::atan2(l, r) / (2.0 * M_PI);
    if (turn < 0)
        turn += 1.0;
    return std::lround(turn * period) % period;
}

} // namespace tombolix::bench
