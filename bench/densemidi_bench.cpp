// What a hostile MIDI file costs the synthesizer thread, against an ordinary song: processor time per
// minute of output (or to refuse the file), the time from Stop until the thread rests, the time the
// stream takes to end (an exit), and FluidSynth's lines that reach the log. For comparison, the same
// files played by a bare FluidSynth player, as the program did before it checked a file's density.
//
//     nice ./build/bench/tombolix_bench_densemidi [SECONDS]   # output pulled per file, default 20

#include "benchsongs.h"
#include "midi/midifile.h"
#include "midi/midistream.h"
#include "midi/soundfont.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fluidsynth.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::atomic<int> g_lines{0};
void countLines(QtMsgType, const QMessageLogContext &, const QString &message) {
    if (message.startsWith(u"fluidsynth:"_s)) {
        ++g_lines;
    }
}

std::shared_ptr<SoundFont> font() {
    static const auto loaded = SoundFont::load(fixtures::testSoundFontPath());
    return loaded;
}

struct Figures {
    bool played = false;
    double cpuPerMinute = 0; // of output, while it plays; the whole cost when refused
    double stopMs = 0;       // Stop until the thread rests
    double exitMs = 0;       // the stream's end, a song playing
    int logLines = 0;
};

// Mixes `seconds` of output as fast as the synthesizer gives it.
void pullFor(MidiStream &stream, double seconds) {
    std::vector<float> out(size_t(kBlock) * 2);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (qint64 done = 0; done < qint64(seconds * kRate) && std::chrono::steady_clock::now() < giveUp;) {
        if (stream.framesAhead() < kBlock && !stream.resting()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        int endedAt = 0;
        stream.mix(out.data(), kBlock, 1.0f, endedAt);
        done += kBlock;
    }
}

Figures measure(const QString &path, double seconds) {
    Figures f;
    g_lines = 0;
    const auto waitFor = [](MidiStream &stream, auto done) {
        while (!done(stream)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    {
        MidiStream stream(kRate, {}, [] { return font(); });
        waitFor(stream, [](MidiStream &s) { return s.ready(); });
        const double cpu = cpuSeconds();
        stream.play(path, 1);
        waitFor(stream, [](MidiStream &s) { return s.startedSerial() == 1 || s.failedSerial() == 1; });
        f.played = stream.startedSerial() == 1;
        if (f.played) {
            pullFor(stream, seconds);
            f.cpuPerMinute = (cpuSeconds() - cpu) * 60.0 / seconds;
        } else {
            waitFor(stream, [](MidiStream &s) { return s.resting(); });
            f.cpuPerMinute = cpuSeconds() - cpu;
        }
        const auto stop = std::chrono::steady_clock::now();
        stream.stop();
        std::vector<float> out(size_t(kBlock) * 2);
        while (!stream.resting()) {
            int endedAt = 0;
            stream.mix(out.data(), kBlock, 1.0f, endedAt); // the output drops the stopped song's frames
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        f.stopMs = msSince(stop);
    }
    {
        auto stream = std::make_unique<MidiStream>(kRate, std::function<void()>{}, [] { return font(); });
        stream->play(path, 1);
        while (stream->startedSerial() != 1 && stream->failedSerial() != 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        pullFor(*stream, 0.5);
        const auto exit = std::chrono::steady_clock::now();
        stream.reset();
        f.exitMs = msSince(exit);
    }
    f.logLines = g_lines;
    return f;
}

// The file as a bare FluidSynth player plays it: processor time for `seconds` of output, and the lines
// FluidSynth says meanwhile.
std::pair<double, long> unguarded(const QByteArray &smf, double seconds) {
    static long lines = 0;
    lines = 0;
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN}) {
        fluid_set_log_function(level, [](int, const char *, void *) { ++lines; }, nullptr);
    }
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setstr(settings, "player.timing-source", "sample");
    fluid_synth_t *synth = new_fluid_synth(settings);
    fluid_synth_add_sfont(synth, font()->handle());
    fluid_player_t *player = new_fluid_player(synth);
    fluid_player_add_mem(player, smf.constData(), size_t(smf.size()));
    const double cpu = cpuSeconds();
    fluid_player_play(player);
    std::vector<float> out(size_t(kBlock) * 2);
    for (qint64 done = 0; done < qint64(seconds * kRate); done += kBlock) {
        fluid_synth_write_float(synth, kBlock, out.data(), 0, 2, out.data(), 1, 2);
    }
    const double spent = cpuSeconds() - cpu;
    delete_fluid_player(player);
    fluid_synth_remove_sfont(synth, font()->handle());
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    SoundFont::installLogHandler();
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN}) {
        fluid_set_log_function(level, nullptr, nullptr);
    }
    return {spent, lines};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 20.0;
    if (!font()) {
        std::fprintf(stderr, "%s is not installed\n", qPrintable(fixtures::testSoundFontPath()));
        return 1;
    }
    SoundFont::installLogHandler();
    qInstallMessageHandler(countLines);
    QTemporaryDir dir;
    const struct {
        const char *name;
        QByteArray file;
        bool unguarded; // small enough to time through a bare FluidSynth player
    } files[] = {
        {"ordinary song (busy GM, 1 min)", bench::busySong(30), false},
        {"dense K=1,000", fixtures::denseSong(1000), true},
        {"dense K=3,000", fixtures::denseSong(3000), true},
        {"dense K=100,000", fixtures::denseSong(100000), false},
        {"dense to the 8 MiB cap", fixtures::denseSong(fixtures::kDensePairsAtCap), false},
        {"256 notes at once, held (at the limit)",
         fixtures::chordSong(MidiSong::kMaxNoteOnsPerWindow, 480 * 120), false},
    };
    std::printf("%-40s %8s %14s %9s %9s %6s\n", "file", "bytes", "cpu s/min", "stop ms", "exit ms", "log");
    double ordinary = 0;
    for (const auto &f : files) {
        const QString path = dir.filePath(u"song.mid"_s);
        bench::writeFile(path, f.file);
        const Figures r = measure(path, seconds);
        if (ordinary == 0) {
            ordinary = r.cpuPerMinute;
        }
        std::printf("%-40s %8lld %9.3f%s %9.2f %9.2f %6d", f.name, qlonglong(f.file.size()), r.cpuPerMinute,
                    r.played ? "     " : " once", r.stopMs, r.exitMs, r.logLines);
        if (r.played) {
            std::printf("   %.2fx the ordinary song", r.cpuPerMinute / ordinary);
        } else {
            std::printf("   refused");
        }
        std::printf("\n");
        if (f.unguarded) {
            const auto [cpu, lines] = unguarded(f.file, 1.0);
            std::printf("%-40s %8s %9.3f once %9s %9s %6ld   bare FluidSynth, 1 s of output\n", "", "", cpu, "",
                        "", lines);
        }
    }
    return 0;
}
