// Silence between songs at the sink, as a listener hears it: the built program plays lists of short
// songs in order (WAV, MIDI and Either mode, the last alternating sound files and MIDI songs) through a
// private PulseAudio server that queues about a second, and the sink's monitor is searched for every
// stretch of silence between the first sound and the last. The songs are steady tones (sound files) and
// held organ notes (MIDI), so any silence inside the span is a gap the players let in.
//
//   nice ./build/bench/tombolix_bench_gapless [SONGS] [--server=pulseaudio|pipewire[:QUANTUM]]
//   (default 8 songs a list, PulseAudio; about 2 minutes)
//
// Not a test: figures only (see README.md).

#include "privatebus.h"
#include "privatepulse.h"
#include "programdriver.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

struct Gaps {
    int count = 0;      // stretches of silence of at least kMinFrames inside the sounding span
    double totalMs = 0;
    double worstMs = 0;
    double spanSeconds = 0;
};

// Both channels within 3 steps of 16-bit zero for at least 0.5 ms counts as silence: a tone or an organ
// note, however quiet, crosses zero far faster.
constexpr float kQuiet = 1e-4f;

Gaps gapsIn(const std::vector<float> &stereo, int rate)
{
    constexpr float quiet = kQuiet;
    const long minFrames = rate / 2000;
    const long frames = long(stereo.size() / 2);
    const auto loud = [&](long i) { return std::fabs(stereo[2 * i]) > quiet || std::fabs(stereo[2 * i + 1]) > quiet; };
    long first = 0, last = frames - 1;
    while (first < frames && !loud(first))
        ++first;
    while (last > first && !loud(last))
        --last;
    Gaps g;
    if (first >= frames)
        return g;
    g.spanSeconds = double(last - first + 1) / rate;
    long run = 0;
    for (long i = first; i <= last; ++i) {
        if (!loud(i)) {
            ++run;
            continue;
        }
        if (run >= minFrames) {
            ++g.count;
            g.totalMs += run * 1000.0 / rate;
            g.worstMs = std::max(g.worstMs, run * 1000.0 / rate);
        }
        run = 0;
    }
    return g;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    const SoundServer server = SoundServer::takeOption(arguments);
    const int songs = arguments.size() >= 2 ? std::max(2, arguments[1].toInt()) : 8;
    ProgramRig rig;
    if (!rig.start())
        return 1;
    const QString settings = rig.settings;
    const int rate = PrivatePulse::kRate;

    std::printf("Silence between songs at the sink (private %s, %d Hz sink, about a second queued),\n"
                "%d songs a list played in order; a gap is both channels quiet for 0.5 ms or more\n\n",
                qPrintable(server.name()), rate, songs);
    std::printf("  mode     song length   changes   gaps   silence total   worst     span searched / songs\n");
    std::printf("  (Either: Repeat on, players picked at random, the first %d songs' length heard)\n", songs);
    struct Mode {
        const char *name;
        const char *device;
        bool wav;
        bool midi;
    };
    for (const Mode &mode : {Mode{"WAV", "WAV Device", true, false}, Mode{"MIDI", "MIDI Device", false, true},
                             Mode{"Either", "Either Device", true, true}}) {
        for (const double seconds : {0.1, 0.3, 0.6, 2.0}) {
            QStringList paths;
            for (int i = 0; i < songs; ++i) {
                const bool midi = mode.midi && (!mode.wav || i % 2 == 1);
                const QString stem = rig.dir.filePath(u"%1-%2-%3"_s.arg(QLatin1StringView(mode.name)).arg(seconds).arg(i));
                if (midi) {
                    writeBytes(stem + u".mid"_s, midiNote(19, 60 + i % 12, seconds)); // church organ, held
                    paths << stem + u".mid"_s;
                } else {
                    const double hz = 220.0 * std::pow(2.0, (i % 12) / 12.0);
                    writeToneFile(stem + u".wav"_s, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, {{hz, 0.3}, {hz, 0.3}},
                                  long(seconds * rate));
                    paths << stem + u".wav"_s;
                }
            }
            const QString list = writeSongList(rig.dir.filePath(u"list.tb"_s), paths);
            // Either picks a player at random for every song and halts when it picks a used-up list, so it
            // runs with Repeat on for as long as the list would last.
            const bool either = mode.wav && mode.midi;
            writeBytes(settings, settingsFileText(mode.device, either, false));
            ProgramDriver program(rig.bus, rig.dir.filePath(u"config"_s), u"gapless"_s);
            program.useServer(rig.pulse);
            if (!program.start({list})) {
                std::printf("  %-6s   the program did not start\n", mode.name);
                continue;
            }
            pumpEvents(mode.midi ? 3000 : 1000); // the SoundFont loads before the first MIDI song
            if (!rig.pulse.startMonitor()) {
                std::printf("  no monitor\n");
                return 1;
            }
            program.command(u"Play"_s);
            bool ended = true;
            if (either) {
                pumpEvents(int(songs * seconds * 1000) + 1000);
            } else {
                ended = ProgramDriver::waitFor([&] { return program.status() == u"Stopped"_s; },
                                               int(songs * seconds * 1000) + 15000);
                pumpEvents(1500); // the last song's end reaches the sink
            }
            std::vector<float> heard = rig.pulse.takeMonitor();
            // From the first sound on, for the songs' length less 5 ms: a MIDI note's release rings on
            // past its song, fading through long stretches near zero that are no gap; and the Stop that
            // ends an Either run is no gap either. Any gap between songs still falls inside, earlier.
            long first = 0;
            while (first < long(heard.size() / 2) && std::fabs(heard[2 * first]) <= kQuiet &&
                   std::fabs(heard[2 * first + 1]) <= kQuiet)
                ++first;
            const long keep = std::min<long>(long(heard.size() / 2), first + long((songs * seconds - 0.005) * rate));
            heard.resize(size_t(keep) * 2);
            program.quit(10000);
            const Gaps g = gapsIn(heard, rate);
            std::printf("  %-6s   %8.1f s   %7d   %4d   %10.1f ms   %6.1f ms   %6.2f / %.2f s%s\n", mode.name,
                        seconds, songs - 1, g.count, g.totalMs, g.worstMs, g.spanSeconds, songs * seconds,
                        ended ? "" : "  (the list did not end)");
        }
    }
    std::printf("\n  goal: 0 gaps at every length in every mode; the span is what was searched: from the first sound\n"
                "  for the songs' length, less 5 ms\n");
    return 0;
}
