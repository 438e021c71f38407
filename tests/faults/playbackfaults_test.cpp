// The built program under faults of the world around it while it plays: files that vanish or shrink,
// bursts of media-control commands, and the sound server dying and coming back.

#include "faultrig.h"
#include "privatepulse.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

class PlaybackFaults : public FaultRig {};

// The slowest answer to a property read while `condition` is awaited: the UI thread never stalls.
struct Watch {
    qint64 worstMs = 0;
    bool reached = false;
};
Watch watchUntil(ProgramDriver &program, const std::function<bool(const QString &title, const QString &status)> &done,
                 int ms)
{
    Watch watch;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < ms) {
        QElapsedTimer one;
        one.start();
        const QString title = program.title();
        const QString status = program.status();
        watch.worstMs = std::max(watch.worstMs, one.elapsed() / 2);
        if (done(title, status)) {
            watch.reached = true;
            break;
        }
        QThread::msleep(20);
    }
    return watch;
}

TEST_F(PlaybackFaults, DeletedAndTruncatedSongsAreSkippedWithoutAStall)
{
    const QString list = writeSongs(4, 1.0);
    writeSettings("WAV Device", false);
    ProgramDriver program(bus, configHome(), u"faults"_s);
    ASSERT_TRUE(program.start({list}));
    ASSERT_TRUE(program.command(u"Play"_s));
    ASSERT_TRUE(program.waitFor([&] { return program.title() == u"s01"_s; }));
    QThread::msleep(200);
    // The song playing now loses its file; the next one is cut to a broken header while it plays.
    ASSERT_TRUE(QFile::remove(file(u"s01.wav"_s)));
    ASSERT_TRUE(program.waitFor([&] { return program.title() == u"s02"_s; }, 5000));
    QThread::msleep(100);
    ASSERT_TRUE(QFile::resize(file(u"s02.wav"_s), 30));

    bool sawLast = false;
    const Watch watch = watchUntil(
        program,
        [&](const QString &title, const QString &status) {
            sawLast = sawLast || title == u"s04"_s;
            return sawLast && status == u"Stopped"_s;
        },
        10000);
    EXPECT_TRUE(watch.reached) << "the list did not move on to its end";
    EXPECT_LT(watch.worstMs, 500) << "the program stalled answering its media controls";
}

// A list of nothing but broken files with Repeat on: one pass of failures, then playback stops (with its
// message) instead of going round in silence for ever; the program still answers meanwhile.
TEST_F(PlaybackFaults, AllBrokenWithRepeatStopsWithinOnePass)
{
    const QString list = writeSongs(3, 1.0);
    for (int i = 1; i <= 3; ++i)
        writeBytes(file(songName(i) + u".wav"_s), QByteArray(200, 'x'));
    writeSettings("WAV Device", /*repeat*/ true);
    ProgramDriver program(bus, configHome(), u"faults"_s);
    ASSERT_TRUE(program.start({list}));
    ASSERT_TRUE(program.command(u"Play"_s));
    QStringList tried; // each song is tried for a quarter of a second before it counts as failed
    const Watch watch = watchUntil(
        program,
        [&tried](const QString &title, const QString &status) {
            if (!title.isEmpty() && (tried.isEmpty() || tried.back() != title))
                tried << title;
            return status == u"Stopped"_s;
        },
        5000);
    ASSERT_TRUE(watch.reached) << "an all-broken list went on \"playing\"";
    EXPECT_EQ(tried, (QStringList{u"s01"_s, u"s02"_s, u"s03"_s})) << "not one whole pass";
    EXPECT_LT(watch.worstMs, 500) << "the program stalled answering its media controls";
    QThread::msleep(600);
    EXPECT_EQ(program.status(), u"Stopped"_s) << "it started again by itself";
    EXPECT_EQ(program.process().state(), QProcess::Running);
}

// After a burst the program plays in order at the songs' own pace: each song holds for about its
// length. A runaway shows as titles flashing by.
void expectOrderlyPlay(const std::vector<std::pair<QString, qint64>> &runs, const QString &first)
{
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().first, first);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].first.toStdString());
        if (i > 0) {
            EXPECT_GT(runs[i].second, 800) << "a song was cut short: a runaway";
        }
        EXPECT_EQ(runs[i + 1].first.mid(1).toInt(), runs[i].first.mid(1).toInt() + 1) << "out of order";
    }
}

TEST_F(PlaybackFaults, CommandBurstsEndInExactlyOneOrderlyPlayback)
{
    const QString list = writeSongs(12, 1.0);
    writeSettings("WAV Device", false);
    ProgramDriver program(bus, configHome(), u"faults"_s);
    ASSERT_TRUE(program.start({list}));
    ASSERT_TRUE(program.command(u"Play"_s));
    ASSERT_TRUE(program.waitFor([&] { return program.title() == u"s01"_s; }));
    QThread::msleep(300);

    // Two commands that cancel out in one burst: the program ends up starting over at the first song.
    // (PlayPause while playing pauses: after a Stop it starts.)
    for (const auto &[first, second] : {std::pair{u"Stop"_s, u"Play"_s}, std::pair{u"Stop"_s, u"PlayPause"_s}}) {
        SCOPED_TRACE(QString(first + u" and "_s + second + u" together start over at the first song"_s).toStdString());
        program.send(first);
        program.send(second);
        QThread::msleep(150);
        const auto runs = titleRuns(program, 2500);
        expectOrderlyPlay(runs, u"s01"_s);
        EXPECT_EQ(program.status(), u"Playing"_s);
    }
    {
        SCOPED_TRACE("ten Nexts at once move on, then the list plays on in order");
        ASSERT_TRUE(program.command(u"Stop"_s));
        ASSERT_TRUE(program.command(u"Play"_s));
        ASSERT_TRUE(program.waitFor([&] { return program.title() == u"s01"_s; }));
        QThread::msleep(200);
        for (int i = 0; i < 10; ++i)
            program.send(u"Next"_s);
        QThread::msleep(150);
        const auto runs = titleRuns(program, 2500);
        ASSERT_FALSE(runs.empty());
        const int landed = runs.front().first.mid(1).toInt();
        EXPECT_GE(landed, 2);
        EXPECT_LE(landed, 11);
        expectOrderlyPlay(runs, runs.front().first);
        EXPECT_EQ(program.status(), u"Playing"_s);
    }
}

bool soundsIn(const QString &recording)
{
    const std::vector<float> stereo = readRecording(recording);
    const long frames = long(stereo.size() / 2);
    const long window = PrivatePulse::kRate / 10;
    return frames >= window && rms(stereo, 0, frames - window, frames) > 0.05;
}

TEST_F(PlaybackFaults, SoundComesBackAfterTheServerIsKilledAndRestarted)
{
    PrivatePulse pulse(file(u"pulse"_s));
    ASSERT_TRUE(pulse.start()) << "no private PulseAudio (package pulseaudio)";
    QByteArray list = "Tombolix Save List\r\n";
    ASSERT_TRUE(writeToneFile(file(u"long.wav"_s), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {{440.0, 0.5}},
                              30L * 48000));
    writeBytes(file(u"long.tb"_s), list + QFile::encodeName(file(u"long.wav"_s)) + "\r\n");
    writeSettings("WAV Device", true);

    ProgramDriver program(bus, configHome(), u"faults"_s);
    program.useServer(pulse);
    ASSERT_TRUE(program.start({file(u"long.tb"_s)}));
    ASSERT_TRUE(pulse.startRecording(file(u"before.raw"_s)));
    ASSERT_TRUE(program.command(u"Play"_s));
    ASSERT_TRUE(program.waitFor([&] { return soundsIn(file(u"before.raw"_s)); }, 8000)) << "never heard";

    pulse.kill();
    QElapsedTimer answer;
    answer.start();
    EXPECT_EQ(program.status(), u"Playing"_s);
    EXPECT_LT(answer.elapsed(), 1000) << "the program stalled when its server died";
    QThread::msleep(500);
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(pulse.startRecording(file(u"after.raw"_s)));
    EXPECT_TRUE(program.waitFor([&] { return soundsIn(file(u"after.raw"_s)); }, 6000))
        << "sound did not come back on its own";
    EXPECT_EQ(program.status(), u"Playing"_s);
}

} // namespace
