// (7) Commands heard, through the private server: in this process, a 0.3 s tone plays; when its end is
// heard, a long tone is played (as the engine plays the next song); 500 ms later another (Next); 400 ms
// later Stop; 600 ms later Play again. The recording at the monitor is cut into runs of one tone or
// silence by content alone (its timing is the sink's, not the clock's), and each run is set against the
// time between the two commands that bound it: the difference is how much later one command was heard
// than the other. The gap after the first tone is the song change.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

double goertzelShare(const std::vector<float> &stereo, long begin, long end, double hz, int rate) {
    const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[2 * i];
        energy += x * x;
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return energy > 0 ? 2 * power / (double(end - begin) * energy) : 0;
}

void benchCommands(const QString &dir, int rounds) {
    PrivateServer server(dir + u"/pulse"_s);
    if (!server.ready()) {
        std::printf("\n(7) no private %s (is it installed? see bench/README.md)\n", qPrintable(server.title()));
        return;
    }
    for (const std::string &entry : server.env()) {
        const auto eq = entry.find('=');
        qputenv(entry.substr(0, eq).c_str(), QByteArray::fromStdString(entry.substr(eq + 1)));
    }
    const int rate = server.rate();
    const QString first = dir + u"/first.wav"_s, second = dir + u"/second.wav"_s, third = dir + u"/third.wav"_s;
    writeFile(first, toneWav(440, 0.3, rate));
    writeFile(second, toneWav(880, 5, rate));
    writeFile(third, toneWav(660, 5, rate));
    std::vector<std::array<double, 7>> results; // song change gap; Next, Stop, Play errors; each heard after
    for (int round = 0; round < rounds; ++round) {
        // The monitor's frames are the sink's clock; counted from its start they say when a command was
        // heard against the clock started with it.
        if (!server.pulse().startMonitor(u"bench"_s, rate)) {
            std::fprintf(stderr, "  round %d: the sink's monitor did not open\n", round);
            continue;
        }
        auto player = createWAVControl();
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> at;
        int finished = 0;
        const auto play = [&](const QString &file) {
            player->setFileName(file);
            player->setCommand(PlayerCommand::Open);
            player->setFrom(0);
            player->setCommand(PlayerCommand::Play);
        };
        // The song change is cued, as the engine cues it, and the player begins the song itself; Next,
        // Stop and Play are not.
        QObject::connect(player.get(), &MediaPlayer::cueBegan, [&] {
            if (++finished == 1) {
                at.push_back(clock.elapsed());
                player->setCue({});
            }
        });
        play(first);
        player->setCue(second);
        QElapsedTimer guard;
        guard.start();
        while (at.empty() && guard.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        waitMs(500);
        at.push_back(clock.elapsed());
        play(third);
        waitMs(400);
        at.push_back(clock.elapsed());
        player->setCommand(PlayerCommand::Stop);
        waitMs(600);
        at.push_back(clock.elapsed());
        play(first);
        waitMs(1000);
        player.reset();
        waitMs(500);
        const std::vector<float> heard = server.pulse().takeMonitor();
        const long window = rate / 100;
        std::vector<std::pair<double, long>> runs; // label, windows
        for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
            double label = 0, energy = 0;
            for (long i = w * window; i < (w + 1) * window; ++i) {
                energy += heard[2 * i] * heard[2 * i];
            }
            if (std::sqrt(energy / window) > 0.05) {
                for (double hz : {440.0, 660.0, 880.0}) {
                    if (goertzelShare(heard, w * window, (w + 1) * window, hz, rate) > 0.8) {
                        label = hz;
                    }
                }
            }
            if (!runs.empty() && runs.back().first == label) {
                ++runs.back().second;
            } else {
                runs.push_back({label, 1});
            }
        }
        // Windows across a change make runs of one or two: fold them into their neighbours. Each merged run
        // keeps the window it began in.
        std::vector<std::pair<double, long>> merged;
        std::vector<long> begins;
        long window0 = 0;
        for (const auto &run : runs) {
            const long at0 = window0;
            window0 += run.second;
            if (run.second <= 2) {
                continue;
            }
            if (!merged.empty() && merged.back().first == run.first) {
                merged.back().second += run.second;
            } else {
                merged.push_back(run);
                begins.push_back(at0);
            }
        }
        while (!merged.empty() && merged.front().first == 0) {
            merged.erase(merged.begin());
            begins.erase(begins.begin());
        }
        // A silence long enough to make a run of its own at the song change is measured below.
        if (merged.size() > 2 && merged[0].first == 440 && merged[1].first == 0 && merged[2].first == 880) {
            merged.erase(merged.begin() + 1);
            begins.erase(begins.begin() + 1);
        }
        const std::vector<double> expected = {440, 880, 660, 0, 440};
        bool ok = merged.size() >= expected.size() && at.size() == 4;
        for (std::size_t i = 0; ok && i < expected.size(); ++i) {
            ok = merged[i].first == expected[i];
        }
        if (!ok) {
            std::fprintf(stderr, "  round %d: the recording did not hold the expected runs\n", round);
            continue;
        }
        // The song change: the longest stretch of silent samples around the end of the first tone's run
        // (a sine of this level is near zero for a sample or two at a time).
        long start = 0;
        for (const auto &run : runs) {
            if (run.first == 440 && run.second > 2) {
                break;
            }
            start += run.second;
        }
        const long boundary = (start + merged[0].second) * window;
        long longest = 0, current = 0;
        for (long i = std::max(0L, boundary - 5 * window);
             i < std::min(long(heard.size() / 2), boundary + 40 * window); ++i) {
            current = std::fabs(heard[2 * i]) < 0.002f ? current + 1 : 0;
            longest = std::max(longest, current);
        }
        const double gapMs = longest * 1000.0 / rate;
        // Heard: from the command to the first window of the run it began (Next: the third tone, Stop: the
        // silence, Play: the first tone again), on the monitor's clock.
        const auto heardAfter = [&](std::size_t run, qint64 commandMs) { return begins[run] * 10.0 - commandMs; };
        results.push_back({gapMs, merged[1].second * 10.0 - (at[1] - at[0]), merged[2].second * 10.0 - (at[2] - at[1]),
                           merged[3].second * 10.0 - (at[3] - at[2]), heardAfter(2, at[1]), heardAfter(3, at[2]),
                           heardAfter(4, at[3])});
    }
    std::printf("\n(7) Commands heard through a private %s (null sink, %d Hz, a second queued), by\n"
                "    the content of the recording at its monitor (10 ms windows), %zu of %d rounds read:\n",
                qPrintable(server.title()), rate, results.size(), rounds);
    std::printf("    song change (next song cued, played when the last is heard to end): gap of silence\n");
    std::printf("    Next / Stop / Play: how much longer than commanded the run before it sounded (the\n"
                "    command heard later than the one before it; +-10 ms is the window)\n");
    std::printf("    heard: from the command to the first 10 ms window of what it began, counted in the\n"
                "    monitor's frames from its start (the clock started with it)\n");
    std::printf("    round   gap after end   Next     Stop     Play      heard: Next   Stop    Play\n");
    for (std::size_t r = 0; r < results.size(); ++r) {
        std::printf("    %5zu   %8.1f ms   %+6.0f ms %+6.0f ms %+6.0f ms        %5.0f  %5.0f  %5.0f ms\n", r,
                    results[r][0], results[r][1], results[r][2], results[r][3], results[r][4], results[r][5],
                    results[r][6]);
    }
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        Q_UNUSED(self);
        benchCommands(dir, args.size() >= 1 ? args[0].toInt() : 5);
    });
}
