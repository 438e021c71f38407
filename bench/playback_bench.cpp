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
#include <QFileInfo>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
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
#include <csignal>
#include <sys/prctl.h>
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
// Open the next and Play it, and with `cue`, tell the player which song comes after it. Returns when the
// last one has finished.
void playInTurn(MediaPlayer &player, const QStringList &songs, bool cue = false) {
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
        if (cue) {
            player.setCue(next < songs.size() ? songs[next] : QString());
        }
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

GapResult captureGaps(const QString &dir, const QString &name, bool midiPlayer, const QStringList &songs, bool cue,
                      const std::function<std::vector<double>(const std::vector<float> &, int)> &measure) {
    const QString capture = dir + u"/"_s + name + u".raw"_s;
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(capture));
    int rate = 0;
    {
        auto player = midiPlayer ? createMIDIControl() : createWAVControl();
        rate = AudioOutput::shared()->sampleRate();
        playInTurn(*player, songs, cue);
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

    // WAV to WAV: frames inserted between the songs, from the span between the first sound and the last
    // against the songs' own lengths, and the longest silence inside that span (a sine's own zero
    // samples are one frame long).
    const auto wavJoins = [&](const std::vector<float> &s, int rate) {
        const size_t frames = s.size() / 2;
        size_t first = frames, last = 0, quiet = 0, longestQuiet = 0;
        for (size_t i = 0; i < frames; ++i) {
            if (!loud(s, i, 1e-4f)) {
                ++quiet;
                continue;
            }
            if (first < frames) {
                longestQuiet = std::max(longestQuiet, quiet);
            }
            quiet = 0;
            first = std::min(first, i);
            last = i;
        }
        const double inserted = first < frames ? double(last + 1 - first) - songCount * wavSeconds * rate : std::nan("");
        return std::vector<double>{inserted / (songCount - 1), double(longestQuiet)};
    };
    const GapResult ww = captureGaps(dir, u"wav-wav"_s, false, wavs, false, wavJoins);
    const GapResult wwCued = captureGaps(dir, u"wav-wav-cued"_s, false, wavs, true, wavJoins);

    // MIDI to MIDI: from one song's End of Track (its first note plus its declared length) to the next
    // song's first note. Both first notes are found the same way, so the organ's attack cancels out.
    const auto midiJoins = [&](const std::vector<float> &s, int rate) {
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
    };
    const GapResult mm = captureGaps(dir, u"midi-midi"_s, true, midis, false, midiJoins);
    const GapResult mmCued = captureGaps(dir, u"midi-midi-cued"_s, true, midis, true, midiJoins);

    // WAV to MIDI (the WAV player playing both): from the tone's last sample to the note's first sound.
    // The tones are far louder than the organ, so they are found on their own; each ends on a crest.
    const GapResult wm = captureGaps(dir, u"wav-midi"_s, false, mixed, false, [&](const std::vector<float> &s, int) {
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

    std::printf("\n(1) Gap between consecutive songs on one player, in output frames (SDL disk driver)\n");
    std::printf("    cued: the player was told the next song while the last one played, as the engine does\n");
    std::printf("    goal: 0 frames inserted WAV to WAV; MIDI next song within 1 ms of the End of Track\n");
    for (const auto &[label, r] : {std::pair{"WAV to WAV, uncued", ww}, std::pair{"WAV to WAV, cued  ", wwCued}}) {
        std::printf("    %s  inserted %7.1f frames per transition = %5.2f ms; longest silence %4.0f frames  (%d Hz)\n",
                    label, r.gapsFrames[0], 1000 * r.gapsFrames[0] / r.rate, r.gapsFrames[1], r.rate);
    }
    for (const auto &[label, r] : {std::pair{"MIDI to MIDI, uncued", mm}, std::pair{"MIDI to MIDI, cued  ", mmCued},
                                   std::pair{"WAV to MIDI, uncued ", wm}}) {
        const double m = median(r.gapsFrames);
        double mx = std::nan("");
        for (double g : r.gapsFrames) {
            mx = std::isnan(mx) || std::fabs(g) > std::fabs(mx) ? g : mx;
        }
        std::printf("    %s  median %6.0f frames = %5.2f ms   farthest %6.0f frames = %5.2f ms   (%zu "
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

    int readyFrames() const override { return kUnbounded; }
    void publishEnded(quint64) override {}
    SongEnd render(float *out, int frames) override {
        const auto now = std::chrono::steady_clock::now();
        if (!armed_ || fired_) {
            return {};
        }
        for (int i = 0; i < frames; ++i) {
            if (std::fabs(out[2 * i]) > 1e-3f || std::fabs(out[2 * i + 1]) > 1e-3f) {
                when_ = now + std::chrono::nanoseconds(qint64(1e9 * i / rate_));
                armed_ = false;
                fired_ = true;
                return {};
            }
        }
        return {};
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
    double serverSeconds = 0; // the sound server's processor time over the same interval, when there is one
    long maxRssKb = 0;
    int status = -1;
};

// Processor time the sound server has used so far, in seconds; empty when there is no server to count.
using ServerClock = std::function<double()>;

// The environment for a child: this process's, with the entries of `extraEnv` in place of any of the
// same name (getenv() takes the first of two equal names).
std::vector<std::string> childEnvironment(const std::vector<std::string> &extraEnv) {
    const auto name = [](const std::string &entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        if (std::none_of(extraEnv.begin(), extraEnv.end(),
                         [&](const std::string &x) { return name(x) == name(entry); })) {
            envStore.push_back(entry);
        }
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    return envStore;
}

// Null-terminated pointers into `strings`, for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

Usage runOnce(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
              const ServerClock &serverClock = {}) {
    std::vector<std::string> envStore = childEnvironment(extraEnv);
    std::vector<std::string> argStore = argv;
    std::vector<char *> envp = pointers(envStore), args = pointers(argStore);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Usage u;
    const double serverBefore = serverClock ? serverClock() : 0.0;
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
    u.serverSeconds = serverClock ? serverClock() - serverBefore : 0.0;
    u.cpuSeconds =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.status = status;
    return u;
}

// The machine is shared: the best of a few runs is the one least disturbed by others.
Usage runChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
               const ServerClock &serverClock = {}) {
    constexpr int kRuns = 2;
    const auto load = [](const Usage &u) { return (u.cpuSeconds + u.serverSeconds) / u.wallSeconds; };
    Usage best;
    for (int i = 0; i < kRuns; ++i) {
        const Usage u = runOnce(argv, extraEnv, serverClock);
        if (i == 0 || (u.wallSeconds > 0 && load(u) < load(best))) {
            best = u;
        }
    }
    return best;
}

// The child side: play `file` on the fitting player for `seconds` of real time (over again when it ends).
// Into /dev/null through SDL's disk driver unless the caller chose a driver (the sound server run does).
int playFor(const QString &file, double seconds) {
    if (!qEnvironmentVariableIsSet("SDL_AUDIODRIVER")) {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    }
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

// The child side of `firstplay`: a fresh process makes its players, starts the SoundFont's load as the
// program does on finding MIDI songs in its start-up list, and plays a MIDI song at once, as a user
// pressing Start straight after launch would. Prints the longest the
// event loop went without running (sampled by a 1 ms timer), how long Open and Play took on the UI thread,
// and how long the song took to end beyond its own length (the wait for the font and the first parse).
int firstPlay(const QString &file, double songSeconds) {
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    QElapsedTimer clock;
    clock.start();
    auto midi = createMIDIControl();
    auto wav = createWAVControl();
    prepareForMidi();
    qint64 last = clock.nsecsElapsed();
    qint64 worstGap = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worstGap = std::max(worstGap, now - last);
        last = now;
    });
    tick.start();
    bool ended = false;
    QObject::connect(midi.get(), &MediaPlayer::finished, [&] { ended = true; });
    const qint64 before = clock.nsecsElapsed();
    midi->setFileName(file);
    midi->setCommand(u"Open");
    midi->setCommand(u"Play");
    const qint64 commands = clock.nsecsElapsed() - before;
    last = clock.nsecsElapsed();
    while (!ended && clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    const double late = (clock.nsecsElapsed() - before) / 1e9 - songSeconds;
    std::printf("%.2f %.2f %.3f\n", worstGap / 1e6, commands / 1e6, late);
    return ended ? 0 : 1;
}

void benchFirstPlay(const QString &self, const QString &dir) {
    std::printf("\nFirst MIDI Play after start-up (default SoundFont: %s)\n",
                qPrintable(QFileInfo(u"/usr/share/sounds/sf2/default-GM.sf2"_s).canonicalFilePath()));
    const QString song = dir + u"/first.mid"_s;
    writeFile(song, organNote(69, 0.4, 0.5));
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        child.start(self, {u"play-first"_s, song, u"0.5"_s});
        qint64 peakKb = 0;
        while (!child.waitForFinished(20)) {
            QFile f(u"/proc/%1/status"_s.arg(child.processId()));
            if (f.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : f.readAll().split('\n')) {
                    if (line.startsWith("VmHWM:")) {
                        peakKb = std::max(peakKb, line.mid(6).trimmed().split(' ').value(0).toLongLong());
                    }
                }
            }
        }
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        std::printf("  run %d: longest UI stall %s ms, Open+Play on the UI thread %s ms, song ended %s s late, "
                    "peak RSS %.1f MB\n",
                    run + 1, f.value(0).constData(), f.value(1).constData(), f.value(2).constData(),
                    peakKb / 1024.0);
    }
}

// The output thread while large MIDI songs begin on one player and a sound file plays on the other: the
// longest single mix pass, against the 10.7 ms period it must fit in. FluidSynth parses a whole song in its
// first block; that must happen on the synthesizer's thread, never in the mix.
void benchLargeSongStart(const QString &dir) {
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    std::vector<Event> events;
    for (quint32 i = 0; i < 200000; ++i) {
        const int key = 48 + int(i % 24);
        events.push_back({2 * i, bytes3(0x90, key, 100)});
        events.push_back({2 * i + 1, bytes3(0x80, key, 0)});
    }
    const QString large = dir + u"/large.mid"_s;
    writeFile(large, smf0(std::move(events)));
    const QString wav = dir + u"/long.wav"_s;
    writeFile(wav, musicWav(10.0));
    auto midi = createMIDIControl();
    auto wavPlayer = createWAVControl();
    wavPlayer->setFileName(wav);
    wavPlayer->setCommand(u"Open");
    wavPlayer->setCommand(u"Play");
    waitMs(500);
    const std::shared_ptr<AudioOutput> output = AudioOutput::shared();
    output->resetLongestMix();
    QElapsedTimer clock;
    qint64 longestUi = 0;
    for (int i = 0; i < 5; ++i) {
        clock.start();
        midi->setFileName(large);
        midi->setCommand(u"Open");
        midi->setCommand(u"Play");
        longestUi = std::max(longestUi, clock.nsecsElapsed());
        waitMs(600);
    }
    std::printf("\nLarge MIDI song starts (%.1f MB, 5 starts, a sound file playing meanwhile)\n",
                QFileInfo(large).size() / 1e6);
    std::printf("  longest mix pass %lld us (period %d frames = %.1f ms); Open+Play on the UI thread at most %.2f ms\n\n",
                static_cast<long long>(output->longestMixMicros()), 512, 512 * 1000.0 / output->sampleRate(),
                longestUi / 1e6);
    midi->setCommand(u"Close");
    wavPlayer->setCommand(u"Close");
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
        "          (paplay needs a sound server: the `server` mode runs one and measures it there)\n");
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


// ---------------------------------------------------------------------------------------------------------
// (5) Processor time through a sound server: each player's own plus the server's, side by side with the
// peers, all playing into one private PulseAudio server with a null sink.

// A PulseAudio server of our own: its own socket, home and runtime folder under `dir`, so it never meets a
// server or a setting of the machine's; it ends with the benchmark (and with it, should the benchmark die).
class PrivateServer {
public:
    // The Debian default. Tombolix opens its stream at the sink's rate, paplay at its file's (and the server
    // may switch an idle sink to that rate); tombolix_bench_serverrate measures a 48 kHz and a 44.1 kHz sink.
    static constexpr int kRate = 44100;

    explicit PrivateServer(const QString &dir) : dir_(dir) {
        QDir().mkpath(dir + u"/home/.config/pulse"_s);
        QDir().mkpath(dir + u"/run"_s);
        QFile::setPermissions(dir + u"/run"_s, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
        // A client that cannot reach us must fail, not start a server of its own.
        writeFile(dir + u"/home/.config/pulse/client.conf"_s, "autospawn = no\n");
        const std::string d = QFile::encodeName(dir).toStdString();
        env_ = {"HOME=" + d + "/home",
                "XDG_RUNTIME_DIR=" + d + "/run",
                "XDG_CONFIG_HOME=" + d + "/home/.config",
                "PULSE_SERVER=unix:" + d + "/native",
                "PULSE_SINK=bench",
                "SDL_AUDIODRIVER=pulseaudio",
                "AUDIODRIVER=pulseaudio"}; // sox's play
        log_ = dir + u"/pulseaudio.log"_s;
        // Per-user mode even as root: it warns, but runs; --system would want its own user and folders.
        // The log at "info" names each stream it creates, which tells that a player really reached it.
        std::vector<std::string> argStore = {
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
            "--use-pid-file=no", "--log-target=stderr", "--log-level=info",
            "--load=module-null-sink sink_name=bench format=s16le channels=2 rate=" + std::to_string(kRate),
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native"};
        std::vector<std::string> envStore;
        for (char **e = environ; *e; ++e) {
            envStore.emplace_back(*e);
        }
        envStore.insert(envStore.end(), env_.begin(), env_.end() - 2);
        std::vector<char *> args, envp;
        for (auto &a : argStore) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        for (auto &e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const QByteArray logPath = QFile::encodeName(log_);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                _exit(127);
            }
            const int fd = open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        // Up when a client can talk to it.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (runOnce({"pactl", "info"}, env_).status == 0) {
                ready_ = true;
                break;
            }
            usleep(100000);
        }
    }
    ~PrivateServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    bool ready() const { return ready_; }
    const std::vector<std::string> &env() const { return env_; }

    // User + system time of all the server's threads so far.
    double cpuSeconds() const {
        QFile f(u"/proc/%1/stat"_s.arg(pid_));
        if (!f.open(QIODevice::ReadOnly)) {
            return std::nan("");
        }
        const QByteArray stat = f.readAll();
        // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) {
            return std::nan("");
        }
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    ServerClock clock() const {
        return [this] { return cpuSeconds(); };
    }

    // The streams the server has created so far, each as the sample format its log line gives
    // ("Created input 3 "..." on bench with sample <word> s16le 2ch 44100Hz and channel map ...").
    QStringList streams() const {
        QFile f(log_);
        QStringList out;
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : f.readAll().split('\n')) {
                const qsizetype sample = line.indexOf(" with sample ");
                const qsizetype end = line.indexOf(" and channel map");
                if (!line.contains("Created input") || sample < 0 || end < sample) {
                    continue;
                }
                const qsizetype from = line.indexOf(' ', sample + 13) + 1; // past the word after "sample"
                if (from > 0 && from < end) {
                    out << QString::fromUtf8(line.mid(from, end - from));
                }
            }
        }
        return out;
    }
    QString log() const { return log_; }

private:
    QString dir_, log_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct ServerRow {
    const char *kind;
    std::string label;
    Usage usage;
    QString stream; // the sample format of the player's stream in the server; empty when none reached it
    bool realTime = true;
};

void benchServer(const QString &self, const QString &dir, double seconds) {
    PrivateServer server(dir + u"/pulse"_s);
    if (!server.ready()) {
        std::printf("\n(5) no private PulseAudio server (is pulseaudio installed? see bench/README.md); log:\n");
        QFile f(server.log());
        if (f.open(QIODevice::ReadOnly)) {
            std::printf("%s\n", f.readAll().right(2000).constData());
        }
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
                      rate = std::to_string(PrivateServer::kRate), secs = std::to_string(bars * 2.0);

    // What the server costs with nothing playing: part of every real-time row below.
    const double idle0 = server.cpuSeconds();
    waitMs(10000);
    const double idlePerMinute = (server.cpuSeconds() - idle0) / 10.0 * 60.0;

    std::vector<ServerRow> rows;
    const auto run = [&](const char *kind, std::string label, const std::vector<std::string> &argv,
                         bool realTime = true) {
        const qsizetype before = server.streams().size();
        ServerRow row{kind, std::move(label), runChild(argv, server.env(), server.clock()), {}, realTime};
        const QStringList after = server.streams();
        if (after.size() > before) {
            row.stream = after.back();
        }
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
                "    the server's (a private PulseAudio 16 with a null sink, s16le %d Hz), %.0f s songs\n",
                PrivateServer::kRate, bars * 2.0);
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

// ---------------------------------------------------------------------------------------------------------
// (6) Silence inserted under load: a click track and a MIDI metronome (a click every half second), each
// played for the given time through the private server while two busy processes hold both cores, and
// recorded at the sink's monitor. Every click must follow the last by exactly half a second; whatever
// an interval has beyond that (past a 1.5 ms allowance for a peer's block-wise sequencing) is silence
// the player let in.

// A 16-bit stereo WAV of `seconds` with a 2 ms burst of 2 kHz every half second.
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

pid_t spawnWithOutput(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                      const QString &output) {
    std::vector<std::string> envStore = childEnvironment(extraEnv);
    std::vector<std::string> argStore = argv;
    std::vector<char *> envp = pointers(envStore), args = pointers(argStore);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = QFile::encodeName(output.isEmpty() ? u"/dev/null"_s : output);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stopChild(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// 16-bit stereo samples as parec writes them, as floats.
std::vector<float> readCapture16(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray raw = f.readAll();
    std::vector<float> out(size_t(raw.size()) / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        qint16 v;
        std::memcpy(&v, raw.constData() + 2 * i, 2);
        out[i] = v / 32768.0f;
    }
    return out;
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
        std::printf("\n(6) no private PulseAudio server (is pulseaudio installed? see bench/README.md)\n");
        return;
    }
    const int rate = PrivateServer::kRate;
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
                "    through a private PulseAudio 16 (null sink, %d Hz), recorded at its monitor; quiet, and\n"
                "    with two busy processes (shell loops) on the two cores. Goal under load: 0 ms, as paplay.\n",
                seconds, rate);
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

// ---------------------------------------------------------------------------------------------------------
// (7) Commands heard, through the private server: in this process, a 0.3 s tone plays; when its end is
// heard, a long tone is played (as the engine plays the next song); 500 ms later another (Next); 400 ms
// later Stop; 600 ms later Play again. The recording at the monitor is cut into runs of one tone or
// silence by content alone (its timing is the sink's, not the clock's), and each run is set against the
// time between the two commands that bound it: the difference is how much later one command was heard
// than the other. The gap after the first tone is the song change.

double goertzelShare(const std::vector<float> &stereo, long begin, long end, double hz, int rate) {
    const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[2 * i];
        energy += x * x;
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return energy > 0 ? 2 * power / (double(end - begin) * energy) : 0;
}

void benchCommands(const QString &dir, int rounds) {
    PrivateServer server(dir + u"/pulse"_s);
    if (!server.ready()) {
        std::printf("\n(7) no private PulseAudio server (is pulseaudio installed? see bench/README.md)\n");
        return;
    }
    for (const std::string &entry : server.env()) {
        const auto eq = entry.find('=');
        qputenv(entry.substr(0, eq).c_str(), QByteArray::fromStdString(entry.substr(eq + 1)));
    }
    const int rate = PrivateServer::kRate;
    const QString first = dir + u"/first.wav"_s, second = dir + u"/second.wav"_s, third = dir + u"/third.wav"_s;
    writeFile(first, toneWav(440, 0.3, rate));
    writeFile(second, toneWav(880, 5, rate));
    writeFile(third, toneWav(660, 5, rate));
    const std::string rateS = std::to_string(rate);
    std::vector<std::array<double, 4>> results; // song change gap; Next, Stop, Play errors
    for (int round = 0; round < rounds; ++round) {
        const QString raw = dir + u"/commands.raw"_s;
        const pid_t recorder = spawnWithOutput({"parec", "--device=bench.monitor", "--format=s16le",
                                                "--channels=2", "--rate=" + rateS, "--latency-msec=20", "--raw"},
                                               server.env(), raw);
        waitMs(2500); // a monitor of an idle sink starts late
        auto player = createWAVControl();
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> at;
        int finished = 0;
        const auto play = [&](const QString &file) {
            player->setFileName(file);
            player->setCommand(u"Open");
            player->setFrom(0);
            player->setCommand(u"Play");
        };
        // The song change is cued, as the engine cues it; Next, Stop and Play are not.
        QObject::connect(player.get(), &MediaPlayer::finished, [&] {
            if (++finished == 1) {
                at.push_back(clock.elapsed());
                play(second);
                player->setCue({});
            }
        });
        play(first);
        player->setCue(second);
        QElapsedTimer guard;
        guard.start();
        while (at.empty() && guard.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        waitMs(500);
        at.push_back(clock.elapsed());
        play(third);
        waitMs(400);
        at.push_back(clock.elapsed());
        player->setCommand(u"Stop");
        waitMs(600);
        at.push_back(clock.elapsed());
        play(first);
        waitMs(1000);
        player.reset();
        waitMs(500);
        stopChild(recorder);

        const std::vector<float> heard = readCapture16(raw);
        const long window = rate / 100;
        std::vector<std::pair<double, long>> runs; // label, windows
        for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
            double label = 0, energy = 0;
            for (long i = w * window; i < (w + 1) * window; ++i) {
                energy += heard[2 * i] * heard[2 * i];
            }
            if (std::sqrt(energy / window) > 0.05) {
                for (double hz : {440.0, 660.0, 880.0}) {
                    if (goertzelShare(heard, w * window, (w + 1) * window, hz, rate) > 0.8) {
                        label = hz;
                    }
                }
            }
            if (!runs.empty() && runs.back().first == label) {
                ++runs.back().second;
            } else {
                runs.push_back({label, 1});
            }
        }
        // Windows across a change make runs of one or two: fold them into their neighbours.
        std::vector<std::pair<double, long>> merged;
        for (const auto &run : runs) {
            if (run.second <= 2) {
                continue;
            }
            if (!merged.empty() && merged.back().first == run.first) {
                merged.back().second += run.second;
            } else {
                merged.push_back(run);
            }
        }
        while (!merged.empty() && merged.front().first == 0) {
            merged.erase(merged.begin());
        }
        // A silence long enough to make a run of its own at the song change is measured below.
        if (merged.size() > 2 && merged[0].first == 440 && merged[1].first == 0 && merged[2].first == 880) {
            merged.erase(merged.begin() + 1);
        }
        const std::vector<double> expected = {440, 880, 660, 0, 440};
        bool ok = merged.size() >= expected.size() && at.size() == 4;
        for (std::size_t i = 0; ok && i < expected.size(); ++i) {
            ok = merged[i].first == expected[i];
        }
        if (!ok) {
            std::fprintf(stderr, "  round %d: the recording did not hold the expected runs\n", round);
            continue;
        }
        // The song change: the longest stretch of silent samples around the end of the first tone's run
        // (a sine of this level is near zero for a sample or two at a time).
        long start = 0;
        for (const auto &run : runs) {
            if (run.first == 440 && run.second > 2) {
                break;
            }
            start += run.second;
        }
        const long boundary = (start + merged[0].second) * window;
        long longest = 0, current = 0;
        for (long i = std::max(0L, boundary - 5 * window);
             i < std::min(long(heard.size() / 2), boundary + 40 * window); ++i) {
            current = std::fabs(heard[2 * i]) < 0.002f ? current + 1 : 0;
            longest = std::max(longest, current);
        }
        const double gapMs = longest * 1000.0 / rate;
        results.push_back({gapMs, merged[1].second * 10.0 - (at[1] - at[0]), merged[2].second * 10.0 - (at[2] - at[1]),
                           merged[3].second * 10.0 - (at[3] - at[2])});
    }
    std::printf("\n(7) Commands heard through a private PulseAudio 16 (null sink, %d Hz, a second queued), by\n"
                "    the content of the recording at its monitor (10 ms windows), %zu of %d rounds read:\n",
                rate, results.size(), rounds);
    std::printf("    song change (next song cued, played when the last is heard to end): gap of silence\n");
    std::printf("    Next / Stop / Play: how much longer than commanded the run before it sounded (the\n"
                "    command heard later than the one before it; +-10 ms is the window)\n");
    std::printf("    round   gap after end   Next     Stop     Play\n");
    for (std::size_t r = 0; r < results.size(); ++r) {
        std::printf("    %5zu   %8.1f ms   %+6.0f ms %+6.0f ms %+6.0f ms\n", r, results[r][0], results[r][1],
                    results[r][2], results[r][3]);
    }
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"play") {
        return playFor(args[2], args[3].toDouble());
    }
    if (args.size() >= 4 && args[1] == u"play-first") {
        return firstPlay(args[2], args[3].toDouble());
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
    if (what == u"all" || what == u"largesong") {
        benchLargeSongStart(dir.path());
    }
    if (what == u"all" || what == u"firstplay") {
        benchFirstPlay(QCoreApplication::applicationFilePath(), dir.path());
    }
    if (what == u"all" || what == u"cpu") {
        benchCpu(QCoreApplication::applicationFilePath(), dir.path(), cpuSeconds);
    }
    if (what == u"commands") {
        benchCommands(dir.path(), args.size() >= 3 ? args[2].toInt() : 5);
    }
    if (what == u"load") {
        benchLoad(app.applicationFilePath(), dir.path(), args.size() >= 3 ? args[2].toDouble() : 60.0);
    }
    if (what == u"all" || what == u"server") {
        benchServer(QCoreApplication::applicationFilePath(), dir.path(), cpuSeconds);
    }
    return 0;
}
