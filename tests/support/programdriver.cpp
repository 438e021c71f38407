/*
 * Launches the built program as a child process on a private session bus and drives it through
 * D-Bus calls, with helpers that write its settings and song lists and read its memory use. The
 * environment is put together first and handed over once, in start(), so useServer() and the
 * setters must come before it. After that, title(), status(), command() and the property methods
 * go through call(), which blocks for a reply, while send() and quit() post their message without
 * waiting for one.
 */
#include "programdriver.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace tombolix::testing {

namespace {
const QString kPath = u"/org/mpris/MediaPlayer2"_s;
const QString kPlayer = u"org.mpris.MediaPlayer2.Player"_s;
const QString kService = u"org.mpris.MediaPlayer2.tombolix"_s;
} // namespace

QByteArray settingsFileText(const char *device, bool repeat, bool random)
{
    // Flags are written as a space and a digit inside quotes, so true gives " 1" with its quotes.
    const auto onOff = [](bool on) { return QByteArray(on ? "\" 1\"" : "\" 0\""); };
    QByteArray text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n"
                      "\"File Path\"=\"\"\r\n";
    text += "\"Repeat Play\"=" + onOff(repeat) + "\r\n\"Random Play\"=" + onOff(random) + "\r\n";
    text += "\"Reshuffle\"=\" 0\"\r\n\"Save Settings\"=\" 1\"\r\n";
    // The device is chosen by exact name: "WAV Device" sets that line to 1 and the other three to
    // 0. A name that matches none leaves all four at 0.
    for (const char *name : {"MIDI Device", "WAV Device", "Either Device", "Both Device"})
        text += "\"" + QByteArray(name) + "\"=" + onOff(qstrcmp(name, device) == 0) + "\r\n";
    return text + "\r\n";
}

QString writeSongList(const QString &path, const QStringList &paths)
{
    QByteArray list = "Tombolix Save List\r\n";
    for (const QString &p : paths)
        list += QFile::encodeName(p) + "\r\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(list) != list.size())
        qFatal("cannot write the list file %s", qPrintable(path));
    return path;
}

bool ProgramRig::start()
{
    if (!bus.isUp() || !pulse.start()) {
        std::printf("needs dbus-daemon and pulseaudio (see bench/README.md)\n");
        return false;
    }
    return QDir().mkpath(dir.filePath(u"config/Quillmoor"_s));
}

double statusMegabytes(qint64 pid, const char *field)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The colon makes the match cover the whole field name, not just a prefix. The value is in kB:
    // a line "VmRSS: 204800 kB" is cut to "204800" and gives 200.0.
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void pumpEvents(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns as soon as nothing is pending, so this pause keeps the loop from
        // spinning.
        QThread::msleep(5);
    }
}

ProgramDriver::ProgramDriver(PrivateBus &bus, const QString &configHome, const QString &clientName)
    : bus_(bus), configHome_(configHome), client_(bus.connect(clientName)),
      env_(QProcessEnvironment::systemEnvironment())
{
    env_.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env_.insert(u"SDL_AUDIODRIVER"_s, u"dummy"_s);
    env_.insert(u"XDG_CONFIG_HOME"_s, configHome);
    env_.insert(u"HOME"_s, configHome);
    env_.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.address());
}

ProgramDriver::~ProgramDriver()
{
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished(5000);
    }
}

void ProgramDriver::useServer(const PrivatePulse &pulse)
{
    // Starts from an empty environment, so the test's own sound variables are not passed in as the
    // base. The four values replace earlier ones, including the dummy audio driver set by the
    // constructor.
    const QProcessEnvironment env = pulse.clientEnvironment(QProcessEnvironment());
    for (const QString &name : {u"PULSE_SERVER"_s, u"PULSE_SINK"_s, u"SDL_AUDIODRIVER"_s, u"XDG_RUNTIME_DIR"_s})
        env_.insert(name, env.value(name));
}

bool ProgramDriver::start(const QStringList &arguments)
{
    program_.setProcessEnvironment(env_);
    program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (childSetup_)
        program_.setChildProcessModifier(childSetup_);
    program_.start(programPath_.isEmpty() ? QStringLiteral(TOMBOLIX_BINARY) : programPath_, arguments);
    if (!program_.waitForStarted(10000))
        return false;
    // A started process is not yet on the bus, so this polls the bus daemon until the service name
    // has an owner. A failed call has no boolean to read, counts as false and is tried again.
    return waitFor([&] {
        QDBusMessage m = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                        u"org.freedesktop.DBus"_s, u"NameHasOwner"_s);
        m << kService;
        return client_.call(m).arguments().value(0).toBool();
    });
}

bool ProgramDriver::waitFor(const std::function<bool()> &condition, int ms)
{
    // Sleeps without running the event loop, so a condition that depends on delivered signals must
    // process events itself. The check after the deadline means the condition is tested at least
    // once, even with `ms` at 0.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(10);
    }
    return condition();
}

QDBusMessage ProgramDriver::call(const QString &interface, const QString &method, const QVariantList &arguments,
                                 int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    m.setArguments(arguments);
    return client_.call(m, QDBus::Block, timeoutMs);
}

QVariant ProgramDriver::property(const QString &name)
{
    // Get wraps its result in a D-Bus variant, hence the two steps of unwrapping. An error reply
    // ends as an invalid QVariant, which status() turns into an empty string.
    return call(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {kPlayer, name})
        .arguments()
        .value(0)
        .value<QDBusVariant>()
        .variant();
}

bool ProgramDriver::setProperty(const QString &name, const QVariant &value)
{
    // Set expects a variant as its third argument, so the value is wrapped rather than sent as its
    // own type.
    return call(u"org.freedesktop.DBus.Properties"_s, u"Set"_s,
                {kPlayer, name, QVariant::fromValue(QDBusVariant(value))})
               .type() == QDBusMessage::ReplyMessage;
}

QString ProgramDriver::title()
{
    return qdbus_cast<QVariantMap>(property(u"Metadata"_s)).value(u"xesam:title"_s).toString();
}

QString ProgramDriver::status()
{
    return property(u"PlaybackStatus"_s).toString();
}

bool ProgramDriver::command(const QString &method)
{
    return call(kPlayer, method).type() == QDBusMessage::ReplyMessage;
}

void ProgramDriver::send(const QString &method)
{
    client_.send(QDBusMessage::createMethodCall(kService, kPath, kPlayer, method));
}

bool ProgramDriver::quit(int ms)
{
    // Success is judged by the process ending, not by a reply, which a program that is shutting
    // down may never send.
    client_.send(QDBusMessage::createMethodCall(kService, kPath, u"org.mpris.MediaPlayer2"_s, u"Quit"_s));
    return program_.waitForFinished(ms);
}

} // namespace tombolix::testing
