// Stalls: the built program on a small mixed set of very short songs (sound files of several rates,
// encodings and channel counts, one-note MIDI files, a broken file and sound files that open but decode
// nothing), Random and Repeat on, in Either and in Both mode, through a private PulseAudio server, with a
// Next now and then. The media controls are asked for the position every 100 ms; a player that says
// "Playing" while the position has not moved for 2 s is stalled (no song of the set lasts 0.7 s). A stall
// is counted, named, and ended with a Next so that the run goes on. Prints, per mode, the stalls, the
// songs announced, resident memory, open files and threads at start and end. Not a test: run it by hand.
//
//   tombolix_bench_stalls [--minutes M] [--stall-ms S] [--set all|good] [--program PATH]
//   (M per mode, default 15, 30 in all; S default 2000; good: without the files that cannot play; PATH:
//   another build of the program, e.g. an older one)

#include "privatebus.h"
#include "privatepulse.h"
#include "programdriver.h"
#include "programfigures.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <random>

using namespace tombolix::testing;
using namespace tombolix::bench;
using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    double minutes = 15;
    int stallMs = 2000;
    bool goodOnly = false;
    QString programPath; // another build of the program to run, for a comparison in the same machine
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--minutes"_s)
            minutes = args[i + 1].toDouble();
        else if (args[i] == u"--stall-ms"_s)
            stallMs = args[i + 1].toInt();
        else if (args[i] == u"--set"_s)
            goodOnly = args[i + 1] == u"good"_s;
        else if (args[i] == u"--program"_s)
            programPath = args[i + 1];
    }

    ProgramRig rig;
    if (!rig.start())
        return 1;

    // The set the stalls were seen with.
    const ShortMixedSet set = writeShortMixedSet(rig.dir.path(), 0, !goodOnly);
    const QStringList songs = set.sound + set.midi;
    const QString list = writeSongList(rig.dir.filePath(u"mixed.tb"_s), songs);

    std::printf("Stalls: %lld songs (4 sound files of 0.4-0.6 s at 22.05/44.1/48 kHz, u8/s16/s24/float, mono "
                "and stereo; 3 MIDI notes of 0.2 s; 1 broken file; 1 FLAC that opens but decodes nothing), Random "
                "and Repeat on, a Next every 5-40 s, %.1f min per mode, private PulseAudio\n",
                static_cast<long long>(songs.size()), minutes);
    int totalStalls = 0;
    for (const char *device : {"Either Device", "Both Device"}) {
        writeBytes(rig.settings, settingsFileText(device, true, true));
        ProgramDriver program(rig.bus, rig.configHome(), u"stalls"_s);
        if (!programPath.isEmpty())
            program.setProgram(programPath);
        program.useServer(rig.pulse);
        TitleCounter counter;
        if (!program.start({list})) {
            std::printf("the program did not start\n");
            return 1;
        }
        program.connection().connect(u"org.mpris.MediaPlayer2.tombolix"_s, u"/org/mpris/MediaPlayer2"_s,
                                     u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s, &counter,
                                     SLOT(changed(QString, QVariantMap, QStringList)));
        program.command(u"Play"_s);
        pumpEvents(3000);
        const qint64 pid = program.process().processId();
        const ProcessFigures start = figuresOf(pid);
        std::mt19937 random(4711);
        std::uniform_int_distribution<int> nextEvery(5000, 40000);
        int stalls = 0;
        long nexts = 0;
        QElapsedTimer clock, sinceNext, still;
        clock.start();
        sinceNext.start();
        still.start();
        int wait = nextEvery(random);
        qlonglong lastPosition = -1;
        while (clock.elapsed() < qint64(minutes * 60000)) {
            const qlonglong position = program.property(u"Position"_s).toLongLong();
            if (position != lastPosition) {
                lastPosition = position;
                still.restart();
            } else if (still.elapsed() >= stallMs && program.status() == u"Playing"_s) {
                ++stalls;
                std::printf("  stall %d at %.1f s: \"%s\" at %lld us\n", stalls, double(clock.elapsed()) / 1000,
                            qPrintable(program.title()), position);
                std::fflush(stdout);
                program.send(u"Next"_s);
                still.restart();
            }
            if (sinceNext.elapsed() >= wait) {
                program.send(u"Next"_s);
                ++nexts;
                sinceNext.restart();
                wait = nextEvery(random);
            }
            pumpEvents(100);
        }
        const ProcessFigures end = figuresOf(pid);
        totalStalls += stalls;
        std::printf("%s: %d stalls (%.2f a minute), %ld songs announced, %ld Nexts, still playing: %s\n", device,
                    stalls, stalls / minutes, counter.songs, nexts,
                    program.status() == u"Playing"_s ? "yes" : "NO");
        std::printf("  RSS %.1f -> %.1f MB, open files %d -> %d, threads %d -> %d\n", start.rssMb, end.rssMb,
                    start.fds, end.fds, start.threads, end.threads);
        std::fflush(stdout);
        program.quit(10000);
    }
    return totalStalls == 0 ? 0 : 2;
}

