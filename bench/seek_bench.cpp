// Seeking through a private sound server (PulseAudio; --server=pipewire[:QUANTUM] for PipeWire's pulse
// server), side by side with paplay's restart of the file (a new stream: the nearest a player without a
// seek comes) in the same run: how soon the new position is heard at the sink after the command, the
// frames lost or heard twice around it other than the jump itself, and the frames of silence at the
// change to the next song after a seek (Tombolix: the cue set again behind the new position; paplay: the
// next file's new stream). Prints min/median/max over the rounds; asserts nothing.
#include "serverbench.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

constexpr int kRate = testing::PrivatePulse::kRate;
constexpr int kPeriod = 4800; // the counting tone turns every 0.1 s: a song a whole number of them long
                              // goes on into the next one with its count unbroken
constexpr int kRounds = 5;

using bench::wait;

// One frame as the counting tone says it: its place in the turn, or -1 where it is too quiet to read
// (silence, a fade).
long countOf(const std::vector<float> &stereo, long i) { return bench::toneCount(stereo, i, kPeriod); }

// From `from` to `to` (monitor frames): where the count first breaks, how many frames could not be read
// (silence, fades), and how many breaks there are in all.
struct Heard {
    long firstBreak = -1;
    long unreadable = 0;
    long breaks = 0;
};

Heard read(const std::vector<float> &stereo, long from, long to)
{
    Heard h;
    long last = -1, lastAt = -1;
    to = std::min<long>(to, long(stereo.size() / 2));
    for (long i = std::max(from, 0L); i < to; ++i) {
        const long c = countOf(stereo, i);
        if (c < 0) {
            ++h.unreadable;
            continue;
        }
        if (last >= 0 && c != (last + (i - lastAt)) % kPeriod) {
            ++h.breaks;
            if (h.firstBreak < 0)
                h.firstBreak = i;
        }
        last = c;
        lastAt = i;
    }
    return h;
}

// The largest step between neighbouring samples within 10 ms of `at`, in units of the tone's own
// largest step (1: as smooth as the tone; a cut from one position to another is up to a few hundred).
double largestStep(const std::vector<float> &stereo, long at)
{
    const double toneStep = 0.5 * 2.0 * M_PI / kPeriod;
    double step = 0;
    const long from = std::max(at - kRate / 100, 1L), to = std::min<long>(at + kRate / 100, long(stereo.size() / 2));
    for (long i = from; i < to; ++i) {
        for (int ch = 0; ch < 2; ++ch)
            step = std::max(step, double(std::fabs(stereo[2 * i + ch] - stereo[2 * (i - 1) + ch])));
    }
    return step / toneStep;
}

struct Round {
    double heardMs = 0;      // command to the first frame of the new position at the sink
    double step = 0;         // the largest step at the jump, in tone steps (a click: far above 1)
    long unreadable = 0;     // frames around the seek neither position could be read in (the fade)
    long extraBreaks = 0;    // breaks of the count after the jump: frames lost or repeated
    long changeGap = 0;      // unreadable frames at the change to the next song
};

void summary(const char *what, std::vector<double> ours, std::vector<double> peer)
{
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    auto line = [](const char *who, const std::vector<double> &v) {
        std::printf("  %-9s min %8.1f  median %8.1f  max %8.1f\n", who, v.front(), v[v.size() / 2], v.back());
    };
    std::printf("%s\n", what);
    line("Tombolix", ours);
    line("paplay", peer);
    const double peerMedian = peer[peer.size() / 2];
    if (peerMedian > 0)
        std::printf("  ratio of medians (Tombolix / paplay): %.2f\n", ours[ours.size() / 2] / peerMedian);
}

QProcess *paplay(const QString &file, const QProcessEnvironment &env)
{
    auto *process = new QProcess;
    process->setProcessEnvironment(env);
    process->start(u"paplay"_s, {file});
    process->waitForStarted(5000);
    return process;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::PrivateServer server(app.arguments());
    if (!server.start())
        return 1;
    testing::PrivatePulse &pulse = server.pulse;
    const QTemporaryDir &dir = server.dir;
    const QProcessEnvironment env = pulse.clientEnvironment(QProcessEnvironment::systemEnvironment());
    const QString first = dir.filePath(u"first.wav"_s);
    const QString shortFirst = dir.filePath(u"short.wav"_s);
    const QString next = dir.filePath(u"next.wav"_s);
    testing::writeCountingFile(first, kRate, kPeriod, 0.5, 6.0);
    testing::writeCountingFile(shortFirst, kRate, kPeriod, 0.5, 1.5);
    testing::writeCountingFile(next, kRate, kPeriod, 0.5, 1.0);

    bench::WavEngine player({first, next});
    Engine &engine = player.engine;

    std::vector<Round> ours, peer;
    for (int round = 0; round < kRounds; ++round) {

        // Tombolix: 1 s in, a seek to 4.0125 s (a count that cannot be where it was), then the change to
        // the next song 1.9875 s later, behind the new position.
        pulse.startMonitor();
        QElapsedTimer clock;
        clock.start();
        engine.StartPlaying();
        // Each round from the first song, wherever the last one left the list.
        engine.PlaySong(Kind::WAV, 0);
        wait(1000);
        const long seekAt = long(clock.nsecsElapsed() * kRate / 1000000000);
        engine.Seek(Kind::WAV, 4012500);
        const long changeAt = seekAt + long(1.9875 * kRate);
        wait(3500);
        engine.StopPlaying();
        wait(200);
        std::vector<float> heard = pulse.takeMonitor();
        Round r;
        const Heard around = read(heard, seekAt - kRate / 10, seekAt + kRate / 5);
        r.heardMs = around.firstBreak < 0 ? -1 : (around.firstBreak - seekAt) * 1000.0 / kRate;
        r.unreadable = around.unreadable;
        r.step = around.firstBreak < 0 ? -1 : largestStep(heard, around.firstBreak);
        const Heard after = read(heard, seekAt + kRate / 5, changeAt + kRate / 2);
        r.extraBreaks = after.breaks;
        r.changeGap = after.unreadable;
        ours.push_back(r);

        // paplay: the file playing, 1 s in a new stream of it started as the old one is ended (the
        // restart is the jump: the new stream counts from 0); then a short file and the next one's new
        // stream after it.
        pulse.startMonitor();
        clock.start();
        QProcess *old = paplay(first, env);
        wait(1000);
        const long restartAt = long(clock.nsecsElapsed() * kRate / 1000000000);
        old->kill();
        QProcess *restarted = paplay(first, env);
        wait(400);
        restarted->kill();
        restarted->waitForFinished(2000);
        old->waitForFinished(2000);
        const long pairAt = long(clock.nsecsElapsed() * kRate / 1000000000);
        QProcess *a = paplay(shortFirst, env);
        a->waitForFinished(10000);
        QProcess *b = paplay(next, env);
        b->waitForFinished(10000);
        wait(200);
        heard = pulse.takeMonitor();
        Round p;
        const Heard restart = read(heard, restartAt - kRate / 10, restartAt + kRate / 5);
        p.heardMs = restart.firstBreak < 0 ? -1 : (restart.firstBreak - restartAt) * 1000.0 / kRate;
        p.unreadable = restart.unreadable;
        p.step = restart.firstBreak < 0 ? -1 : largestStep(heard, restart.firstBreak);
        p.extraBreaks = read(heard, restartAt + kRate / 5, restartAt + kRate * 2 / 5).breaks;
        // The change: from just into the short file to the end of the next (silence after it is no gap).
        long end = long(heard.size() / 2) - 1;
        while (end > pairAt && countOf(heard, end) < 0)
            --end;
        long begin = pairAt;
        while (begin < end && countOf(heard, begin) < 0)
            ++begin;
        p.changeGap = read(heard, begin, end).unreadable;
        peer.push_back(p);
        for (QProcess *process : {old, restarted, a, b})
            delete process;
    }

    auto column = [](const std::vector<Round> &rounds, auto field) {
        std::vector<double> v;
        for (const Round &r : rounds)
            v.push_back(double(r.*field));
        return v;
    };
    std::printf("seek on a private %s, %d rounds\n", qPrintable(server.server.name()), kRounds);
    summary("new position heard at the sink, ms after the command (paplay: a new stream of the file)",
            column(ours, &Round::heardMs), column(peer, &Round::heardMs));
    summary("frames unreadable around it (the fade; paplay: the gap between the streams)",
            column(ours, &Round::unreadable), column(peer, &Round::unreadable));
    summary("largest step at the jump, in steps of the tone itself (1: smooth; a cut: hundreds)",
            column(ours, &Round::step), column(peer, &Round::step));
    summary("breaks of the count after the jump (frames lost or heard twice)",
            column(ours, &Round::extraBreaks), column(peer, &Round::extraBreaks));
    summary("frames of silence at the change to the next song after the seek",
            column(ours, &Round::changeGap), column(peer, &Round::changeGap));
    return 0;
}
