// What a 48 kHz WAV costs through a sound server whose sink plays at 48 kHz and at 44.1 kHz: the
// player's own processor time, the server's over its idle rate, and the wake-ups of both (context
// switches per second), for Tombolix with a float and with a 16-bit stream, side by side with paplay in
// the same run, over each process's whole life and over the stretch where the song plays. Also what the
// server shows of each stream: its rate and its resampler.
//
//   nice ./build/bench/tombolix_bench_serverrate [SECONDS] [RUNS] [--server=pulseaudio|pipewire[:QUANTUM]]
//   (default 20 s, 3 runs, PulseAudio; on PipeWire the server's figures are the pulse server's and the
//   graph's processor time, and the pulse server's wake-ups)
//
// The player runs in a child process (this program's "play" mode), like paplay, against a private
// PulseAudio (tests/support) with two null sinks, the default one switched between runs.
#include "player/mediaplayer.h"
#include "player/mediaplayers.h"
#include "privatepulse.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using tombolix::testing::PrivatePulse;

namespace {

constexpr int kFileRate = 48000;

// A 48 kHz float WAV of two tones, `seconds` long: enough to keep a resampler honest.
void writeWav(const QString &path, double seconds)
{
    const auto frames = static_cast<quint32>(seconds * kFileRate);
    QByteArray data;
    data.reserve(int(frames) * 8 + 64);
    const auto le32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) data.append(char((v >> (8 * i)) & 0xff)); };
    const auto le16 = [&](quint16 v) { data.append(char(v & 0xff)); data.append(char(v >> 8)); };
    data += "RIFF";
    le32(36 + frames * 8);
    data += "WAVEfmt ";
    le32(16);
    le16(3); // IEEE float
    le16(2);
    le32(kFileRate);
    le32(kFileRate * 8);
    le16(8);
    le16(32);
    data += "data";
    le32(frames * 8);
    for (quint32 i = 0; i < frames; ++i) {
        const double t = double(i) / kFileRate;
        const float l = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234.5 * t));
        const float r = float(0.3 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 987.6 * t));
        data.append(reinterpret_cast<const char *>(&l), 4);
        data.append(reinterpret_cast<const char *>(&r), 4);
    }
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

// The child: plays `path` on the WAV player until it ends.
int playMode(const QString &path)
{
    auto player = tombolix::createWAVControl();
    QEventLoop loop;
    QObject::connect(player.get(), &tombolix::MediaPlayer::finished, &loop, &QEventLoop::quit);
    player->setFileName(path);
    player->setCommand(tombolix::PlayerCommand::Open);
    player->setFrom(0);
    player->setCommand(tombolix::PlayerCommand::Play);
    loop.exec();
    return 0;
}

// Context switches (voluntary and not) of every thread of `pid` so far.
long switches(qint64 pid)
{
    long sum = 0;
    for (const QString &task : QDir(u"/proc/%1/task"_s.arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(u"/proc/%1/task/%2/status"_s.arg(pid).arg(task));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                sum += line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    return sum;
}

// Processor time of every thread of `pid` so far, in seconds, to the nanosecond (the scheduler's own
// count: the clock ticks of /proc/<pid>/stat are too coarse for a player that costs milliseconds a second).
double runSeconds(qint64 pid)
{
    double sum = 0;
    for (const QString &task : QDir(u"/proc/%1/task"_s.arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(u"/proc/%1/task/%2/schedstat"_s.arg(pid).arg(task));
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return sum;
}

struct Cost {
    double playerCpu = 0;    // s per minute
    double serverCpu = 0;    // s per minute over idle
    double playerWakes = 0;  // per second
    double serverWakes = 0;  // per second over idle
};

struct Sample {
    Cost whole; // each process's whole life
    // While the song plays: from kSettleMs after the start to 1 s before the song's end, so that neither
    // process's start-up or exit counts.
    Cost steady;
    QString stream;          // "float32le 2ch 48000Hz, resampler n/a"
};
constexpr int kSettleMs = 3000;

struct Row {
    QString label;
    QStringList env; // NAME=value for the child
    bool ours = true;
    std::vector<Sample> samples;
};

QString streamShown(const PrivatePulse &pulse, const QString &application)
{
    for (const QString &block : pulse.pactl({u"list"_s, u"sink-inputs"_s}).split(u"Sink Input #"_s)) {
        if (!block.contains(application))
            continue;
        const auto field = [&](const QString &name) {
            const QRegularExpressionMatch m = QRegularExpression(u"\\n\\s*"_s + name + u": ([^\\n]*)"_s).match(block);
            return m.hasMatch() ? m.captured(1).trimmed() : u"?"_s;
        };
        // pactl's line of format, channels and rate, then how the server converts it.
        return field(u"Sample \\w+"_s) + u", resampler "_s + field(u"Resample method"_s);
    }
    return u"(no stream seen)"_s;
}

Sample runOne(const PrivatePulse &pulse, const Row &row, const QStringList &argv, double songSeconds,
              double idleCpuPerSec, double idleRunPerSec, double idleWakesPerSec)
{
    QProcessEnvironment env = pulse.clientEnvironment();
    env.remove(u"PULSE_SINK"_s); // the default sink, whichever it is
    for (const QString &entry : row.env)
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    // The child's totals come from this process's reaped children: the pactl run to look at the stream
    // is taken out again.
    const auto secs = [](const timeval &tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    const auto cpuOf = [&](const rusage &r) { return secs(r.ru_utime) + secs(r.ru_stime); };
    const auto wakesOf = [](const rusage &r) { return r.ru_nvcsw + r.ru_nivcsw; };
    rusage before{}, toolBefore{}, toolAfter{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const double serverCpu0 = pulse.cpuSeconds();
    const long serverWakes0 = switches(pulse.pid());
    QElapsedTimer wall;
    wall.start();
    child.start(argv.first(), argv.mid(1));
    child.waitForStarted();
    Sample s;
    bool looked = false;
    const qint64 pid = child.processId();
    const qint64 steadyEndMs = qint64(songSeconds * 1000) - 1000;
    struct Mark {
        qint64 ms = -1;
        double player = 0, server = 0;
        long playerWakes = 0, serverWakes = 0;
    } from, to;
    const auto mark = [&](Mark &m) {
        m = {wall.elapsed(), runSeconds(pid), runSeconds(pulse.pid()), switches(pid), switches(pulse.pid())};
    };
    while (child.state() != QProcess::NotRunning) {
        if (from.ms < 0 && wall.elapsed() >= kSettleMs)
            mark(from);
        if (from.ms >= 0 && to.ms < 0 && wall.elapsed() >= steadyEndMs)
            mark(to);
        // The look at the stream comes after the steady stretch, which it would disturb.
        if (!looked && to.ms >= 0) {
            getrusage(RUSAGE_CHILDREN, &toolBefore);
            s.stream = streamShown(pulse, row.ours ? u"\"Tombolix\""_s : u"\"paplay\""_s);
            getrusage(RUSAGE_CHILDREN, &toolAfter);
            looked = true;
        }
        child.waitForFinished(from.ms < 0 || to.ms >= 0 ? 200 : int(std::max<qint64>(1, steadyEndMs - wall.elapsed())));
    }
    if (from.ms >= 0 && to.ms > from.ms) {
        const double span = (to.ms - from.ms) / 1000.0;
        s.steady = {(to.player - from.player) / span * 60.0, ((to.server - from.server) / span - idleRunPerSec) * 60.0,
                    (to.playerWakes - from.playerWakes) / span,
                    (to.serverWakes - from.serverWakes) / span - idleWakesPerSec};
    }
    const double seconds = wall.elapsed() / 1000.0;
    getrusage(RUSAGE_CHILDREN, &after);
    const double cpu = cpuOf(after) - cpuOf(before) - (cpuOf(toolAfter) - cpuOf(toolBefore));
    const long wakes = wakesOf(after) - wakesOf(before) - (wakesOf(toolAfter) - wakesOf(toolBefore));
    s.whole = {cpu / seconds * 60.0, (pulse.cpuSeconds() - serverCpu0 - idleCpuPerSec * seconds) / seconds * 60.0,
               double(wakes) / seconds, double(switches(pulse.pid()) - serverWakes0) / seconds - idleWakesPerSec};
    return s;
}

QString spread(std::vector<double> v, int precision)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return u"-"_s;
    return u"%1 / %2 / %3"_s.arg(v.front(), 0, 'f', precision).arg(v[v.size() / 2], 0, 'f', precision).arg(v.back(), 0, 'f', precision);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const tombolix::testing::SoundServer server = tombolix::testing::SoundServer::takeOption(args);
    if (args.size() > 2 && args[1] == u"play"_s)
        return playMode(args[2]);
    const double seconds = args.size() > 1 ? args[1].toDouble() : 20.0;
    const int runs = args.size() > 2 ? args[2].toInt() : 3;

    QTemporaryDir dir;
    PrivatePulse pulse(dir.filePath(u"pulse"_s));
    if (!pulse.start() || !pulse.addSink(u"cd"_s, 44100)) {
        std::printf("no private %s server (see bench/README.md)\n", qPrintable(server.name()));
        return 1;
    }
    const QString wav = dir.filePath(u"music48k.wav"_s);
    writeWav(wav, seconds);

    std::printf("A %.0f s 48 kHz float WAV through a private %s null sink (s16le), %d runs, min / median / max\n",
                seconds, qPrintable(server.name()), runs);
    for (const auto &[sink, rate] : {std::pair{u"private"_s, PrivatePulse::kRate}, std::pair{u"cd"_s, 44100}}) {
        pulse.setDefaultSink(sink);
        // What the server costs with nothing playing, over 5 s.
        const double cpu0 = pulse.cpuSeconds(), run0 = runSeconds(pulse.pid());
        const long wakes0 = switches(pulse.pid());
        QThread::msleep(5000);
        const double idleCpu = (pulse.cpuSeconds() - cpu0) / 5.0;
        const double idleRun = (runSeconds(pulse.pid()) - run0) / 5.0;
        const double idleWakes = double(switches(pulse.pid()) - wakes0) / 5.0;

        std::vector<Row> rows = {
            {u"tombolix, float32 stream"_s, {u"TOMBOLIX_SERVER_FORMAT=float32"_s}, true, {}},
            {u"tombolix, s16 stream"_s, {u"TOMBOLIX_SERVER_FORMAT=s16"_s}, true, {}},
            {u"paplay"_s, {}, false, {}},
        };
        // Interleaved, so that a busy moment of the machine falls on all of them alike.
        for (int run = 0; run < runs; ++run) {
            for (Row &row : rows) {
                // paplay's own default: a 2 s buffer, the file's rate, float as the file is.
                const QStringList argv = row.ours ? QStringList{app.applicationFilePath(), u"play"_s, wav}
                                                  : QStringList{u"paplay"_s, wav};
                row.samples.push_back(runOne(pulse, row, argv, seconds, idleCpu, idleRun, idleWakes));
                // A cheap count of a child's wake-ups needs one child at a time: let the last go.
                QThread::msleep(300);
            }
        }
        std::printf("\nsink %d Hz (server idle: %.3f s/min, %.1f wake-ups/s)\n", rate, idleCpu * 60.0, idleWakes);
        std::printf("  %-26s %-22s %-22s %-22s %-22s %s\n", "", "player s/min", "server s/min over idle",
                    "player wake-ups/s", "server wake-ups/s +idle", "stream in the server");
        const auto table = [&rows](Cost Sample::*cost, bool withStream) {
            for (const Row &row : rows) {
                std::vector<double> pc, sc, pw, sw;
                for (const Sample &s : row.samples) {
                    pc.push_back((s.*cost).playerCpu);
                    sc.push_back((s.*cost).serverCpu);
                    pw.push_back((s.*cost).playerWakes);
                    sw.push_back((s.*cost).serverWakes);
                }
                std::printf("  %-26s %-22s %-22s %-22s %-22s %s\n", qPrintable(row.label), qPrintable(spread(pc, 3)),
                            qPrintable(spread(sc, 3)), qPrintable(spread(pw, 1)), qPrintable(spread(sw, 1)),
                            qPrintable(withStream && !row.samples.empty() ? row.samples.front().stream : QString()));
            }
        };
        table(&Sample::whole, true);
        std::printf("  while the song plays (%.1f s after the start to 1 s before the end; no start-up, no exit):\n",
                    kSettleMs / 1000.0);
        table(&Sample::steady, false);
    }
    return 0;
}
