/*
 * Runs a sound server for a test inside one folder, either PulseAudio or PipeWire with WirePlumber
 * and pipewire-pulse, and captures what its null sink plays. The constructor writes the settings,
 * start() launches the processes and returns once the server answers pactl, and the helper tools
 * run with the same client environment, which points them at the private socket. Sound is captured
 * by parec into a file, read back by readRecording(), or by a thread that collects samples in
 * memory until takeMonitor() hands them over.
 */
#include "privatepulse.h"

#include "privatebus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace tombolix::testing {

// Case and outer blanks don't matter: " PipeWire:256" gives PipeWire with a quantum of 256. A
// first part other than "pipewire" gives the default-built value.
SoundServer SoundServer::parse(const QString &name)
{
    const QStringList parts = name.trimmed().toLower().split(u':');
    if (parts.first() != u"pipewire"_s)
        return {};
    SoundServer server{Kind::PipeWire, 0};
    // A part that is no number reads as 0, which forces no block size; 9000 is cut to 8192 and -5
    // raised to 0.
    if (parts.size() > 1)
        server.quantum = std::clamp(parts[1].toInt(), 0, 8192);
    return server;
}

SoundServer SoundServer::fromEnvironment()
{
    return parse(qEnvironmentVariable("TOMBOLIX_TEST_SERVER"));
}

SoundServer SoundServer::takeOption(QStringList &arguments)
{
    // Goes backwards so that a removal doesn't shift the entries still to be visited, and leaves
    // the program name at 0 alone. When the option is given twice, the first one is handled last
    // and wins.
    for (qsizetype i = arguments.size() - 1; i >= 1; --i) {
        if (arguments[i].startsWith(u"--server="_s)) {
            // Stored in the environment, where child processes inherit it, and in the form name()
            // gives, which parse() reads back to the same value.
            qputenv("TOMBOLIX_TEST_SERVER", parse(arguments[i].mid(9)).name().toLatin1());
            arguments.removeAt(i);
        }
    }
    return fromEnvironment();
}

QString SoundServer::name() const
{
    if (!pipeWire())
        return u"pulseaudio"_s;
    return quantum > 0 ? u"pipewire:%1"_s.arg(quantum) : u"pipewire"_s;
}

namespace {
void writeFile(const QString &path, const QByteArray &text)
{
    // The folder must exist before the open, which creates the file or replaces its content.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}
} // namespace

PrivatePulse::PrivatePulse(const QString &dir, SoundServer server) : dir_(dir), kind_(server)
{
    QDir().mkpath(dir + u"/home/.config/pulse"_s);
    QDir().mkpath(dir + u"/run"_s);
    // Only the owner may enter, as is required of a folder used as XDG_RUNTIME_DIR.
    QFile::setPermissions(dir + u"/run"_s, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A client that cannot reach this server must fail, not start one of its own.
    writeFile(dir + u"/home/.config/pulse/client.conf"_s, "autospawn = no\n");
    if (!kind_.pipeWire())
        return;
    // No device of the machine's: the null sinks the test loads are all there is.
    writeFile(dir + u"/home/.config/wireplumber/main.lua.d/90-private.lua"_s,
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
    writeFile(dir + u"/home/.config/wireplumber/bluetooth.lua.d/90-private.lua"_s, "bluez_monitor.enabled = false\n");
    if (kind_.quantum > 0) {
        // The graph's block held at one size whatever latency the streams ask for.
        writeFile(dir + u"/home/.config/pipewire/pipewire.conf.d/90-quantum.conf"_s,
                  u"context.properties = {\n    default.clock.quantum = %1\n    default.clock.min-quantum = %1\n"
                  u"    default.clock.max-quantum = %1\n}\n"_s.arg(kind_.quantum).toUtf8());
    }
}

// Shared by the test's thread and the reader thread. The stream must outlive the reader, so it is
// freed only after the join.
struct PrivatePulse::Monitor {
    pa_simple *stream = nullptr;
    std::thread reader;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::vector<float> samples; // guarded by mutex
};

// The recorders and the monitor are clients of the server, so they are ended before it.
PrivatePulse::~PrivatePulse()
{
    for (auto &holder : holders_) {
        holder->kill();
        holder->waitForFinished(2000);
    }
    takeMonitor();
    stopRecording();
    kill();
}

void PrivatePulse::exportClientEnvironment() const
{
    // Built from an empty environment, so only the entries set for the private server are written
    // into this process, not a copy of everything.
    const QProcessEnvironment env = clientEnvironment(QProcessEnvironment());
    for (const QString &name : env.keys())
        qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
}

QString PrivatePulse::socket() const
{
    // pipewire-pulse listens where a desktop's clients look, in the runtime folder.
    return kind_.pipeWire() ? dir_ + u"/run/pulse/native"_s : dir_ + u"/native"_s;
}

QProcessEnvironment PrivatePulse::clientEnvironment(QProcessEnvironment env) const
{
    env.insert(u"HOME"_s, dir_ + u"/home"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, dir_ + u"/run"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, dir_ + u"/home/.config"_s);
    env.insert(u"PULSE_SERVER"_s, u"unix:"_s + socket());
    if (kind_.pipeWire()) {
        env.insert(u"XDG_STATE_HOME"_s, dir_ + u"/home/.local/state"_s);
        env.insert(u"PIPEWIRE_RUNTIME_DIR"_s, dir_ + u"/run"_s);
        // The address exists only once startPipeWire() has brought the bus up; an environment
        // taken earlier goes without it.
        if (bus_ && bus_->isUp())
            env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus_->address());
    }
    // Clients that name no sink play to the one the recordings listen to.
    env.insert(u"PULSE_SINK"_s, u"private"_s);
    env.insert(u"SDL_AUDIODRIVER"_s, u"pulseaudio"_s);
    return env;
}

// Makes up to 100 tries with 100 ms between them, so about ten seconds plus the time the pactl
// calls take. It gives up early when the process has exited, since no answer can come then.
bool PrivatePulse::waitUntilUp(const QProcess &process)
{
    for (int i = 0; i < 100; ++i) {
        if (isUp())
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(100);
    }
    return false;
}

// The order matters: the bus, then the graph, then the session manager and the PulseAudio front
// end, which both connect to the graph, and last the sink, which is loaded through that front end.
// A failed step returns false and leaves what already runs to kill().
bool PrivatePulse::startPipeWire()
{
    if (!bus_)
        bus_ = std::make_unique<PrivateBus>();
    if (!bus_->isUp())
        return false;
    // A socket file left by an earlier run must not stand where the new server will listen.
    QFile::remove(socket());
    const auto launch = [this](QProcess &process, const QString &program, const QString &log) {
        process.setProcessEnvironment(clientEnvironment());
        process.setStandardOutputFile(dir_ + log, QIODevice::Append);
        process.setStandardErrorFile(dir_ + log, QIODevice::Append);
        // Runs in the child before the program is loaded, and the setting survives the exec: the
        // kernel kills the server when its parent goes.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start(program, {});
        return process.waitForStarted(5000);
    };
    if (!launch(server_, u"pipewire"_s, u"/pipewire.log"_s))
        return false;
    // The graph's socket first: the others give up at once when it is not there.
    for (int i = 0; i < 100 && !QFile::exists(dir_ + u"/run/pipewire-0"_s); ++i)
        QThread::msleep(20);
    if (!launch(sessionManager_, u"wireplumber"_s, u"/wireplumber.log"_s) ||
        !launch(pulseServer_, u"pipewire-pulse"_s, u"/pipewire-pulse.log"_s) || !waitUntilUp(pulseServer_))
        return false;
    // The sink the tests name, as PulseAudio's has it; the server's default once WirePlumber sees it.
    if (!runTool({u"pactl"_s, u"load-module"_s, u"module-null-sink"_s, u"sink_name=private"_s, u"format=s16le"_s,
                  u"channels=2"_s, u"rate=%1"_s.arg(kRate)}))
        return false;
    // The default sink changes some time after the module is loaded. After 100 polls, 20 ms apart,
    // it is set by hand instead.
    for (int i = 0; i < 100; ++i) {
        if (pactl({u"get-default-sink"_s}).trimmed() == u"private"_s)
            return true;
        QThread::msleep(20);
    }
    return setDefaultSink(u"private"_s);
}

bool PrivatePulse::start()
{
    if (kind_.pipeWire())
        return startPipeWire();
    server_.setProcessEnvironment(clientEnvironment());
    server_.setStandardOutputFile(dir_ + u"/server.log"_s, QIODevice::Append);
    server_.setStandardErrorFile(dir_ + u"/server.log"_s, QIODevice::Append);
    QFile::remove(dir_ + u"/native"_s);
    // A test that crashes or is killed takes its server with it.
    server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Per-user mode even as root: it warns, but runs; --system would want its own user and folders.
    server_.start(u"pulseaudio"_s,
                  {u"-n"_s, u"--daemonize=no"_s, u"--exit-idle-time=-1"_s, u"--disallow-exit"_s,
                   u"--use-pid-file=no"_s, u"--log-target=stderr"_s,
                   u"--load=module-null-sink sink_name=private format=s16le channels=2 rate=%1"_s.arg(kRate),
                   u"--load=module-native-protocol-unix auth-anonymous=1 socket=%1/native"_s.arg(dir_)});
    if (!server_.waitForStarted(5000))
        return false;
    // A started process may not listen yet, so success is reported only after pactl has had an
    // answer.
    return waitUntilUp(server_);
}

void PrivatePulse::kill()
{
    // The reverse of the starting order, so the graph goes last. Processes that don't run are
    // skipped, which leaves just server_ for PulseAudio.
    for (QProcess *process : {&pulseServer_, &sessionManager_, &server_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

qint64 PrivatePulse::pid() const
{
    // The process clients are connected to, which for PipeWire is pipewire-pulse and not the
    // graph.
    return kind_.pipeWire() ? pulseServer_.processId() : server_.processId();
}

bool PrivatePulse::runTool(const QStringList &command) const
{
    QProcess tool;
    tool.setProcessEnvironment(clientEnvironment());
    tool.start(command.first(), command.mid(1));
    // A tool that can't be started, takes over five seconds, crashes or returns a code other than
    // 0 counts as failed alike.
    return tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

bool PrivatePulse::addSink(const QString &name, int rate)
{
    return runTool({u"pactl"_s, u"load-module"_s, u"module-null-sink"_s, u"sink_name=%1"_s.arg(name),
                    u"format=s16le"_s, u"channels=2"_s, u"rate=%1"_s.arg(rate)});
}

// Keeps a recording stream of the given rate open on the sink's monitor and throws the sound away.
// It runs until the destructor kills it.
bool PrivatePulse::holdRate(const QString &sink, int rate)
{
    auto recorder = std::make_unique<QProcess>();
    recorder->setProcessEnvironment(clientEnvironment());
    recorder->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    recorder->start(u"parec"_s, {u"--device=%1.monitor"_s.arg(sink), u"--format=s16le"_s, u"--channels=2"_s,
                                 u"--rate=%1"_s.arg(rate), u"--raw"_s, u"/dev/null"_s});
    if (!recorder->waitForStarted(5000))
        return false;
    holders_.push_back(std::move(recorder));
    return true;
}

bool PrivatePulse::setDefaultSink(const QString &name)
{
    return runTool({u"pactl"_s, u"set-default-sink"_s, name});
}

QString PrivatePulse::pactl(const QStringList &arguments) const
{
    QProcess tool;
    tool.setProcessEnvironment(clientEnvironment());
    tool.start(u"pactl"_s, arguments);
    // An empty string stands for failure as well as for an empty answer, so callers can't tell the
    // two apart.
    if (!tool.waitForFinished(5000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

bool PrivatePulse::isUp() const
{
    const QProcess &answering = kind_.pipeWire() ? pulseServer_ : server_;
    // The process states come first because they cost little; pactl is run only when they are
    // good, and proves that the server answers.
    return server_.state() == QProcess::Running && answering.state() == QProcess::Running &&
           runTool({u"pactl"_s, u"info"_s});
}

bool PrivatePulse::startRecording(const QString &file)
{
    stopRecording();
    recorder_.setProcessEnvironment(clientEnvironment());
    recorder_.start(u"parec"_s, {u"--device=private.monitor"_s, u"--format=s16le"_s, u"--channels=2"_s,
                                 u"--rate=%1"_s.arg(kRate), u"--latency-msec=20"_s, u"--raw"_s, file});
    // True means that parec was started, not that sound has reached the file yet.
    return recorder_.waitForStarted(5000);
}

void PrivatePulse::stopRecording()
{
    if (recorder_.state() != QProcess::NotRunning) {
        recorder_.terminate();
        if (!recorder_.waitForFinished(2000)) {
            recorder_.kill();
            recorder_.waitForFinished(2000);
        }
    }
}

bool PrivatePulse::startMonitor(const QString &sink, int rate)
{
    // Ends a monitor that still runs and drops its samples, so there is one reader at a time.
    takeMonitor();
    const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 2};
    pa_buffer_attr attr{};
    // The largest value leaves the buffer's upper limit to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48000 Hz this is 480 frames of 4 bytes, 1920 in all, the same amount as the reader's
    // block.
    attr.fragsize = static_cast<uint32_t>(rate / 100 * 4); // 10 ms a read
    int error = 0;
    const QByteArray server = (u"unix:"_s + socket()).toLocal8Bit();
    const QByteArray source = (sink + u".monitor"_s).toLocal8Bit();
    pa_simple *stream = pa_simple_new(server.constData(), "tombolix-test-monitor", PA_STREAM_RECORD,
                                      source.constData(), "monitor", &format, nullptr, &attr, &error);
    if (!stream)
        return false;
    monitor_ = std::make_unique<Monitor>();
    monitor_->stream = stream;
    Monitor *monitor = monitor_.get();
    monitor->reader = std::thread([monitor, rate] {
        std::vector<qint16> block(static_cast<std::size_t>(rate / 100 * 2));
        // The flag is looked at between reads, so a stop waits for the read in progress to return.
        while (!monitor->quit.load()) {
            int readError = 0;
            if (pa_simple_read(monitor->stream, block.data(), block.size() * sizeof(qint16), &readError) < 0) {
                qWarning("monitor read failed: %s", pa_strerror(readError));
                return;
            }
            // Locked only after the read, which may block, so the test's thread is never held up
            // waiting for sound.
            std::lock_guard lock(monitor->mutex);
            for (const qint16 sample : block)
                monitor->samples.push_back(float(sample) / 32768.0f);
        }
    });
    // A monitor of an idle sink starts delivering late: the recording starts once it flows, and what
    // came before is dropped.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(monitor->mutex);
            // A fifth of a second in stereo: 19200 samples at 48000 Hz. The clear happens under
            // the same lock, so no block is half dropped. If that much hasn't come after 500
            // rounds of 10 ms, the monitor is taken down and the start fails.
            if (monitor->samples.size() >= std::size_t(rate) / 5 * 2) {
                monitor->samples.clear();
                return true;
            }
        }
        QThread::msleep(10);
    }
    takeMonitor();
    return false;
}

std::vector<float> PrivatePulse::takeMonitor()
{
    if (!monitor_)
        return {};
    // Flag, join, free, in that order: freeing the stream earlier would pull it from under a read.
    // After the join no other thread touches the samples, so they are moved without the lock.
    monitor_->quit.store(true);
    monitor_->reader.join();
    pa_simple_free(monitor_->stream);
    std::vector<float> samples = std::move(monitor_->samples);
    monitor_.reset();
    return samples;
}

double PrivatePulse::cpuSeconds() const
{
    const auto seconds = [](qint64 pid) {
        QFile f(u"/proc/%1/stat"_s.arg(pid));
        // A process that doesn't run has the id 0 and adds nothing.
        if (pid <= 0 || !f.open(QIODevice::ReadOnly))
            return 0.0;
        const QByteArray stat = f.readAll();
        // After the command name, which may hold blanks: utime and stime are fields 14 and 15.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // The list begins at field 3, the state, so fields 14 and 15 are at 11 and 12 and at least
        // 13 entries are needed. With 100 ticks a second, 150 and 50 ticks make 2.0 seconds.
        if (fields.size() < 13)
            return 0.0;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    };
    double total = seconds(server_.processId());
    // For PipeWire the graph and pipewire-pulse are added up; WirePlumber is left out.
    if (kind_.pipeWire())
        total += seconds(pulseServer_.processId());
    return total;
}

std::vector<float> readRecording(const QString &file)
{
    QFile f(file);
    std::vector<float> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray bytes = f.readAll();
    // Two bytes a sample, left and right in turn; an odd last byte is dropped. A file that can't
    // be opened gives an empty result, as an empty one does.
    out.resize(std::size_t(bytes.size()) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = quint8(bytes[qsizetype(2 * i)]);
        const auto hi = quint8(bytes[qsizetype(2 * i + 1)]);
        // The low byte comes first, and the cast through qint16 restores the sign: the bytes 0x00
        // and 0x80 make 0x8000, which is -32768 and so -1.0.
        out[i] = float(qint16(quint16(lo | (hi << 8)))) / 32768.0f;
    }
    return out;
}

} // namespace tombolix::testing
