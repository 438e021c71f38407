// (6) Silence inserted under load: a click track and a MIDI metronome (a click every half second), each
// played for the given time through the private server while two busy processes hold both cores, and
// recorded at the sink's monitor. Every click must follow the last by exactly half a second; whatever
// an interval has beyond that (past a 1.5 ms allowance for a peer's block-wise sequencing) is silence
// the player let in.


#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

QByteArray clickTrack(double seconds, int rate) {
    const int frames = int(seconds * rate), period = rate / 2, click = rate / 500;
    QByteArray data(frames * 4, '\0');
    for (int i = 0; i < frames; ++i) {
        const int k = i % period;
        if (k < click) {
            const auto v = qint16(std::lround(16000 * std::sin(2 * std::numbers::pi * 2000.0 * k / rate)));
            data.replace(i * 4, 4, QByteArray(le(quint16(v), 2) + le(quint16(v), 2)));
        }
    }
    return pcmWav(data, rate);
}

// A wood block (General MIDI drum key 76) on every beat at 120 bpm, for `seconds`.
QByteArray metronome(double seconds) {
    std::vector<Event> ev{{0, bytes3(0xb9, 7, 127)}};
    const int beats = int(seconds * 2);
    for (int b = 0; b < beats; ++b) {
        ev.push_back({quint32(b) * 480, bytes3(0x99, 76, 127)});
        ev.push_back({quint32(b) * 480 + 60, bytes3(0x89, 76, 0)});
    }
    ev.push_back({quint32(beats) * 480, QByteArray("\xff\x2f\x00", 3)});
    return smf0(std::move(ev));
}

struct Clicks {
    int count = 0;
    double insertedMs = 0;  // the intervals' excess over half a second, summed
    double worstMs = 0;     // the largest single excess
    int late = 0;           // intervals with any excess
    int firstLate = -1;     // the click after the first late interval
};

Clicks clickIntervals(const std::vector<float> &stereo, int rate) {
    const long frames = long(stereo.size() / 2);
    // A click is where the sound first reaches a third of the loudest after a tenth of a second below
    // it: a synthesizer's reverberation rings on between its beats.
    float peak = 0;
    for (long i = 0; i < frames; ++i) {
        peak = std::max(peak, std::fabs(stereo[2 * i]));
    }
    const float threshold = std::max(0.02f, peak / 3);
    std::vector<long> onsets;
    long quietSince = 0;
    for (long i = 0; i < frames; ++i) {
        const float v = std::fabs(stereo[2 * i]);
        if (v >= threshold) {
            if (i - quietSince >= rate / 10) {
                onsets.push_back(i);
            }
            quietSince = i;
        }
    }
    Clicks c;
    c.count = int(onsets.size());
    const long nominal = rate / 2, allowance = rate * 3 / 2000;
    for (std::size_t k = 1; k < onsets.size(); ++k) {
        const long excess = onsets[k] - onsets[k - 1] - nominal;
        if (excess > allowance) {
            c.insertedMs += excess * 1000.0 / rate;
            c.worstMs = std::max(c.worstMs, excess * 1000.0 / rate);
            if (c.late++ == 0) {
                c.firstLate = int(k);
            }
        }
    }
    return c;
}

void benchLoad(const QString &self, const QString &dir, double seconds) {
    PrivateServer server(dir + u"/pulse"_s);
    if (!server.ready()) {
        std::printf("\n(6) no private %s (is it installed? see bench/README.md)\n", qPrintable(server.title()));
        return;
    }
    const int rate = server.rate();
    const QString clicks = dir + u"/clicks.wav"_s, beats = dir + u"/metronome.mid"_s;
    writeFile(clicks, clickTrack(seconds, rate));
    writeFile(beats, metronome(seconds));
    const std::string sf2 =
        QFile::encodeName(SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs()))
            .toStdString();
    const std::string selfS = QFile::encodeName(self).toStdString(), clicksS = QFile::encodeName(clicks).toStdString(),
                      beatsS = QFile::encodeName(beats).toStdString(), rateS = std::to_string(rate),
                      playSecs = std::to_string(seconds - 0.2); // stop before the end: no second round
    struct Row {
        const char *kind;
        std::string label;
        std::vector<std::string> argv;
        Clicks quiet, loaded;
    };
    std::vector<Row> rows = {
        {"WAV", "tombolix", {selfS, "play", clicksS, playSecs}, {}, {}},
        {"WAV", "paplay", {"paplay", clicksS}, {}, {}},
        {"MIDI", "tombolix", {selfS, "play", beatsS, playSecs}, {}, {}},
        {"MIDI", "fluidsynth -a pulseaudio", {"fluidsynth", "-ni", "-q", "-r", rateS, "-a", "pulseaudio", sf2, beatsS}, {}, {}},
    };
    const auto record = [&](const Row &row) {
        const QString raw = dir + u"/monitor.raw"_s;
        const pid_t recorder = spawnWithOutput({"parec", "--device=bench.monitor", "--format=s16le", "--channels=2",
                                                "--rate=" + rateS, "--latency-msec=50", "--raw"},
                                               server.env(), raw);
        waitMs(2500); // a monitor of an idle sink starts late
        runOnce(row.argv, server.env());
        waitMs(1500);
        stopChild(recorder);
        return clickIntervals(readCapture16(raw), rate);
    };
    for (bool loaded : {false, true}) {
        std::vector<pid_t> busy;
        if (loaded) {
            for (int i = 0; i < 2; ++i) {
                busy.push_back(spawnWithOutput({"sh", "-c", "while :; do :; done"}, {}, {}));
            }
        }
        for (Row &row : rows) {
            (loaded ? row.loaded : row.quiet) = record(row);
            std::fprintf(stderr, "  %s %-28s %s done\n", row.kind, row.label.c_str(), loaded ? "loaded" : "quiet");
        }
        for (pid_t pid : busy) {
            stopChild(pid);
        }
    }
    std::printf("\n(6) Silence inserted, %.0f s of a click every half second (WAV click track, MIDI metronome),\n"
                "    through a private %s (null sink, %d Hz), recorded at its monitor; quiet, and\n"
                "    with two busy processes (shell loops) on the two cores. Goal under load: 0 ms, as paplay.\n",
                seconds, qPrintable(server.title()), rate);
    std::printf("                                      quiet: clicks  inserted  worst    loaded: clicks  inserted  "
                "worst  late\n");
    for (const Row &row : rows) {
        std::printf("    %-4s %-28s %6d %7.1f ms %5.1f ms        %6d %7.1f ms %5.1f ms %4d\n", row.kind,
                    row.label.c_str(), row.quiet.count, row.quiet.insertedMs, row.quiet.worstMs, row.loaded.count,
                    row.loaded.insertedMs, row.loaded.worstMs, row.loaded.late);
    }
    for (const Row &row : rows) {
        for (const Clicks *c : {&row.quiet, &row.loaded}) {
            if (c->firstLate >= 0) {
                std::printf("    (%s %s, %s: the first late click is number %d)\n", row.kind, row.label.c_str(),
                            c == &row.quiet ? "quiet" : "loaded", c->firstLate);
            }
        }
    }
    std::printf("    (a run that heard fewer than %d clicks lost the start or end of its recording)\n",
                int(seconds * 2) - 1);
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        benchLoad(self, dir, args.size() >= 1 ? args[0].toDouble() : 60.0);
    });
}
