// (5) Processor time through a sound server: each player's own plus the server's, side by side with the
// peers, all playing into one private PulseAudio server with a null sink.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

// Measures this program and its peers as they play the same songs, and prints a table of player
// and server processor time. Each run becomes one of these rows, with the child's usage and the
// stream it opened in the server. `benchServer` writes the songs and timidity's configuration,
// measures the idle server, runs the players in turn and prints the rows grouped by kind, each
// compared with the `tombolix` row of that kind. `realTime` decides both what a row is divided by
// and whether the server's share counts. The whole series is repeated for two sink rates.
struct ServerRow {
    const char *kind;
    std::string label;
    Usage usage;
    QString stream; // the sample format of the player's stream in the server; empty when none reached it
    bool realTime = true;
};

void benchServer(const QString &self, const QString &dir, double seconds, int sinkRate) {
    PrivateServer server(dir + u"/pulse"_s, sinkRate);
    if (!server.ready()) {
        std::printf("\n(5) no private %s (is it installed? see bench/README.md)\n", qPrintable(server.title()));
        return;
    }
    const QString mid = dir + u"/busy.mid"_s, wav = dir + u"/music.wav"_s;
    const int bars = int(std::ceil(seconds / 2.0)); // two seconds a bar at 120 bpm
    writeFile(mid, busySong(bars));
    writeFile(wav, musicWav(seconds));
    const std::string sf2 =
        QFile::encodeName(SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs()))
            .toStdString();
    // timidity reads the system's configuration first, which maps every instrument to a font of its own
    // (FluidR3 on Debian); map General MIDI's bank and drum kit to the same SoundFont again after it.
    QByteArray cfg = "soundfont \"" + QByteArray::fromStdString(sf2) + "\"\nbank 0\n";
    for (int n = 0; n < 128; ++n) {
        cfg += QByteArray::number(n) + " %font \"" + QByteArray::fromStdString(sf2) + "\" 0 " +
               QByteArray::number(n) + "\n";
    }
    cfg += "drumset 0\n";
    for (int n = 0; n < 128; ++n) {
        cfg += QByteArray::number(n) + " %font \"" + QByteArray::fromStdString(sf2) + "\" 128 0 " +
               QByteArray::number(n) + "\n";
    }
    const QString cfgPath = dir + u"/timidity.cfg"_s;
    writeFile(cfgPath, cfg);

    const std::string selfS = QFile::encodeName(self).toStdString(),
                      midS = QFile::encodeName(mid).toStdString(), wavS = QFile::encodeName(wav).toStdString(),
                      cfgS = QFile::encodeName(cfgPath).toStdString(),
                      rate = std::to_string(sinkRate), secs = std::to_string(bars * 2.0);

    // What the server costs with nothing playing: part of every real-time row below.
    const double idle0 = server.cpuSeconds();
    waitMs(10000);
    const double idlePerMinute = (server.cpuSeconds() - idle0) / 10.0 * 60.0;

    std::vector<ServerRow> rows;
    const auto run = [&](const char *kind, std::string label, const std::vector<std::string> &argv,
                         bool realTime = true) {
        // The stream is asked for once, two seconds in: a pactl every poll would be counted as the server's.
        QString stream;
        QElapsedTimer running;
        const auto look = [&] {
            if (!running.isValid()) {
                running.start();
            } else if (stream.isEmpty() && running.elapsed() >= 2000) {
                stream = server.streams().value(0, u"-"_s);
                running.start();
            }
        };
        ServerRow row{kind, std::move(label), {}, {}, realTime};
        row.usage = runChild(argv, server.env(), server.clock(), [&] {
            if (realTime) {
                look();
            }
        });
        row.stream = stream == u"-"_s ? QString() : stream;
        rows.push_back(row);
        std::fprintf(stderr, "  %s %-40s done\n", kind, rows.back().label.c_str());
    };
    run("MIDI", "tombolix", {selfS, "play", midS, secs});
    run("MIDI", "fluidsynth -F (offline render, floor)",
        {"fluidsynth", "-ni", "-q", "-r", rate, "-T", "raw", "-F", "/dev/null", sf2, midS}, false);
    run("MIDI", "fluidsynth -a pulseaudio",
        {"fluidsynth", "-ni", "-q", "-r", rate, "-a", "pulseaudio", sf2, midS});
    run("MIDI", "fluidsynth -a pulseaudio -z 512 -c 8",
        {"fluidsynth", "-ni", "-q", "-r", rate, "-a", "pulseaudio", "-z", "512", "-c", "8", sf2, midS});
    run("MIDI", "timidity -Os (ALSA's pulse plug-in)",
        {"timidity", "-c", cfgS, "-Os", "-o", "pulse", "-s", rate, midS});
    run("WAV", "tombolix", {selfS, "play", wavS, std::to_string(seconds)});
    run("WAV", "paplay", {"paplay", wavS});
    run("WAV", "sox play", {"play", "-q", wavS});

    // Per minute of each run's own running time (players wait for their buffers, fluidsynth for its last
    // voice); the offline render per minute of the song it rendered.
    const auto perMinute = [&](const ServerRow &r, double value) {
        return value / (r.realTime ? r.usage.wallSeconds : bars * 2.0) * 60.0;
    };
    const auto total = [&](const ServerRow &r) {
        return perMinute(r, r.usage.cpuSeconds + (r.realTime ? r.usage.serverSeconds : 0.0));
    };
    std::printf("\n(5) Processor time per minute of playback through a sound server, the player's own plus\n"
                "    the server's (a private %s with a null sink, s16le %d Hz), %.0f s songs\n",
                qPrintable(server.title()), sinkRate, bars * 2.0);
    std::printf("    SoundFont for all: %s (%s)\n", sf2.c_str(),
                qPrintable(QFileInfo(QFile::decodeName(sf2.c_str())).canonicalFilePath()));
    std::printf("    server idle, nothing playing: %.3f s/min (included in each real-time row's server part)\n",
                idlePerMinute);
    std::printf("    goal: MIDI <= 2x the offline render, under every real-time peer; WAV <= 1.2x paplay\n");
    std::printf("                                               player  server   total   ours/it  peak RSS  "
                "running  stream\n");
    for (const char *kind : {"MIDI", "WAV"}) {
        const ServerRow *ours = nullptr;
        for (const ServerRow &r : rows) {
            if (std::strcmp(r.kind, kind) == 0 && r.label == "tombolix") {
                ours = &r;
            }
        }
        for (const ServerRow &r : rows) {
            if (std::strcmp(r.kind, kind) != 0) {
                continue;
            }
            const bool self = &r == ours;
            const QString ratio = self || !ours ? u"       "_s : u"%1x"_s.arg(total(*ours) / total(r), 6, 'f', 2);
            const QString serverPart =
                r.realTime ? u"%1"_s.arg(perMinute(r, r.usage.serverSeconds), 6, 'f', 2) : u"     -"_s;
            std::printf("    %-4s %-37s %6.2f  %s  %6.2f   %s  %6.1f MB  %5.1f s  %s%s\n", kind, r.label.c_str(),
                        perMinute(r, r.usage.cpuSeconds), qPrintable(serverPart), total(r), qPrintable(ratio),
                        r.usage.maxRssKb / 1024.0, r.usage.wallSeconds,
                        r.realTime ? (r.stream.isEmpty() ? "NONE (did not reach the server)" : "")
                                   : "(no server)",
                        qPrintable(r.stream));
            if (r.usage.status != 0) {
                std::printf("         (exit status %d)\n", r.usage.status);
            }
        }
    }
    std::printf("    (seconds of processor per minute; best of 2 runs each, judged by player + server)\n");
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        const double seconds = args.size() >= 1 ? args[0].toDouble() : 60.0;
        for (const int rate : {48000, 44100}) {
            // A directory named after the rate keeps the songs, configuration and server files of
            // the two passes apart.
            benchServer(self, dir + u"/"_s + QString::number(rate), seconds, rate);
        }
    });
}
