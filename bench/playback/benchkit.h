// What the playback benchmarks share: the players driven as the engine drives them, captures read back,
// child processes timed and measured, and a private PulseAudio server. Header-only: each benchmark is
// a program of its own (see bench/README.md).
#pragma once

#include "benchsongs.h"
#include "midi/soundfont.h"
#include "mixing/audiosource.h"
#include "output/audiooutput.h"
#include "player/mediaplayers.h"
#include "privatepulse.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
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
#include <memory>
#include <vector>

extern char **environ;

namespace tombolix::bench {

using namespace Qt::StringLiterals;

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return std::nan("");
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline void waitMs(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Plays `songs` one after another on `player`, the way the engine does: on each finished notification,
// Open the next and Play it, and with `cue`, tell the player which song comes after it (a cued song the
// player began itself is followed by the cue of the one after it). Returns when the last one has finished.
inline void playInTurn(MediaPlayer &player, const QStringList &songs, bool cue = false) {
    QEventLoop loop;
    int next = 0;
    const auto start = [&] {
        if (next == songs.size()) {
            loop.quit();
            return;
        }
        player.setFileName(songs[next++]);
        player.setSilent(false);
        player.setCommand(PlayerCommand::Open);
        player.setFrom(0);
        player.setCommand(PlayerCommand::Play);
        if (cue) {
            player.setCue(next < songs.size() ? songs[next] : QString());
        }
    };
    const auto connection =
        QObject::connect(&player, &MediaPlayer::finished, &loop, start, Qt::QueuedConnection);
    // Heard at once, as the engine hears it: the hint for the song after it is in place before the
    // player, a turn later, makes its next cue ready.
    const auto began = QObject::connect(
        &player, &MediaPlayer::cueBegan, &loop,
        [&] {
            ++next;
            player.setCue(next < songs.size() ? songs[next] : QString());
        },
        Qt::DirectConnection);
    start();
    loop.exec();
    QObject::disconnect(connection);
    QObject::disconnect(began);
}

// ---------------------------------------------------------------------------------------------------------
// (1) The gap between songs, from what SDL's disk driver wrote.

inline std::vector<float> readCapture(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray raw = f.readAll();
    std::vector<float> out(size_t(raw.size()) / sizeof(float));
    std::memcpy(out.data(), raw.constData(), out.size() * sizeof(float));
    return out;
}

inline bool loud(const std::vector<float> &s, size_t frame, float threshold) {
    return std::fabs(s[frame * 2]) > threshold || std::fabs(s[frame * 2 + 1]) > threshold;
}

struct Segment {
    size_t start;
    size_t end; // one past the last loud frame
};

// Runs of sound separated by at least `minSilence` frames below `threshold`.
inline std::vector<Segment> segments(const std::vector<float> &s, float threshold, size_t minSilence) {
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
inline std::vector<std::string> childEnvironment(const std::vector<std::string> &extraEnv) {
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
inline std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// `whileRunning` is called every 50 ms while the child runs.
inline Usage runOnce(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
              const ServerClock &serverClock = {}, const std::function<void()> &whileRunning = {}) {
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
        if (whileRunning) {
            whileRunning();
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
inline Usage runChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
               const ServerClock &serverClock = {}, const std::function<void()> &whileRunning = {}) {
    constexpr int kRuns = 2;
    const auto load = [](const Usage &u) { return (u.cpuSeconds + u.serverSeconds) / u.wallSeconds; };
    Usage best;
    for (int i = 0; i < kRuns; ++i) {
        const Usage u = runOnce(argv, extraEnv, serverClock, whileRunning);
        if (i == 0 || (u.wallSeconds > 0 && load(u) < load(best))) {
            best = u;
        }
    }
    return best;
}

// The child side: play `file` on the fitting player for `seconds` of real time (over again when it ends).
// Into /dev/null through SDL's disk driver unless the caller chose a driver (the sound server run does).
inline int playFor(const QString &file, double seconds) {
    if (!qEnvironmentVariableIsSet("SDL_AUDIODRIVER")) {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    }
    auto player = createWAVControl();
    const auto play = [&] {
        player->setFileName(file);
        player->setCommand(PlayerCommand::Open);
        player->setCommand(PlayerCommand::Play);
    };
    QObject::connect(player.get(), &MediaPlayer::finished, player.get(), play, Qt::QueuedConnection);
    if (seconds > 0) {
        play();
        waitMs(int(seconds * 1000));
    } else {
        // Start-up only: what it costs to get a stream and a synthesizer going, for subtraction.
        player->setFileName(file);
        player->setCommand(PlayerCommand::Open);
    }
    QObject::disconnect(player.get(), nullptr, player.get(), nullptr);
    player->setCommand(PlayerCommand::Close);
    return 0;
}

// The child side of `firstplay`: a fresh process makes its players, starts the SoundFont's load as the
// program does on finding MIDI songs in its start-up list, and plays a MIDI song at once, as a user
// pressing Start straight after launch would. Prints the longest the
// event loop went without running (sampled by a 1 ms timer), how long Open and Play took on the UI thread,
// and how long the song took to end beyond its own length (the wait for the font and the first parse).
inline int firstPlay(const QString &file, double songSeconds) {
    if (!qEnvironmentVariableIsSet("SDL_AUDIODRIVER")) {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIOFILE", "/dev/null");
    }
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
    midi->setCommand(PlayerCommand::Open);
    midi->setCommand(PlayerCommand::Play);
    const qint64 commands = clock.nsecsElapsed() - before;
    last = clock.nsecsElapsed();
    while (!ended && clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    const double late = (clock.nsecsElapsed() - before) / 1e9 - songSeconds;
    std::printf("%.2f %.2f %.3f\n", worstGap / 1e6, commands / 1e6, late);
    return ended ? 0 : 1;
}


// A sound server of our own (tests/support's PrivatePulse: PulseAudio, or PipeWire with its pulse server
// as --server names it), with a null sink `bench` at the table's rate for the players and peers: its own
// socket, home and runtime folder under `dir`, so it never meets a server or a setting of the machine's;
// it ends with the benchmark (and with it, should the benchmark die).
class PrivateServer {
public:
    // The Debian default. Tombolix opens its stream at the sink's rate, paplay at its file's (and the server
    // may switch an idle sink to that rate).
    static constexpr int kDefaultRate = 44100;

    // The sink plays 16-bit stereo at `rate`.
    explicit PrivateServer(const QString &dir, int rate = kDefaultRate)
        : pulse_(dir, testing::SoundServer::fromEnvironment()), rate_(rate) {
        ready_ = pulse_.start() && pulse_.addSink(u"bench"_s, rate) && pulse_.setDefaultSink(u"bench"_s);
        const QProcessEnvironment env = pulse_.clientEnvironment(QProcessEnvironment());
        for (const QString &name : env.keys()) {
            if (name != u"PULSE_SINK"_s) {
                env_.push_back(QString(name + u'=' + env.value(name)).toStdString());
            }
        }
        env_.insert(env_.end(), {"PULSE_SINK=bench", "AUDIODRIVER=pulseaudio"}); // the latter: sox's play
    }

    bool ready() const { return ready_; }
    int rate() const { return rate_; }
    const std::vector<std::string> &env() const { return env_; }
    // "PulseAudio" or "PipeWire" with its graph's block, for the tables' headings.
    QString title() const { return serverTitle(pulse_.server()); }

    // User + system time of all the server's threads so far (on PipeWire, the graph's and the pulse
    // server's).
    double cpuSeconds() const { return pulse_.cpuSeconds(); }
    ServerClock clock() const {
        return [this] { return cpuSeconds(); };
    }

    // The sample format of the streams playing on the sink now, as `pactl` gives it ("float32le 2ch
    // 44100Hz"): the server's log names a stream only on PulseAudio.
    QStringList streams() const {
        QStringList out;
        for (const QString &line : pulse_.pactl({u"list"_s, u"sink-inputs"_s}).split(u'\n')) {
            // pactl's "Sample ...:" line: format, channels and rate.
            static const QRegularExpression sampleLine(u"^\\s*Sample \\w+:\\s+(\\S+ \\d+ch \\d+Hz)"_s);
            if (const QRegularExpressionMatch m = sampleLine.match(line); m.hasMatch()) {
                out << m.captured(1);
            }
        }
        return out;
    }

    testing::PrivatePulse &pulse() { return pulse_; }

    static QString serverTitle(const testing::SoundServer &server) {
        if (!server.pipeWire()) {
            return u"PulseAudio"_s;
        }
        return server.quantum > 0 ? u"PipeWire (graph held at %1-frame blocks)"_s.arg(server.quantum)
                                  : u"PipeWire (graph at its own block)"_s;
    }

private:
    testing::PrivatePulse pulse_;
    int rate_;
    std::vector<std::string> env_;
    bool ready_ = false;
};

inline pid_t spawnWithOutput(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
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

inline void stopChild(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// 16-bit stereo samples as parec writes them, as floats.
inline std::vector<float> readCapture16(const QString &path) {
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

// Whether the benchmark was given --server=NAME (pulseaudio, pipewire, pipewire:QUANTUM): then the
// benchmarks that otherwise play through SDL's disk driver play through that server (see namedServer()),
// and those that always use a server start that one.
inline bool &serverOptionGiven() {
    static bool given = false;
    return given;
}

// With --server, the private server this benchmark's own players and children play through, started on
// the first call with a 48 kHz sink and pointed at from this process's environment; null without it
// (SDL's disk driver, as before).
inline std::unique_ptr<PrivateServer> &namedServerSlot() {
    static std::unique_ptr<PrivateServer> server;
    return server;
}
inline PrivateServer *namedServer(const QString &dir) {
    std::unique_ptr<PrivateServer> &server = namedServerSlot();
    if (!server && serverOptionGiven()) {
        server = std::make_unique<PrivateServer>(dir + u"/server"_s, testing::PrivatePulse::kRate);
        if (!server->ready()) {
            std::fprintf(stderr, "no private %s (see bench/README.md)\n", qPrintable(server->title()));
            std::exit(1);
        }
        for (const std::string &entry : server->env()) {
            const auto eq = entry.find('=');
            qputenv(entry.substr(0, eq).c_str(), QByteArray::fromStdString(entry.substr(eq + 1)));
        }
    }
    return server.get();
}

// Where a benchmark's in-process players play: SDL's disk driver into `file`, unless --server named a
// server, which then plays them (`file` is left alone).
inline void playInto(const QString &dir, const QString &file) {
    if (!namedServer(dir)) {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(file));
    }
}

// The common start of every playback benchmark: the child modes other benchmarks run this program in
// ("play FILE SECONDS", "play-first FILE SECONDS"), then a temporary folder for `bench`, which gets the
// program's own path, the folder and the arguments after the program name, --server=NAME taken out.
inline int benchMain(int argc, char **argv,
                     const std::function<void(const QString &self, const QString &dir, const QStringList &args)> &bench) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"play") {
        return playFor(args[2], args[3].toDouble());
    }
    if (args.size() >= 4 && args[1] == u"play-first") {
        return firstPlay(args[2], args[3].toDouble());
    }
    serverOptionGiven() =
        std::any_of(args.begin(), args.end(), [](const QString &a) { return a.startsWith(u"--server="_s); });
    testing::SoundServer::takeOption(args);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return 2;
    }
    bench(QCoreApplication::applicationFilePath(), dir.path(), args.mid(1));
    namedServerSlot().reset(); // while its folder and the application still stand
    return 0;
}

} // namespace tombolix::bench
