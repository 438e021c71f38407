// Soak: the built program left running on a large list of very short songs, with random Next over its
// media controls, through a private PulseAudio server. Prints songs played, resident memory and open
// files at start and end, and the worst answer time of the media controls sampled every 100 ms (how
// long the UI thread was ever busy). Then a list of only broken files with Repeat on: processor time per
// minute, which should stay near nothing. Not a test: run it by hand (see README.md).
//
//   tombolix_bench_soak [--minutes M] [--broken-minutes B] [--songs N]

#include "privatebus.h"
#include "privatepulse.h"
#include "programdriver.h"
#include "programfigures.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace tombolix::testing;
using namespace tombolix::bench;
using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    double minutes = 10, brokenMinutes = 1;
    int songCount = 2000;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--minutes"_s)
            minutes = args[i + 1].toDouble();
        else if (args[i] == u"--broken-minutes"_s)
            brokenMinutes = args[i + 1].toDouble();
        else if (args[i] == u"--songs"_s)
            songCount = args[i + 1].toInt();
    }

    ProgramRig rig;
    if (!rig.start())
        return 1;
    const QString settings = rig.settings;

    // Half MIDI, half WAV, 50 ms each.
    QStringList songs;
    for (int i = 0; i < songCount; ++i) {
        if (i % 2 == 0) {
            const QString path = rig.dir.filePath(u"w%1.wav"_s.arg(i, 4, 10, QLatin1Char('0')));
            writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{220.0 + i % 400, 0.3}}, 2205);
            songs << path;
        } else {
            const QString path = rig.dir.filePath(u"m%1.mid"_s.arg(i, 4, 10, QLatin1Char('0')));
            writeBytes(path, midiNote(i % 128, 40 + i % 40, 0.05));
            songs << path;
        }
    }
    const QString list = writeSongList(rig.dir.filePath(u"soak.tb"_s), songs);

    const auto startProgram = [&](ProgramDriver &program, const QString &listFile) {
        program.useServer(rig.pulse);
        return program.start({listFile});
    };

    std::printf("Soak: %d songs of 50 ms (MIDI and WAV), Either mode, Repeat and Random on, random Next, "
                "%.1f min, through a private PulseAudio server\n",
                songCount, minutes);
    writeBytes(settings, settingsFileText("Either Device", true, true));
    {
        ProgramDriver program(rig.bus, rig.dir.filePath(u"config"_s), u"soak"_s);
        TitleCounter counter;
        if (!startProgram(program, list)) {
            std::printf("the program did not start\n");
            return 1;
        }
        program.connection().connect(u"org.mpris.MediaPlayer2.tombolix"_s, u"/org/mpris/MediaPlayer2"_s,
                                     u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s, &counter,
                                     SLOT(changed(QString, QVariantMap, QStringList)));
        program.command(u"Play"_s);
        pumpEvents(5000); // the SoundFont loads, the first songs play
        const qint64 pid = program.process().processId();
        const ProcessFigures start = figuresOf(pid);
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> nextEvery(200, 1800); // ms
        long nexts = 0;
        double worstMs = 0, sumMs = 0;
        long samples = 0;
        QElapsedTimer clock, sinceNext;
        clock.start();
        sinceNext.start();
        int wait = nextEvery(random);
        while (clock.elapsed() < qint64(minutes * 60000)) {
            QElapsedTimer one;
            one.start();
            program.status();
            const double ms = double(one.nsecsElapsed()) / 1e6;
            worstMs = std::max(worstMs, ms);
            sumMs += ms;
            ++samples;
            if (sinceNext.elapsed() >= wait) {
                program.send(u"Next"_s);
                ++nexts;
                sinceNext.restart();
                wait = nextEvery(random);
            }
            pumpEvents(100);
        }
        const ProcessFigures end = figuresOf(pid);
        const bool playing = program.status() == u"Playing"_s;
        std::printf("  songs played (title changes announced): %ld   Nexts: %ld   still playing: %s\n",
                    counter.songs, nexts, playing ? "yes" : "NO");
        std::printf("  RSS start %.1f MB  end %.1f MB  growth %+.2f MB\n", start.rssMb, end.rssMb,
                    end.rssMb - start.rssMb);
        std::printf("  open files start %d  end %d\n", start.fds, end.fds);
        std::printf("  media-control answer, sampled every 100 ms (%ld samples): worst %.1f ms, mean %.2f ms\n",
                    samples, worstMs, sumMs / double(std::max(1L, samples)));
        std::printf("  processor time: program %.1f s (%.2f s per minute)\n", end.cpuSeconds - start.cpuSeconds,
                    (end.cpuSeconds - start.cpuSeconds) / minutes);
        program.quit(10000);
    }

    // Only broken files, Repeat on: the list goes round and round; it must not spin.
    QStringList broken;
    for (int i = 0; i < 50; ++i) {
        const QString path = rig.dir.filePath(u"broken%1.%2"_s.arg(i).arg(i % 2 ? u"mid"_s : u"wav"_s));
        writeBytes(path, QByteArray("RIFF\x10\x00\x00\x00WAVEjunk", 16) + QByteArray(i, 'x'));
        broken << path;
    }
    writeBytes(settings, settingsFileText("Either Device", true, true));
    ProgramDriver program(rig.bus, rig.dir.filePath(u"config"_s), u"broken"_s);
    if (!startProgram(program, writeSongList(rig.dir.filePath(u"broken.tb"_s), broken))) {
        std::printf("the program did not start on the broken list\n");
        return 1;
    }
    program.command(u"Play"_s);
    pumpEvents(3000);
    const qint64 pid = program.process().processId();
    const ProcessFigures before = figuresOf(pid);
    const double serverBefore = rig.pulse.cpuSeconds();
    pumpEvents(int(brokenMinutes * 60000));
    const ProcessFigures after = figuresOf(pid);
    std::printf("Broken list: 50 files that are not sound, Repeat on, Either mode, %.1f min: still playing: %s\n",
                brokenMinutes, program.status() == u"Playing"_s ? "yes" : "no");
    std::printf("  processor time per minute: program %.2f s, server %.2f s\n",
                (after.cpuSeconds - before.cpuSeconds) / brokenMinutes,
                (rig.pulse.cpuSeconds() - serverBefore) / brokenMinutes);
    program.quit(10000);
    return 0;
}

