#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <vector>

namespace tombolix::testing {

class PrivateBus;

// Which server speaks the PulseAudio protocol to the test's clients: PulseAudio itself, or PipeWire with
// its pulse server (pipewire, wireplumber and pipewire-pulse on a session bus of their own), whose graph
// runs in blocks of `quantum` frames (0: PipeWire's own choice, which follows what the streams ask for).
struct SoundServer {
    enum class Kind { PulseAudio, PipeWire };
    Kind kind = Kind::PulseAudio;
    int quantum = 0;

    bool pipeWire() const { return kind == Kind::PipeWire; }
    // "pulseaudio", "pipewire" or "pipewire:2048"; anything else is PulseAudio.
    static SoundServer parse(const QString &name);
    // TOMBOLIX_TEST_SERVER, as parse() reads it: the test's registration names the server it runs on.
    static SoundServer fromEnvironment();
    // A benchmark's option: "--server=NAME" is taken out of `arguments` and set as TOMBOLIX_TEST_SERVER,
    // so every private server the program starts is that one. Returns the server in force.
    static SoundServer takeOption(QStringList &arguments);
    QString name() const;
};

// A sound server of the test's own, with one null sink, in a folder of its own: it never meets the
// machine's server, devices or settings, and it runs as root or not (PulseAudio in per-user mode, no
// --system; PipeWire with its device monitors off).
class PrivatePulse {
public:
    static constexpr int kRate = 48000;

    explicit PrivatePulse(const QString &dir, SoundServer server = SoundServer::fromEnvironment());
    ~PrivatePulse();

    // Starts the server; true once a client can talk to it.
    bool start();
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    bool isUp() const;

    // What a client needs to reach this server and no other (also SDL_AUDIODRIVER=pulseaudio).
    QProcessEnvironment clientEnvironment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // Points this process's own sound clients (the players a test builds in process) at this server.
    void exportClientEnvironment() const;

    // Another null sink, `name`, at `rate` (16-bit stereo, as the first one, named "private").
    bool addSink(const QString &name, int rate);
    // Keeps `sink` at `rate` while the server runs: a sink in use is not switched to the rate of a stream
    // that comes to it, as the server does with an idle one (between its default and alternate rates).
    bool holdRate(const QString &sink, int rate);
    // The sink a stream that names none plays on; the server moves such streams there.
    bool setDefaultSink(const QString &name);
    // What `pactl` prints for `arguments` (e.g. "list", "sink-inputs"); empty when it fails.
    QString pactl(const QStringList &arguments) const;

    // Records what the sink plays (its monitor) as 16-bit stereo at kRate into `file`, until stopped.
    bool startRecording(const QString &file);
    void stopRecording();

    // Records what the sink plays from within this process, with nothing lost at either end: the
    // recording holds everything from startMonitor() until takeMonitor() returns it (16-bit stereo at
    // kRate, as floats in [-1, 1)). False when the monitor cannot be opened.
    bool startMonitor(const QString &sink = QStringLiteral("private"), int rate = kRate);
    std::vector<float> takeMonitor();

    // Processor time (user + system) the server has used so far, in seconds (on PipeWire, the graph's
    // and the pulse server's together).
    double cpuSeconds() const;
    // The process that answers the clients (on PipeWire, pipewire-pulse).
    qint64 pid() const;
    const SoundServer &server() const { return kind_; }

private:
    bool runTool(const QStringList &command) const;
    bool startPipeWire();
    bool waitUntilUp(const QProcess &process);
    QString socket() const;

    QString dir_;
    SoundServer kind_;
    QProcess server_; // pulseaudio, or PipeWire's graph
    std::unique_ptr<PrivateBus> bus_; // PipeWire: WirePlumber wants a session bus
    QProcess sessionManager_;         // PipeWire: wireplumber
    QProcess pulseServer_;            // PipeWire: pipewire-pulse
    QProcess recorder_;
    std::vector<std::unique_ptr<QProcess>> holders_;
    struct Monitor;
    std::unique_ptr<Monitor> monitor_;
};

// 16-bit stereo samples of a recording, as floats in [-1, 1).
std::vector<float> readRecording(const QString &file);

} // namespace tombolix::testing
