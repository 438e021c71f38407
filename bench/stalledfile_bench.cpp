// A song on a file system that stops answering (tests/faults/stallfs.py: a FUSE file system whose
// "stall" file answers its stat and never an open or a read), between two songs on the local disk, WAV
// mode, through a private PulseAudio server. Prints the media controls' answer times while the player
// gets past it (min / median / max of a Position read every 20 ms), how long after the first song's end
// the last one was announced, and how long after a TERM the program gave up its bus name (its exit
// sequence has run; a thread stuck in the file system keeps the process a zombie until the file system
// goes). Needs /dev/fuse and python3-fusepy. Not a test: figures only.
//
//   tombolix_bench_stalledfile [ROUNDS]   # default 3

#include "privatebus.h"
#include "privatepulse.h"
#include "programdriver.h"
#include "soundfixtures.h"
#include "stallfs.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>

#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

struct Figures {
    std::vector<double> answersMs;
    double skipMs = -1; // from the first song's end heard to the last song's start announced
    double termMs = -1; // from the TERM to the bus name given up
};

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    ProgramRig rig;
    if (!rig.start())
        return 1;
    QDir().mkpath(rig.dir.filePath(u"share"_s));
    QDir().mkpath(rig.dir.filePath(u"mnt"_s));
    writeToneFile(rig.dir.filePath(u"share/stall.wav"_s), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{330.0, 0.5}},
                  44100);
    const QStringList songs{rig.dir.filePath(u"first.wav"_s), rig.dir.filePath(u"mnt/stall.wav"_s),
                            rig.dir.filePath(u"last.wav"_s)};
    for (const QString &song : {songs[0], songs[2]})
        writeToneFile(song, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{440.0, 0.5}}, 44100);
    const QString list = writeSongList(rig.dir.filePath(u"stalled.tb"_s), songs);
    const QString source = QStringLiteral(TOMBOLIX_FAULTS_DIR);

    std::printf("A 1 s song, one on a file system that never answers, a 1 s song; WAV mode; %d rounds\n", rounds);
    std::vector<double> medians, worsts, skips, terms;
    for (int round = 0; round < rounds; ++round) {
        StallFs share(source, rig.dir.filePath(u"share"_s), rig.dir.filePath(u"mnt"_s));
        if (!share.mounted()) {
            std::printf("no FUSE here: %s\n", share.why().c_str());
            return 1;
        }
        writeBytes(rig.settings, settingsFileText("WAV Device", false, false));
        ProgramDriver program(rig.bus, rig.configHome(), u"stalled"_s);
        program.useServer(rig.pulse);
        if (!program.start({list}))
            return 1;
        program.command(u"Play"_s);
        Figures f;
        QElapsedTimer clock, sinceFirstEnd;
        clock.start();
        bool firstEnded = false;
        while (clock.elapsed() < 15000) {
            QElapsedTimer one;
            one.start();
            const QString title = program.title();
            f.answersMs.push_back(double(one.nsecsElapsed()) / 1e6);
            if (!firstEnded && title != u"first"_s && !title.isEmpty()) {
                firstEnded = true;
                sinceFirstEnd.start();
            }
            if (title == u"last"_s) {
                f.skipMs = firstEnded ? double(sinceFirstEnd.elapsed()) : 0;
                break;
            }
            pumpEvents(20);
        }
        QElapsedTimer term;
        term.start();
        ::kill(pid_t(program.process().processId()), SIGTERM);
        if (ProgramDriver::waitFor(
                [&] {
                    return !program.connection().interface()->isServiceRegistered(
                        u"org.mpris.MediaPlayer2.tombolix"_s);
                },
                5000))
            f.termMs = double(term.elapsed());
        share.stop();
        program.process().waitForFinished(10000);
        const double worst = *std::max_element(f.answersMs.begin(), f.answersMs.end());
        std::printf("  round %d: answers median %.2f ms, worst %.2f ms (%zu reads); stalled song passed %.0f ms "
                    "after the first one's end; TERM to name given up %.0f ms\n",
                    round + 1, median(f.answersMs), worst, f.answersMs.size(), f.skipMs, f.termMs);
        medians.push_back(median(f.answersMs));
        worsts.push_back(worst);
        skips.push_back(f.skipMs);
        terms.push_back(f.termMs);
    }
    const auto mmm = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%.1f / %.1f / %.1f", v.front(), v[v.size() / 2], v.back());
    };
    std::printf("min / median / max over rounds: worst answer (ms) ");
    mmm(worsts);
    std::printf("; past the stalled song (ms) ");
    mmm(skips);
    std::printf("; TERM to name given up (ms) ");
    mmm(terms);
    std::printf("\n");
    return 0;
}
