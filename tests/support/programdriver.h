#pragma once

#include "privatebus.h"
#include "privatepulse.h"

#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>

// The built program driven as a desktop drives it: started with its own config folder and session bus,
// commanded and read over its media controls (MPRIS).
namespace tombolix::testing {

// The settings file an earlier run would have left: the device mode by its value name ("WAV Device"),
// Repeat and Random as given, Save Settings on.
QByteArray settingsFileText(const char *device, bool repeat, bool random);

// Writes a list file of `paths` (their bytes as the file system spells them) and returns its path.
QString writeSongList(const QString &path, const QStringList &paths);

// A memory figure of process `pid` from /proc/<pid>/status ("VmRSS", "VmHWM"), in MB; 0 when not there.
double statusMegabytes(qint64 pid, const char *field);

// Lets this process's events run for `ms` (D-Bus signals, child process output).
void pumpEvents(int ms);

// A private session bus and sound server in a folder of their own, and the config folder of a program
// started over them (its settings file at `settings`): what a bench that drives the built program sets
// up first.
struct ProgramRig {
    QTemporaryDir dir;
    PrivateBus bus;
    PrivatePulse pulse{dir.filePath(QStringLiteral("pulse"))};
    QString settings = dir.filePath(QStringLiteral("config/Quillmoor/Tombolix.reg"));

    // Starts the server and makes the config folder; false, and says what is missing, when it cannot.
    bool start();
    QString configHome() const { return dir.filePath(QStringLiteral("config")); }
};

class ProgramDriver {
public:
    // `configHome` is XDG_CONFIG_HOME and HOME's parent for the program; `bus` its session bus.
    ProgramDriver(PrivateBus &bus, const QString &configHome, const QString &clientName);
    ~ProgramDriver(); // kills the program if it still runs

    // Environment on top of the test's own (QT_QPA_PLATFORM=offscreen, SDL's dummy driver unless set).
    void setEnvironment(const QString &name, const QString &value) { env_.insert(name, value); }
    // Runs in the child between fork and exec (limits, dropped privileges).
    void setChildSetup(std::function<void()> setup) { childSetup_ = std::move(setup); }
    // Starts the program at `path` in place of the one this tree built (an older build, for a bench's
    // before-and-after figure in one run).
    void setProgram(const QString &path) { programPath_ = path; }
    // Sends the program's sound to `pulse` and nowhere else.
    void useServer(const PrivatePulse &pulse);

    // Starts the program and waits until its media controls answer; false if they never do.
    bool start(const QStringList &arguments = {});
    QProcess &process() { return program_; }
    // The test's own connection to the bus, e.g. to listen to the program's signals.
    QDBusConnection &connection() { return client_; }

    QDBusMessage call(const QString &interface, const QString &method, const QVariantList &arguments = {},
                      int timeoutMs = 5000);
    QVariant property(const QString &name);
    bool setProperty(const QString &name, const QVariant &value);
    QString title();
    QString status();
    // A player command (Play, Stop, PlayPause, Next, ...) waiting for its answer.
    bool command(const QString &method);
    // The same without waiting: a burst of these reaches the program as fast as the bus carries it.
    void send(const QString &method);
    // Asks the program to quit; true if it then ends within `ms`.
    bool quit(int ms);

    static bool waitFor(const std::function<bool()> &condition, int ms = 15000);

private:
    PrivateBus &bus_;
    QString configHome_;
    QDBusConnection client_;
    QProcessEnvironment env_;
    std::function<void()> childSetup_;
    QString programPath_;
    QProcess program_;
};

} // namespace tombolix::testing
