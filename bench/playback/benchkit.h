// What the playback benchmarks share: the players driven as the engine drives them, captures read back,
// child processes timed and measured, and a private PulseAudio server. Header-only: each benchmark is
// a program of its own (see bench/README.md).
#pragma once

#include "benchsongs.h"
#include "midi/soundfont.h"
#include "mixing/audiosource.h"
#include "output/audiooutput.h"
#include "player/mediaplayers.h"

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
    const auto began = QObject::connect(
        &player, &MediaPlayer::cueBegan, &loop,
        [&] {
            ++next;
            player.setCue(next < songs.size() ? songs[next] : QString());
        },
        Qt::QueuedConnection);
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

inline Usage runOnce(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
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
inline Usage runChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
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


// A PulseAudio server of our own: its own socket, home and runtime folder under `dir`, so it never meets a
// server or a setting of the machine's; it ends with the benchmark (and with it, should the benchmark die).
class PrivateServer {
public:
    // The Debian default. Tombolix opens its stream at the sink's rate, paplay at its file's (and the server
    // may switch an idle sink to that rate).
    static constexpr int kDefaultRate = 44100;

    // The sink plays 16-bit stereo at `rate`.
    explicit PrivateServer(const QString &dir, int rate = kDefaultRate) : dir_(dir), rate_(rate) {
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
            "--load=module-null-sink sink_name=bench format=s16le channels=2 rate=" + std::to_string(rate_),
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
    int rate() const { return rate_; }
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
    int rate_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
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

// The common start of every playback benchmark: the child modes other benchmarks run this program in
// ("play FILE SECONDS", "play-first FILE SECONDS"), then a temporary folder for `bench`, which gets the
// program's own path, the folder and the arguments after the program name.
inline int benchMain(int argc, char **argv,
                     const std::function<void(const QString &self, const QString &dir, const QStringList &args)> &bench) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"play") {
        return playFor(args[2], args[3].toDouble());
    }
    if (args.size() >= 4 && args[1] == u"play-first") {
        return firstPlay(args[2], args[3].toDouble());
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return 2;
    }
    bench(QCoreApplication::applicationFilePath(), dir.path(), args.mid(1));
    return 0;
}

} // namespace tombolix::bench
