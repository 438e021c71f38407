// Memory of the built program playing MIDI against playing WAV, side by side with fluidsynth's own
// process on the same song, the same SoundFont and dynamic sample loading, through a private PulseAudio
// server. For each font named on the command line (default: TimGM6mb and FluidR3, where installed):
// resident memory after start-up, with the MIDI list loaded, playing (peak), and 10 s after Stop; and
// which mappings the first MIDI Play grew (from /proc/<pid>/smaps), so that what it adds has a name.
//
//   nice ./build/bench/tombolix_bench_memory [FONT.sf2 ...]
//
// "default" in place of a font: the program with the system's default font (fluidsynth then gets
// default-GM.sf2).
//
// Not a test: figures only (see README.md).

#include "benchsongs.h"
#include "privatebus.h"
#include "privatepulse.h"
#include "programdriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tombolix::testing;
using namespace tombolix::bench;
using namespace Qt::StringLiterals;

namespace {

// "VmRSS" and "VmHWM" of a process, in MB.
struct Resident {
    double now = 0;
    double peak = 0;
};

Resident residentOf(qint64 pid)
{
    return {statusMegabytes(pid, "VmRSS"), statusMegabytes(pid, "VmHWM")};
}

// Resident kB per mapping: the file mapped, or the kind of anonymous memory ("[heap]", "[stack...]",
// "[anon]" for the rest: malloc's other arenas, thread stacks, FluidSynth's sample memory).
QHash<QString, long> residentByMapping(qint64 pid)
{
    QHash<QString, long> out;
    QFile smaps(u"/proc/%1/smaps"_s.arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return out;
    QString current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // Field lines are "Name: value"; every other line opens a mapping: range, rights, offset, device,
        // inode, then the pathname when there is one.
        const qsizetype colon = line.indexOf(':'), space = line.indexOf(' ');
        const bool header = colon < 0 || (space >= 0 && space < colon);
        if (header) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            current = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' ')) : u"[anon]"_s;
            if (current.startsWith(u"[stack"_s))
                current = u"[stack]"_s;
            continue;
        }
        if (line.startsWith("Rss:"))
            out[current] += line.mid(4).trimmed().split(' ').value(0).toLong();
    }
    return out;
}

// fluidsynth playing `song` with `font` through the server, dynamic sample loading on: its peak.
double fluidsynthPeak(const PrivatePulse &pulse, const QString &font, const QString &song)
{
    QProcess fs;
    fs.setProcessEnvironment(pulse.clientEnvironment());
    fs.setStandardOutputFile(QProcess::nullDevice());
    fs.setStandardErrorFile(QProcess::nullDevice());
    fs.start(u"fluidsynth"_s, {u"-ni"_s, u"-q"_s, u"-a"_s, u"pulseaudio"_s, u"-o"_s,
                               u"synth.dynamic-sample-loading=1"_s, font, song});
    if (!fs.waitForStarted(5000))
        return -1;
    double peak = 0;
    while (!fs.waitForFinished(100))
        peak = std::max(peak, residentOf(fs.processId()).peak);
    return peak;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList fonts = app.arguments().mid(1);
    if (fonts.isEmpty()) {
        for (const QString &f : {u"/usr/share/sounds/sf2/TimGM6mb.sf2"_s, u"/usr/share/sounds/sf2/FluidR3_GM.sf2"_s})
            if (QFileInfo::exists(f))
                fonts << f;
    }
    ProgramRig rig;
    if (!rig.start())
        return 1;
    const QString mid = rig.dir.filePath(u"busy.mid"_s), wav = rig.dir.filePath(u"music.wav"_s);
    writeFile(mid, busySong(10)); // 20 s
    writeFile(wav, musicWav(20));
    const QString midList = writeSongList(rig.dir.filePath(u"midi.tb"_s), {mid});
    const QString wavList = writeSongList(rig.dir.filePath(u"wav.tb"_s), {wav});

    const auto run = [&](const QStringList &arguments, const std::function<void(ProgramDriver &, qint64)> &body) {
        ProgramDriver program(rig.bus, rig.dir.filePath(u"config"_s), u"memory"_s);
        program.useServer(rig.pulse);
        if (!program.start(arguments)) {
            std::printf("  the program did not start (%s)\n", qPrintable(arguments.join(u' ')));
            return;
        }
        pumpEvents(1500);
        body(program, program.process().processId());
        program.quit(10000);
    };

    std::printf("Resident memory (MB) of the program, through a private PulseAudio server, 20 s songs\n");
    double wavPeak = 0;
    run({wavList}, [&](ProgramDriver &program, qint64 pid) {
        const Resident loaded = residentOf(pid);
        program.command(u"Play"_s);
        pumpEvents(8000);
        const Resident playing = residentOf(pid);
        wavPeak = playing.peak;
        std::printf("  WAV list: loaded %.1f, playing %.1f (peak %.1f)\n", loaded.now, playing.now, playing.peak);
    });
    for (const QString &font : fonts) {
        const QString file = font == u"default"_s ? u"/usr/share/sounds/sf2/default-GM.sf2"_s : font;
        std::printf("\n  SoundFont %s (%s, %.1f MB file)\n", qPrintable(font),
                    qPrintable(QFileInfo(file).canonicalFilePath()), QFileInfo(file).size() / 1048576.0);
        const QStringList arguments =
            font == u"default"_s ? QStringList{midList} : QStringList{u"--soundfont"_s, font, midList};
        run(arguments, [&](ProgramDriver &program, qint64 pid) {
            const Resident loaded = residentOf(pid);
            const QHash<QString, long> before = residentByMapping(pid);
            program.command(u"Play"_s);
            pumpEvents(8000);
            const Resident playing = residentOf(pid);
            const QHash<QString, long> after = residentByMapping(pid);
            program.command(u"Stop"_s);
            pumpEvents(10000);
            const Resident stopped = residentOf(pid);
            std::printf("  MIDI list: loaded %.1f, playing %.1f (peak %.1f), 10 s after Stop %.1f\n", loaded.now,
                        playing.now, playing.peak, stopped.now);
            std::vector<std::pair<long, QString>> grown;
            for (auto it = after.begin(); it != after.end(); ++it) {
                const long delta = it.value() - before.value(it.key());
                if (delta >= 256)
                    grown.emplace_back(delta, it.key());
            }
            std::sort(grown.rbegin(), grown.rend());
            std::printf("  what the first MIDI Play grew (resident, by mapping):\n");
            for (const auto &[kb, name] : grown)
                std::printf("    %+8.1f MB  %s\n", kb / 1024.0, qPrintable(name));
        });
        const double fs = fluidsynthPeak(rig.pulse, file, mid);
        std::printf("  fluidsynth -a pulseaudio, dynamic sample loading: peak %.1f MB\n", fs);
        std::printf("  goal: MIDI peak <= WAV peak + fluidsynth's peak = %.1f MB\n", wavPeak + fs);
    }
    return 0;
}
