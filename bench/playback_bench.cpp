// Whole-program figures for the players: the gap between songs, the time from "Play" to the first sound,
// processor time per minute of playback and peak memory, side by side with the fluidsynth command line.
// Prints figures; asserts nothing. See bench/README.md.

#include "audiooutput.h"
#include "audiosource.h"
#include "benchsongs.h"
#include "mediaplayers.h"
#include "soundfont.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <numbers>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) {
        return std::nan("");
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void waitMs(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Plays `songs` one after another on `player`, the way the engine does: on each finished notification,
// Open the next and Play it. Returns when the last one has finished.
void playInTurn(MediaPlayer &player, const QStringList &songs) {
    QEventLoop loop;
    int next = 0;
    const auto start = [&] {
        if (next == songs.size()) {
            loop.quit();
            return;
        }
        player.setFileName(songs[next++]);
        player.setSilent(false);
        player.setCommand(u"Open");
        player.setFrom(0);
        player.setCommand(u"Play");
    };
    const auto connection =
        QObject::connect(&player, &MediaPlayer::finished, &loop, start, Qt::QueuedConnection);
    start();
    loop.exec();
    QObject::disconnect(connection);
}

// ---------------------------------------------------------------------------------------------------------
// (1) The gap between songs, from what SDL's disk driver wrote.

std::vector<float> readCapture(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray raw = f.readAll();
    std::vector<float> out(size_t(raw.size()) / sizeof(float));
    std::memcpy(out.data(), raw.constData(), out.size() * sizeof(float));
    return out;
}

bool loud(const std::vector<float> &s, size_t frame, float threshold) {
    return std::fabs(s[frame * 2]) > threshold || std::fabs(s[frame * 2 + 1]) > threshold;
}

struct Segment {
    size_t start;
    size_t end; // one past the last loud frame
};

// Runs of sound separated by at least `minSilence` frames below `threshold`.
std::vector<Segment> segments(const std::vector<float> &s, float threshold, size_t minSilence) {
    std::vector<Segment> out;
    const size_t frames = s.size() / 2;
    size_t quiet = minSilence;
    for (size_t i = 0; i < frames; ++i) {
        if (loud(s, i, threshold)) {
            if (quiet >= minSilence || out.empty()) {
                out.push_back({i, i + 1});
            }
            out.back().end = i + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

struct GapResult {
    std::vector<double> gapsFrames;
    int rate = 0;
};

GapResult captureGaps(const QString &dir, const QString &name, bool midiPlayer, const QStringList &songs,
                      const std::function<std::vector<double>(const std::vector<float> &, int)> &measure) {
    const QString capture = dir + u"/"_s + name + u".raw"_s;
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(capture));
    int rate = 0;
    {
        auto player = midiPlayer ? createMIDIControl() : createWAVControl();
        rate = AudioOutput::shared()->sampleRate();
        playInTurn(*player, songs);
        waitMs(300);
        player->setCommand(u"Close");
    } // the output closes with its last player, and the capture file with it
    GapResult result;
    result.rate = rate;
    result.gapsFrames = measure(readCapture(capture), rate);
    return result;
}

void benchGaps(const QString &dir) {
    const int songCount = 9;
    const double wavSeconds = 0.5, midiHold = 0.3, midiLength = 0.6;
    QStringList wavs, midis, mixed;
    for (int i = 0; i < songCount; ++i) {
        wavs << dir + u"/tone%1.wav"_s.arg(i);
        writeFile(wavs.back(), toneWav(300.0 + 50 * i, wavSeconds, 48000));
        midis << dir + u"/note%1.mid"_s.arg(i);
        writeFile(midis.back(), organNote(60 + i, midiHold, midiLength));
        mixed << (i % 2 ? midis.back() : wavs.back());
    }

    // WAV to WAV: the silence between one tone's last sample and the next one's first.
    const GapResult ww = captureGaps(dir, u"wav-wav"_s, false, wavs, [&](const std::vector<float> &s, int) {
        std::vector<double> gaps;
        const auto seg = segments(s, 1e-4f, 4);
        for (size_t i = 1; i < seg.size(); ++i) {
            gaps.push_back(double(seg[i].start - seg[i - 1].end));
        }
        if (seg.size() != size_t(songCount)) {
            std::printf("  (WAV to WAV: found %zu songs, expected %d)\n", seg.size(), songCount);
        }
        return gaps;
    });

    // MIDI to MIDI: from one song's End of Track (its first note plus its declared length) to the next
    // song's first note. Both first notes are found the same way, so the organ's attack cancels out.
    const GapResult mm =
        captureGaps(dir, u"midi-midi"_s, true, midis, [&](const std::vector<float> &s, int rate) {
            std::vector<double> onsets;
            float peak = 0;
            for (float v : s) {
                peak = std::max(peak, std::fabs(v));
            }
            const float threshold = 0.3f * peak;
            const size_t frames = s.size() / 2;
            const size_t minSpacing = size_t(0.4 * rate); // only a note's start, not its ripple
            for (size_t i = 0; i < frames; ++i) {
                if (loud(s, i, threshold) && (onsets.empty() || i - size_t(onsets.back()) > minSpacing)) {
                    onsets.push_back(double(i));
                }
            }
            std::vector<double> gaps;
            for (size_t i = 1; i < onsets.size(); ++i) {
                gaps.push_back(onsets[i] - onsets[i - 1] - midiLength * rate);
            }
            if (onsets.size() != size_t(songCount)) {
                std::printf("  (MIDI to MIDI: found %zu songs, expected %d)\n", onsets.size(), songCount);
            }
            return gaps;
        });

    // WAV to MIDI (the WAV player playing both): from the tone's last sample to the note's first sound.
    // The tones are far louder than the organ, so they are found on their own; each ends on a crest.
    const GapResult wm = captureGaps(dir, u"wav-midi"_s, false, mixed, [&](const std::vector<float> &s, int) {
        std::vector<double> gaps;
        const size_t frames = s.size() / 2;
        for (const Segment &tone : segments(s, 0.3f, 64)) {
            size_t i = tone.end;
            while (i < frames && !loud(s, i, 1e-3f)) {
                ++i;
            }
            if (i < frames) {
                gaps.push_back(double(i - tone.end));
            }
        }
        return gaps;
    });

    std::printf("\n(1) Gap between consecutive songs, in output frames (median, max over the transitions)\n");
    std::printf("    goal: at most one output period (about 10 ms) in the median\n");
    for (const auto &[label, r] :
         {std::pair{"WAV to WAV  ", ww}, std::pair{"MIDI to MIDI", mm}, std::pair{"WAV to MIDI ", wm}}) {
        const double m = median(r.gapsFrames);
        const double mx =
            r.gapsFrames.empty() ? std::nan("") : *std::max_element(r.gapsFrames.begin(), r.gapsFrames.end());
        std::printf("    %s  median %6.0f frames = %5.1f ms   max %6.0f frames = %5.1f ms   (%zu "
                    "transitions, %d Hz)\n",
                    label, m, 1000 * m / r.rate, mx, 1000 * mx / r.rate, r.gapsFrames.size(), r.rate);
    }
    std::printf(
        "    peers as quoted in the issue (not measurable here without a sound server): paplay x3 10-20 ms,\n"
        "    timidity 1.9 s, sox play 0\n");
}

// ---------------------------------------------------------------------------------------------------------
// (2) "Play" to the first non-silent sample in the mix.

// Mixed after the players, so it sees what they put in the buffer; notes the first loud frame once armed.
class FirstSoundProbe final : public AudioSource {
public:
    void arm() {
        fired_ = false;
        armed_ = true;
    }
    bool fired() const { return fired_; }
    std::chrono::steady_clock::time_point when() const { return when_; }

    void render(float *out, int frames) override {
        const auto now = std::chrono::steady_clock::now();
        if (!armed_ || fired_) {
            return;
        }
        for (int i = 0; i < frames; ++i) {
            if (std::fabs(out[2 * i]) > 1e-3f || std::fabs(out[2 * i + 1]) > 1e-3f) {
                when_ = now + std::chrono::nanoseconds(qint64(1e9 * i / rate_));
                armed_ = false;
                fired_ = true;
                return;
            }
        }
    }
    int rate_ = 48000;

private:
    std::atomic<bool> armed_ = false;
    std::atomic<bool> fired_ = false;
    std::chrono::steady_clock::time_point when_;
};

std::vector<double> latencies(const QString &song, bool midi, int runs) {
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    auto player = midi ? createMIDIControl() : createWAVControl();
    auto output = AudioOutput::shared();
    FirstSoundProbe probe;
    probe.rate_ = output->sampleRate();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        player->setFileName(song);
        player->setCommand(u"Open");
        if (i == 0) {
            output->addSource(&probe); // after the player's own source: it sees the mix
            // A warm start, as in a list: the stream already runs when Play comes.
            output->hold();
            waitMs(200);
        }
        probe.arm();
        const auto t0 = std::chrono::steady_clock::now();
        player->setCommand(u"Play");
        QElapsedTimer guard;
        guard.start();
        while (!probe.fired() && guard.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        if (probe.fired()) {
            ms.push_back(std::chrono::duration<double, std::milli>(probe.when() - t0).count());
        }
        player->setCommand(u"Stop");
        waitMs(80);
    }
    output->release();
    output->removeSource(&probe);
    player->setCommand(u"Close");
    return ms;
}

void benchLatency(const QString &dir) {
    const QString wav = dir + u"/latency.wav"_s, mid = dir + u"/latency.mid"_s;
    writeFile(wav, toneWav(440, 1.0, 48000));
    writeFile(mid, organNote(69, 1.0, 1.0));
    const auto w = latencies(wav, false, 15);
    const auto m = latencies(mid, true, 15);
    const int period = int(std::bit_ceil(unsigned(AudioOutput::shared()->sampleRate() / 100)));
    std::printf("\n(2) \"Play\" to the first non-silent sample, stream running (median of %zu / %zu)\n",
                w.size(), m.size());
    std::printf("    goal: WAV 20 ms, MIDI 30 ms (SoundFont loaded)\n");
    std::printf("    WAV   %6.1f ms\n    MIDI  %6.1f ms\n", median(w), median(m));
    std::printf("    (a sound card adds its own buffer on top: about one period, %d frames here)\n", period);
}

// ---------------------------------------------------------------------------------------------------------
// (3) and (4): processor time per minute of playback and peak memory, each in a child process.

struct Usage {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long maxRssKb = 0;
    int status = -1;
};

Usage runOnce(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv) {
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e) {
        envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp, args;
    for (auto &s : envStore) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStore = argv;
    for (auto &s : argStore) {
        args.push_back(s.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Usage u;
    QElapsedTimer wall;
    wall.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return u;
    }
    posix_spawn_file_actions_destroy(&actions);
    // ru_maxrss would include the parent's memory (the child shares it until exec), so read the child's
    // own high-water mark while it runs.
    rusage ru{};
    int status = 0;
    const QString statusFile = u"/proc/%1/status"_s.arg(pid);
    while (wait4(pid, &status, WNOHANG, &ru) == 0) {
        QFile f(statusFile);
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : f.readAll().split('\n')) {
                if (line.startsWith("VmHWM:")) {
                    u.maxRssKb = std::max(u.maxRssKb, line.mid(6).trimmed().split(' ').value(0).toLong());
                }
            }
        }
        usleep(50000);
    }
    u.wallSeconds = wall.nsecsElapsed() / 1e9;
    u.cpuSeconds =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.status = status;
    return u;
}

// The machine is shared: the best of a few runs is the one least disturbed by others.
Usage runChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {}) {
    constexpr int kRuns = 2;
    Usage best;
    for (int i = 0; i < kRuns; ++i) {
        const Usage u = runOnce(argv, extraEnv);
        if (i == 0 ||
            (u.wallSeconds > 0 && u.cpuSeconds / u.wallSeconds < best.cpuSeconds / best.wallSeconds)) {
            best = u;
        }
    }
    return best;
}

// The child side: play `file` on the fitting player for `seconds` of real time (over again when it ends).
int playFor(const QString &file, double seconds) {
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    auto player = createWAVControl();
    const auto play = [&] {
        player->setFileName(file);
        player->setCommand(u"Open");
        player->setCommand(u"Play");
    };
    QObject::connect(player.get(), &MediaPlayer::finished, player.get(), play, Qt::QueuedConnection);
    if (seconds > 0) {
        play();
        waitMs(int(seconds * 1000));
    } else {
        // Start-up only: what it costs to get a stream and a synthesizer going, for subtraction.
        player->setFileName(file);
        player->setCommand(u"Open");
    }
    QObject::disconnect(player.get(), nullptr, player.get(), nullptr);
    player->setCommand(u"Close");
    return 0;
}

void benchCpu(const QString &self, const QString &dir, double seconds) {
    const QString mid = dir + u"/busy.mid"_s, wav = dir + u"/music.wav"_s;
    const int bars = int(std::ceil(seconds / 2.0)); // two seconds a bar at 120 bpm
    writeFile(mid, busySong(bars));
    writeFile(wav, musicWav(seconds));
    const double songSeconds = bars * 2.0;
    const std::string sf2 =
        QFile::encodeName(SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs()))
            .toStdString();
    const std::string selfS = QFile::encodeName(self).toStdString();
    const std::string midS = QFile::encodeName(mid).toStdString(),
                      wavS = QFile::encodeName(wav).toStdString();
    const std::vector<std::string> nullSdl = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"};
    const auto perMinute = [](const Usage &u, double playedSeconds) {
        return u.cpuSeconds / playedSeconds * 60.0;
    };
    // Real-time runs count per minute of their own running time (fluidsynth waits for the last voice).
    const auto perRunningMinute = [](const Usage &u) { return u.cpuSeconds / u.wallSeconds * 60.0; };
    const std::string secs = std::to_string(songSeconds);
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    const std::string rate = std::to_string(AudioOutput::shared()->sampleRate()); // the same for the peers

    const Usage startup = runChild({selfS, "play", midS, "0"});
    const Usage oursMidi = runChild({selfS, "play", midS, secs});
    const Usage oursWav = runChild({selfS, "play", wavS, std::to_string(seconds)});
    const Usage fsOffline =
        runChild({"fluidsynth", "-ni", "-q", "-r", rate, "-T", "raw", "-F", "/dev/null", sf2, midS});
    const Usage fsRealtime =
        runChild({"fluidsynth", "-ni", "-q", "-r", rate, "-a", "sdl2", sf2, midS}, nullSdl);
    const Usage fsSmall = runChild(
        {"fluidsynth", "-ni", "-q", "-r", rate, "-a", "sdl2", "-z", "512", "-c", "8", sf2, midS}, nullSdl);
    const Usage soxOffline = runChild({"sox", wavS, "-r", rate, "-t", "raw", "/dev/null"});

    const double ours = perRunningMinute(oursMidi);
    const double oursNet = (oursMidi.cpuSeconds - startup.cpuSeconds) / songSeconds * 60.0;
    const double offline = perMinute(fsOffline, songSeconds);
    const double rt = perRunningMinute(fsRealtime);
    const double rtSmall = perRunningMinute(fsSmall);
    std::printf(
        "\n(3) Processor time per minute of playback (user + system, real time through SDL's disk driver\n"
        "    into /dev/null; no sound server here, so none to add), on a %.0f s General MIDI song, %s Hz\n",
        songSeconds, rate.c_str());
    std::printf("    MIDI  tombolix                           %6.2f s/min  (%.2f without start-up)\n", ours,
                oursNet);
    std::printf(
        "          fluidsynth -F (offline, the floor) %6.2f s/min  -> tombolix = %.2fx   (goal <= 2x)\n",
        offline, ours / offline);
    std::printf("          fluidsynth -a sdl2, default buffers %5.2f s/min  -> tombolix = %.2fx\n", rt,
                ours / rt);
    std::printf("          fluidsynth -a sdl2 -z 512 -c 8     %6.2f s/min  -> tombolix = %.2fx\n", rtSmall,
                ours / rtSmall);
    std::printf("    WAV   tombolix (44.1 kHz file to %s Hz)  %6.2f s/min  (%.2f without start-up)\n",
                rate.c_str(), perRunningMinute(oursWav),
                (oursWav.cpuSeconds - startup.cpuSeconds) / seconds * 60.0);
    std::printf("          sox decode + resample (offline)    %6.2f s/min  -> tombolix = %.2fx\n",
                perMinute(soxOffline, seconds), perRunningMinute(oursWav) / perMinute(soxOffline, seconds));
    std::printf(
        "          (paplay needs a sound server, which this machine has not; the issue quotes 0.4 s/min)\n");
    std::printf("    start-up alone (output + synthesizer + SoundFont): %.2f s of processor\n",
                startup.cpuSeconds);
    std::printf(
        "    (running times: tombolix MIDI %.1f s, fluidsynth %.1f s / %.1f s; best of 2 runs each)\n",
        oursMidi.wallSeconds, fsRealtime.wallSeconds, fsSmall.wallSeconds);

    std::printf("\n(4) Peak resident memory while playing\n");
    std::printf(
        "    tombolix MIDI %7.1f MB   WAV %7.1f MB   (player process with Qt, SDL, FluidSynth, SoundFont)\n",
        oursMidi.maxRssKb / 1024.0, oursWav.maxRssKb / 1024.0);
    std::printf("    fluidsynth -a sdl2 %7.1f MB  -> tombolix MIDI = %.2fx;  fluidsynth -F %7.1f MB\n",
                fsRealtime.maxRssKb / 1024.0, double(oursMidi.maxRssKb) / double(fsRealtime.maxRssKb),
                fsOffline.maxRssKb / 1024.0);
    if (fsRealtime.status != 0 || fsOffline.status != 0 || oursMidi.status != 0) {
        std::printf("    (a child failed: tombolix %d, fluidsynth %d / %d)\n", oursMidi.status,
                    fsRealtime.status, fsOffline.status);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"play") {
        return playFor(args[2], args[3].toDouble());
    }
    const QString what = args.size() >= 2 ? args[1] : u"all"_s;
    const double cpuSeconds = args.size() >= 3 ? args[2].toDouble() : 60.0;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return 2;
    }
    std::printf("tombolix playback benchmarks (%s)\n", qPrintable(what));
    if (what == u"all" || what == u"gap") {
        benchGaps(dir.path());
    }
    if (what == u"all" || what == u"latency") {
        benchLatency(dir.path());
    }
    if (what == u"all" || what == u"cpu") {
        benchCpu(QCoreApplication::applicationFilePath(), dir.path(), cpuSeconds);
    }
    return 0;
}
