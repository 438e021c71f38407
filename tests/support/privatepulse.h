#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <vector>

// A PulseAudio server of the test's own, with one null sink, on a socket in a folder of its own: it never
// meets the machine's server or settings, and it runs as root or not (per-user mode, no --system).
namespace tombolix::testing {

class PrivatePulse {
public:
    static constexpr int kRate = 48000;

    explicit PrivatePulse(const QString &dir);
    ~PrivatePulse();

    // Starts the server; true once a client can talk to it.
    bool start();
    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    bool isUp() const;

    // What a client needs to reach this server and no other (also SDL_AUDIODRIVER=pulseaudio).
    QProcessEnvironment clientEnvironment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    // Records what the sink plays (its monitor) as 16-bit stereo at kRate into `file`, until stopped.
    bool startRecording(const QString &file);
    void stopRecording();

    // Records what the sink plays from within this process, with nothing lost at either end: the
    // recording holds everything from startMonitor() until takeMonitor() returns it (16-bit stereo at
    // kRate, as floats in [-1, 1)). False when the monitor cannot be opened.
    bool startMonitor();
    std::vector<float> takeMonitor();

    // Processor time (user + system) the server has used so far, in seconds.
    double cpuSeconds() const;

private:
    bool runTool(const QStringList &command) const;

    QString dir_;
    QProcess server_;
    QProcess recorder_;
    struct Monitor;
    std::unique_ptr<Monitor> monitor_;
};

// 16-bit stereo samples of a recording, as floats in [-1, 1).
std::vector<float> readRecording(const QString &file);

} // namespace tombolix::testing
