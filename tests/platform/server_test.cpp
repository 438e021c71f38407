// The output on a sound server of the test's own (a private PulseAudio with a null sink), checked at the
// sink's monitor: what is queued is rewritten when a command comes, ends are reported when heard, and a
// player's command leaves the other player's sound exactly as it was.
#include "diskcapture.h"
#include "engine/engine.h"
#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "output/audiooutput.h"
#include "player/mediacontrol.h"
#include "player/mediaplayers.h"
#include "playertest_support.h"
#include "privatepulse.h"
#include "pulsesuite.h"
#include "soundfixtures.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QHash>
#include <QLoggingCategory>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FinishedRecorder;
using testing::PrivatePulse;

constexpr int kRate = PrivatePulse::kRate;
constexpr float kHeard = 0.02f; // a sample louder than this is sound

class ServerTest : public testing::PulseSuite {
protected:

    void SetUp() override
    {
        ASSERT_TRUE(pulse_->isUp()) << "no private PulseAudio (package pulseaudio)";
        SoundFont::setSharedPath(fixtures::testSoundFontPath());
    }

    static QString tone(const QString &name, double seconds, double frequency, double amplitude = 0.5)
    {
        const QString path = dir_->filePath(name);
        EXPECT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, {{frequency, amplitude}},
                                           static_cast<long>(seconds * kRate)));
        return path;
    }

    static void play(FinishedRecorder &recorder, MediaPlayer &player, const QString &path)
    {
        player.setFileName(path);
        recorder.command(PlayerCommand::Open);
        player.setFrom(0);
        recorder.command(PlayerCommand::Play);
    }

    // Runs of sound in the recording's left channel, as [first, last] frames; gaps shorter than
    // `bridge` frames (a sine's own zero crossings) do not split a run.
    static std::vector<std::pair<long, long>> bursts(const std::vector<float> &stereo, long bridge = kRate / 100)
    {
        std::vector<std::pair<long, long>> runs;
        const long frames = static_cast<long>(stereo.size() / 2);
        for (long i = 0; i < frames; ++i) {
            if (std::fabs(stereo[2 * i]) < kHeard)
                continue;
            if (!runs.empty() && i - runs.back().second <= bridge)
                runs.back().second = i;
            else
                runs.push_back({i, i});
        }
        return runs;
    }

};


// A second is queued, yet the song's notification comes when its last frame is heard, and only then.
TEST_F(ServerTest, ASongEndsWhenItIsHeardNotWhenItIsQueued)
{
    const QString song = tone(u"half.wav"_s, 0.5, 440.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    QElapsedTimer clock;
    clock.start();
    play(recorder, *player, song);
    ASSERT_TRUE(AudioOutput::shared()->onServerStream()) << "the output did not take the server";
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 5000));
    EXPECT_GE(clock.elapsed(), 480) << "the end was reported before it was heard";
    // Generous above: the first Play also connects to the server, on a machine that may be busy.
    EXPECT_LT(clock.elapsed(), 1500) << "the end was reported long after it was heard";
    EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
}

// A stream that plays costs the UI thread no timer: the output stops its watch while the server answers,
// and the stream's thread wakes the UI thread should it fail or fall silent (fault_server_test stops the
// server under a playing stream).
TEST_F(ServerTest, AStreamThatPlaysLeavesTheUiThreadUnwatched)
{
    const QString song = tone(u"watched.wav"_s, 2.0, 440.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, song);
    const auto output = AudioOutput::shared();
    ASSERT_TRUE(output->onServerStream()) << "the output did not take the server";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !output->watching(); }, 1000))
        << "the UI thread still polls a stream that plays";
    recorder.command(PlayerCommand::Stop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 2000));
}

// What the stream asks of PipeWire: pipewire-pulse sets a stream's node latency from its buffer sizes
// (and ignores a node.latency the client names), and the graph runs at the smallest block its streams
// ask for. The stream's sizes must come to 256-frame blocks, at which a command is heard within 30 ms,
// while its queue stays about a second long. PulseAudio's sizes are its own (a 250 ms sink share).
TEST_F(ServerTest, OnPipeWireTheStreamAsksForSmallBlocksAndKeepsItsQueue)
{
    if (!pulse_->server().pipeWire())
        GTEST_SKIP() << "a PipeWire case: PulseAudio has no graph block";
    const QString song = tone(u"asks.wav"_s, 3.0, 440.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, song);
    ASSERT_TRUE(AudioOutput::shared()->onServerStream()) << "the output did not take the server";
    // The stream's properties, as pactl lists them ("node.latency = \"256/48000\"").
    QHash<QString, QString> properties;
    QString format;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const QString &block : pulse_->pactl({u"list"_s, u"sink-inputs"_s}).split(u"Sink Input #"_s)) {
            if (!block.contains(u"application.name = \"Tombolix\""_s))
                continue;
            for (const QString &line : block.split(u'\n')) {
                const QString text = line.trimmed();
                // pactl's "Sample ...:" line: format, channels and rate.
                static const QRegularExpression sampleLine(u"^Sample \\w+:\\s+(\\S+) \\d+ch \\d+Hz"_s);
                if (const QRegularExpressionMatch m = sampleLine.match(text); m.hasMatch())
                    format = m.captured(1);
                const qsizetype equals = text.indexOf(u" = \""_s);
                if (equals > 0)
                    properties.insert(text.left(equals), text.mid(equals + 4).chopped(1));
            }
        }
        return properties.contains(u"pulse.attr.tlength"_s);
    }, 3000)) << "the server lists no stream of ours with its buffer sizes";
    EXPECT_EQ(properties.value(u"node.latency"_s).toStdString(), u"256/%1"_s.arg(kRate).toStdString());
    const int frameBytes = format.startsWith(u"s16"_s) ? 4 : 8;
    const qint64 queued = properties.value(u"pulse.attr.tlength"_s).toLongLong() / frameBytes;
    EXPECT_GT(queued, kRate * 9 / 10) << "the queue was cut to get the blocks (" << format.toStdString() << ")";
    recorder.command(PlayerCommand::Stop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 2000));
}

// Commands are heard at once, not after the second the server has queued, as the recording at the
// sink's monitor shows by its content alone: a song played when the last one is heard to end follows it
// closely, each song lasts as long as the player was told to play it, and the silence after a Stop lasts
// until the next Play.
TEST_F(ServerTest, CommandsAreHeardAtOnce)
{
    const std::vector<double> candidates = {440.0, 660.0, 880.0};
    const QString first = tone(u"first.wav"_s, 0.3, 440.0);
    const QString second = tone(u"second.wav"_s, 5.0, 880.0);
    const QString third = tone(u"third.wav"_s, 5.0, 660.0);
    ASSERT_TRUE(pulse_->startMonitor());
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> at; // when each command was given, in ms
    // The next song is played from the finished notification, as the engine does.
    QObject::connect(player.get(), &MediaPlayer::finished, [&] {
        if (recorder.count() == 1) {
            at.push_back(clock.elapsed());
            play(recorder, *player, second);
        }
    });
    play(recorder, *player, first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return at.size() == 1; }, 5000));
    QTest::qWait(500);
    at.push_back(clock.elapsed());
    play(recorder, *player, third); // Next
    QTest::qWait(400);
    at.push_back(clock.elapsed());
    recorder.command(PlayerCommand::Stop);
    QTest::qWait(600);
    at.push_back(clock.elapsed());
    play(recorder, *player, first);
    QTest::qWait(800);
    const std::vector<float> heard = pulse_->takeMonitor();

    // Label each 10 ms of the recording with the tone it holds (0: silence or a mix).
    const long window = kRate / 100;
    std::vector<double> labels;
    for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
        double label = 0.0;
        if (testing::rms(heard, 0, w * window, (w + 1) * window) > 0.05) {
            for (double f : candidates) {
                if (testing::toneShare(heard, 0, w * window, (w + 1) * window, f, kRate) > 0.8)
                    label = f;
            }
        }
        labels.push_back(label);
    }
    // Runs of one label: [label, first window, windows].
    std::vector<std::tuple<double, long, long>> runs;
    for (long w = 0; w < long(labels.size()); ++w) {
        if (!runs.empty() && std::get<0>(runs.back()) == labels[w])
            ++std::get<2>(runs.back());
        else
            runs.push_back({labels[w], w, 1});
    }
    // Windows at a change hold both tones, or a tone and silence: drop the short runs they make. On
    // PipeWire a change is heard at the start of the graph's next block, and a flush plays out the block
    // the graph has taken: up to two blocks of a change.
    const testing::SoundServer &server = pulse_->server();
    const long changeWindows = server.pipeWire() ? std::max(2L, 2L * server.quantum / window) : 2L;
    std::erase_if(runs, [changeWindows](const auto &run) { return std::get<2>(run) <= changeWindows; });
    std::vector<std::pair<double, long>> merged; // label, windows
    for (const auto &[label, start, length] : runs) {
        if (!merged.empty() && merged.back().first == label)
            merged.back().second += length;
        else
            merged.push_back({label, length});
    }
    while (!merged.empty() && merged.front().first == 0.0)
        merged.erase(merged.begin());
    // The song change: the next song is played once the last is heard to end, so a few milliseconds of
    // silence may come between (more on a slow machine); not the second the server had queued.
    long changeMs = 0;
    if (merged.size() > 2 && merged[1].first == 0.0) {
        changeMs = merged[1].second * 10;
        merged.erase(merged.begin() + 1);
    }
    EXPECT_LT(changeMs, 100) << "the next song waited behind the queue";
    ASSERT_GE(merged.size(), 5u);
    const std::vector<double> order = {440.0, 880.0, 660.0, 0.0, 440.0};
    for (std::size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(merged[i].first, order[i]) << "part " << i << " of what was heard";
    // Wide enough for a busy machine's event loop; without the flush each would be off by a second.
    EXPECT_NEAR(merged[0].second * 10, 300, 40) << "the first song";
    EXPECT_NEAR(changeMs + merged[1].second * 10, at[1] - at[0], 60) << "from the end of the first song to Next";
    EXPECT_NEAR(merged[2].second * 10, at[2] - at[1], 60) << "from Next to Stop";
    EXPECT_NEAR(merged[3].second * 10, at[3] - at[2], 60) << "from Stop to Play";
}

// One player starting and stopping over and over while the other sounds: the other player's tone
// goes on sample for sample: no frame lost, repeated or moved.
TEST_F(ServerTest, OnePlayersCommandsLeaveTheOthersSoundUntouched)
{
    const double frequency = 440.0;
    const QString steady = tone(u"steady.wav"_s, 4.0, frequency, 0.3);
    const QString quiet = tone(u"quiet.wav"_s, 2.0, 0.0);
    ASSERT_TRUE(pulse_->startMonitor());
    QTest::qWait(300);
    auto first = createWAVControl();
    auto second = createWAVControl();
    FinishedRecorder firstRecorder(*first);
    FinishedRecorder secondRecorder(*second);
    play(firstRecorder, *first, steady);
    QTest::qWait(400);
    for (int i = 0; i < 12; ++i) {
        play(secondRecorder, *second, quiet);
        QTest::qWait(60 + 17 * (i % 3));
        secondRecorder.command(PlayerCommand::Stop);
        QTest::qWait(50);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstRecorder.count() == 1; }, 8000));
    // The monitor hands over what the sink rendered a little after it is heard: its last frames too.
    QTest::qWait(300);
    const std::vector<float> heard = pulse_->takeMonitor();
    EXPECT_EQ(firstRecorder.codes, std::vector<int>{MediaControl::kEnded});

    const auto runs = bursts(heard);
    ASSERT_EQ(runs.size(), 1u) << "the steady tone was interrupted";
    EXPECT_NEAR((runs[0].second - runs[0].first) / double(kRate), 4.0, 0.02);
    // A sine obeys x[n] = 2cos(w)x[n-1] - x[n-2]; one frame skipped or repeated breaks that by about
    // amplitude * w (0.017 here), far above 16-bit rounding.
    const double c = 2.0 * std::cos(2.0 * M_PI * frequency / kRate);
    double worst = 0.0;
    long worstAt = 0;
    for (long i = runs[0].first + kRate / 50; i < runs[0].second - kRate / 50; ++i) {
        const double residual = heard[2 * i] - c * heard[2 * (i - 1)] + heard[2 * (i - 2)];
        if (std::fabs(residual) > worst) {
            worst = std::fabs(residual);
            worstAt = i;
        }
    }
    EXPECT_LT(worst, 0.004) << "a discontinuity at frame " << worstAt - runs[0].first;
}

// With another player sounding nothing may be flushed, yet a song played when the last one is heard to
// end follows soon: around a song's end the output keeps its queue short.
TEST_F(ServerTest, ASongChangeBesideAnotherPlayerWaitsOnlyAShortQueue)
{
    const QString steady = tone(u"under.wav"_s, 4.0, 440.0, 0.2);
    const QString first = tone(u"before.wav"_s, 0.5, 880.0, 0.2);
    const QString second = tone(u"after.wav"_s, 1.0, 660.0, 0.2);
    ASSERT_TRUE(pulse_->startMonitor());
    auto under = createWAVControl();
    auto player = createWAVControl();
    FinishedRecorder underRecorder(*under);
    FinishedRecorder recorder(*player);
    QObject::connect(player.get(), &MediaPlayer::finished, [&] {
        if (recorder.count() == 1)
            play(recorder, *player, second);
    });
    play(underRecorder, *under, steady);
    QTest::qWait(300);
    play(recorder, *player, first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 2; }, 8000));
    const std::vector<float> heard = pulse_->takeMonitor();

    // The silence of the second player between its two songs, in 10 ms windows, under the steady tone.
    const long window = kRate / 100;
    long gap = 0, longest = 0;
    bool begun = false;
    for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
        const bool sounding = testing::toneShare(heard, 0, w * window, (w + 1) * window, 880.0, kRate) > 0.1 ||
                              testing::toneShare(heard, 0, w * window, (w + 1) * window, 660.0, kRate) > 0.1;
        if (sounding && begun)
            longest = std::max(longest, gap);
        begun = begun || sounding;
        gap = sounding ? 0 : gap + 1;
    }
    ASSERT_TRUE(begun) << "the second player was not heard";
    EXPECT_LT(longest * 10, 400) << "the next song waited behind the whole queue";
}

// A cued song follows the one before on the next frame through the server too, alone (where nothing
// else could fill a gap) and beside another player (where no flush may clear the way).
TEST_F(ServerTest, ACuedSongFollowsWithoutAGap)
{
    const QString steady = tone(u"cue-under.wav"_s, 4.0, 440.0, 0.2);
    const QString first = tone(u"cue-first.wav"_s, 0.5, 880.0, 0.2);
    const QString second = tone(u"cue-second.wav"_s, 0.5, 660.0, 0.2);
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside another player" : "alone");
        ASSERT_TRUE(pulse_->startMonitor());
        auto under = createWAVControl();
        auto player = createWAVControl();
        FinishedRecorder underRecorder(*under);
        FinishedRecorder recorder(*player);
        // The player begins the cued song itself and says so; the engine then expects nothing after it.
        QObject::connect(player.get(), &MediaPlayer::cueBegan, player.get(), [&] { player->setCue({}); });
        if (beside) {
            play(underRecorder, *under, steady);
            QTest::qWait(300);
        }
        play(recorder, *player, first);
        player->setCue(second);
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 8000));
        EXPECT_EQ(recorder.began.size(), 1u) << "the cued song did not follow";
        EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
        QTest::qWait(300); // the monitor's last frames, as above
        // The recording ends before the other player stops: the click of its tone cut off can read as the
        // second song in a 10 ms window, and the under tone's time after the songs as a gap.
        const std::vector<float> heard = pulse_->takeMonitor();
        under.reset();

        // The player's silence between its two songs, in 10 ms windows.
        const long window = kRate / 100;
        long gap = 0, longest = 0, sounding = 0;
        std::string map; // what each window held, for a failure to show where: A, B, the other tone or quiet
        // The monitor may open on the last frames of the round before (its second song): the songs of this
        // round are counted from its first song on.
        bool firstHeard = false;
        for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
            const bool a = testing::toneShare(heard, 0, w * window, (w + 1) * window, 880.0, kRate) > 0.1;
            const bool b = testing::toneShare(heard, 0, w * window, (w + 1) * window, 660.0, kRate) > 0.1;
            map += a ? 'A' : b ? 'B' : testing::rms(heard, 0, w * window, (w + 1) * window) > 0.005 ? '~' : '.';
            firstHeard = firstHeard || a;
            const bool on = firstHeard && (a || b);
            if (on && sounding > 0)
                longest = std::max(longest, gap);
            sounding += on;
            gap = on ? 0 : gap + 1;
        }
        EXPECT_NEAR(sounding, 100, 3) << "both songs should be heard whole, once\n" << map;
        EXPECT_EQ(longest, 0) << "a gap between the songs\n" << map;
        if (beside)
            continue;
        // Alone, frame by frame: nothing but a sine's own zero crossing between them, and no frame lost or
        // added.
        // The sink's resampler leaves a faint ring around silence: only louder samples count as sound.
        const testing::SoundSpan span = testing::soundSpan(heard, 0, 2e-3f);
        EXPECT_LE(span.longestQuiet, 2);
        EXPECT_NEAR(double(span.frames()), kRate * 1.0, 10.0);
    }
}

// MIDI through the server: songs sound, end once each when heard, and a new song cuts the old one's
// queued tail.
TEST_F(ServerTest, MidiSongsPlayAndEndThroughTheServer)
{
    const QString song = dir_->filePath(u"note.mid"_s);
    ASSERT_TRUE(fixtures::writeFile(song, testing::midiNote(0, 69, 0.4)));
    ASSERT_TRUE(pulse_->startMonitor());
    auto player = createMIDIControl();
    FinishedRecorder recorder(*player);
    QElapsedTimer clock;
    clock.start();
    play(recorder, *player, song);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 8000));
    EXPECT_GE(clock.elapsed(), 380) << "the end was reported before it was heard";
    play(recorder, *player, song);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 2; }, 8000));
    QTest::qWait(300);
    const std::vector<float> heard = pulse_->takeMonitor();
    EXPECT_EQ(recorder.codes, (std::vector<int>{MediaControl::kEnded, MediaControl::kEnded}));
    EXPECT_GE(bursts(heard, kRate / 20).size(), 1u) << "no MIDI was heard";
}

// A MIDI song keeps its time through the server from its first beat: a wood block every half second
// (sequenced on sample time) is heard every 24000 frames, to within the onset's rounding. A stream that
// let silence in (a synthesizer the output ran ahead of) would stretch an interval.
TEST_F(ServerTest, MidiKeepsItsTimeThroughTheServer)
{
    // Eight beats, half a second apart: in one song, or in four songs of two beats each, each cued while
    // the one before plays, so that its first beat falls on the End of Track of the one before.
    struct Case {
        const char *name;
        int songs;
    };
    const int beats = 8;
    for (const Case &c : {Case{"one song", 1}, Case{"cued songs", 4}}) {
        SCOPED_TRACE(c.name);
        QStringList songs;
        for (int n = 0; n < c.songs; ++n) {
            QByteArray events = fixtures::ev(0, {0xb9, 7, 127});
            for (int b = 0; b < beats / c.songs; ++b) {
                events += fixtures::noteOn(b == 0 ? 0 : 420, 76, 9, 127);
                events += fixtures::noteOff(60, 76, 9);
            }
            events += fixtures::endOfTrack(420);
            songs.append(dir_->filePath(u"beats-%1-%2.mid"_s.arg(c.songs).arg(n)));
            ASSERT_TRUE(fixtures::writeFile(songs.back(), fixtures::smf(0, 480, {events})));
        }
        ASSERT_TRUE(pulse_->startMonitor());
        auto player = createMIDIControl();
        FinishedRecorder recorder(*player);
        const auto cueAfter = [&](int n) { player->setCue(n + 1 < c.songs ? songs[n + 1] : QString()); };
        // Each cued song begins on the frame the one before ends, and says so: the next one is cued then.
        QObject::connect(player.get(), &MediaPlayer::cueBegan, player.get(),
                         [&] { cueAfter(static_cast<int>(recorder.began.size())); });
        play(recorder, *player, songs[0]);
        cueAfter(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 10000));
        QTest::qWait(300);
        const std::vector<float> heard = pulse_->takeMonitor();
        EXPECT_EQ(recorder.began.size(), static_cast<std::size_t>(c.songs - 1)) << "a cued song did not follow";
        EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});

        // A beat is where the sound first reaches a third of the loudest after a tenth of a second below it.
        float peak = 0;
        for (std::size_t i = 0; i < heard.size(); i += 2)
            peak = std::max(peak, std::fabs(heard[i]));
        ASSERT_GT(peak, 0.05f) << "no beat was heard";
        std::vector<long> onsets;
        long quietSince = -kRate;
        for (long i = 0; i < long(heard.size() / 2); ++i) {
            if (std::fabs(heard[2 * i]) < peak / 3)
                continue;
            if (i - quietSince >= kRate / 10)
                onsets.push_back(i);
            quietSince = i;
        }
        ASSERT_EQ(onsets.size(), std::size_t(beats));
        for (std::size_t k = 1; k < onsets.size(); ++k)
            EXPECT_NEAR(onsets[k] - onsets[k - 1], kRate / 2, 48) << "between beats " << k - 1 << " and " << k;
    }
}

// Lists of 1 s songs played through the engine: each player plays one song at a time for its length (no
// title moves on sooner than its song can have been heard) and "Playing" means sound (each list moves
// on and, when `listen` is given, the sink's monitor never falls silent for long). With `burst`, seeded
// random transport commands first, sent without waiting in between.
struct ListRun {
    DeviceMode mode;
    bool shuffled; // Random and Reshuffle on (Repeat always is)
    bool burst;
    std::vector<unsigned> seeds = {1};
    PrivatePulse *listen = nullptr;
};

void playListsAndCheck(const ListRun &run, const std::function<QString(const QString &, double, double)> &tone,
                       const QString &folder)
{
    constexpr double kSeconds = 1.0;
    QStringList midi, wav;
    for (int i = 0; i < 6; ++i) {
        midi.append(folder + u"/run%1.mid"_s.arg(i));
        testing::writeBytes(midi.back(), testing::midiNote(fixtures::kOrgan, 60 + i, kSeconds));
    }
    for (int i = 0; i < 12; ++i)
        wav.append(tone(u"run%1.wav"_s.arg(i), kSeconds, 300.0 + 50.0 * i));

    testing::SilentMessages messages;
    for (const unsigned seed : run.seeds) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        auto midiPlayer = createMIDIControl();
        auto wavPlayer = createWAVControl();
        testing::SeededRandom random(seed);
        std::mt19937 pick(seed * 7919);
        Engine engine(*midiPlayer, *wavPlayer, messages, random);
        Options options = engine.options();
        options.RepeatPlay = true;
        options.RandomPlay = options.Reshuffle = run.shuffled;
        engine.setOptions(options);
        engine.selectDevice(run.mode);
        engine.setSongLists(midi, wav);
        engine.CreateSongLists();
        engine.StartPlaying();

        if (run.burst) {
            QTest::qWait(300);
            const int commands = std::uniform_int_distribution<int>(20, 200)(pick);
            for (int i = 0; i < commands; ++i) {
                switch (std::uniform_int_distribution<int>(0, 6)(pick)) {
                case 0: engine.StartPlaying(); break;
                case 1: engine.StopPlaying(); break;
                case 2: case 3: engine.Next(); break;
                case 4: engine.Previous(); break;
                case 5: engine.CommandButtonClicked(); break;
                case 6:
                    engine.selectDevice(std::uniform_int_distribution<int>(0, 1)(pick) ? run.mode : DeviceMode::MIDI);
                    break;
                }
                // Now and then the event loop runs, so notifications cross the commands that follow.
                if (std::uniform_int_distribution<int>(0, 3)(pick) == 0)
                    QCoreApplication::processEvents();
            }
            engine.selectDevice(run.mode);
            if (!engine.isPlaying())
                engine.StartPlaying();
        }

        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> changes[2];
        const auto connection =
            QObject::connect(&engine, &Engine::nowPlayingChanged, [&](Kind kind, const QString &path) {
                if (!path.isEmpty())
                    changes[int(kind)].push_back(clock.elapsed());
            });
        const bool listening = run.listen && run.listen->startMonitor();
        EXPECT_EQ(listening, run.listen != nullptr) << "the sink's monitor did not open";
        QTest::qWait(int(5.5 * kSeconds * 1000));
        // The first song on a fresh stream has been seen to end up to 1.5 s past its length on a busy
        // machine (the later ones keep their length): give the list that much longer to show its fourth
        // change before calling it stuck.
        const auto movedOn = [&] {
            for (Kind kind : {Kind::MIDI, Kind::WAV}) {
                const bool plays = run.mode == DeviceMode::Both ||
                                   kind == (run.mode == DeviceMode::MIDI ? Kind::MIDI : Kind::WAV);
                if (plays && changes[int(kind)].size() < 4)
                    return false;
            }
            return true;
        };
        // Whether it did is checked below, player by player, with the times seen.
        static_cast<void>(QTest::qWaitFor(movedOn, int(kSeconds * 1000 * 1.5)));
        QObject::disconnect(connection);
        EXPECT_TRUE(engine.isPlaying());
        if (listening) {
            // Both players sound all the time but for a song change: the longest quiet stretch, in 10 ms
            // windows, after the first half second (the monitor's start, and a queue left by the burst).
            const std::vector<float> heard = run.listen->takeMonitor();
            const long window = kRate / 100;
            long quiet = 0, longest = 0;
            for (long w = 50; (w + 1) * window <= long(heard.size() / 2); ++w) {
                quiet = testing::rms(heard, 0, w * window, (w + 1) * window) < 0.005 ? quiet + 1 : 0;
                longest = std::max(longest, quiet);
            }
            EXPECT_GE(long(heard.size() / 2), 4 * kRate) << "the monitor heard too little";
            EXPECT_LT(longest * 10, 500) << "\"Playing\" over silence";
        }
        for (Kind kind : {Kind::MIDI, Kind::WAV}) {
            if (run.mode != DeviceMode::Both && kind != (run.mode == DeviceMode::MIDI ? Kind::MIDI : Kind::WAV))
                continue;
            SCOPED_TRACE(kindText(kind).toStdString());
            const auto &at = changes[int(kind)];
            // A server may end a song up to its queue's length late, never early...
            for (std::size_t i = 1; i < at.size(); ++i)
                EXPECT_GE(at[i] - at[i - 1], qint64(kSeconds * 1000 * 0.8)) << "change " << i << ::testing::PrintToString(at);
            // ...and the list does move on.
            EXPECT_GE(at.size(), 4u) << ::testing::PrintToString(at);
        }
        engine.StopPlaying();
        QTest::qWait(100);
    }
    EXPECT_TRUE(messages.shown.isEmpty());
}

// Short sound files one after another, each cued behind the last: the output runs a second ahead on a
// server, past the whole of a cued song before the engine adopts it, and the song after it must still
// find its place behind it.
TEST_F(ServerTest, ShortSongsInTurnKeepTheListMoving)
{
    const auto write = [](const QString &name, double seconds, double frequency) {
        return tone(name, seconds, frequency, 0.1);
    };
    // In list order with no burst every seed plays the same songs at the same moments: one run says it all.
    for (const DeviceMode mode : {DeviceMode::WAV, DeviceMode::MIDI, DeviceMode::Both}) {
        SCOPED_TRACE(int(mode));
        playListsAndCheck({mode, false, false}, write, dir_->path());
    }
}

// A list of songs shorter than a server's block of frames can make many times over: each end is heard
// and moves the list on, to the last song, in WAV and MIDI mode.
TEST_F(ServerTest, AListOfVeryShortSongsPlaysToItsEnd)
{
    struct Case {
        DeviceMode mode;
        int songs;
        double seconds;
    };
    for (const Case &c : {Case{DeviceMode::WAV, 20, 0.3}, Case{DeviceMode::MIDI, 12, 0.3}, Case{DeviceMode::WAV, 12, 0.1}}) {
        SCOPED_TRACE(::testing::Message() << int(c.mode) << ": " << c.songs << " x " << c.seconds << " s");
        QStringList midi, wav;
        for (int i = 0; i < c.songs; ++i) {
            const QString name = u"short%1-%2"_s.arg(int(c.mode)).arg(i);
            if (c.mode == DeviceMode::WAV) {
                wav.append(tone(name + u".wav"_s, c.seconds, 300.0 + 20.0 * i, 0.2));
            } else {
                midi.append(dir_->filePath(name + u".mid"_s));
                testing::writeBytes(midi.back(), testing::midiNote(fixtures::kOrgan, 60 + i % 12, c.seconds));
            }
        }
        class Silent final : public MessageSink {
        public:
            void showMessage(const QString &text, const QString &) override { shown.append(text); }
            QStringList shown;
        } messages;
        class First final : public RandomSource {
        public:
            double draw() override { return 0.0; }
        } random;
        auto midiPlayer = createMIDIControl();
        auto wavPlayer = createWAVControl();
        Engine engine(*midiPlayer, *wavPlayer, messages, random);
        Options options = engine.options();
        options.RepeatPlay = options.RandomPlay = options.Reshuffle = false;
        engine.setOptions(options);
        engine.selectDevice(c.mode);
        engine.setSongLists(midi, wav);
        engine.CreateSongLists();
        QStringList heardTitles;
        const auto connection = QObject::connect(&engine, &Engine::nowPlayingChanged,
                                                 [&](Kind, const QString &path) {
                                                     if (!path.isEmpty())
                                                         heardTitles.append(path);
                                                 });
        engine.StartPlaying();
        // Far longer than the list: a list that stops moving stays stopped.
        const bool done = QTest::qWaitFor([&] { return heardTitles.size() >= c.songs; },
                                          int(c.songs * c.seconds * 1000) + 8000);
        QObject::disconnect(connection);
        EXPECT_TRUE(done) << "the list stopped after song " << heardTitles.size() << " of " << c.songs;
        engine.StopPlaying();
        QTest::qWait(100);
        EXPECT_TRUE(messages.shown.isEmpty()) << messages.shown.join(u'\n').toStdString();
    }
}

// The same in Both mode with Random, Repeat and Reshuffle on, and after seeded random bursts of
// transport commands, checked at the sink too. TOMBOLIX_BURST_SEEDS=N runs seeds 1 to N instead of the
// table (a long run that counts wrong states; each seed takes about 7 s).
TEST_F(ServerTest, CommandBurstsInBothModeLeaveOneOrderlyPlaybackPerPlayer)
{
    const auto write = [](const QString &name, double seconds, double frequency) {
        return tone(name, seconds, frequency, 0.1);
    };
    std::vector<unsigned> seeds = {1, 2, 3, 4, 5, 6};
    if (const int wide = qEnvironmentVariableIntValue("TOMBOLIX_BURST_SEEDS"); wide > 0) {
        seeds.clear();
        for (int seed = 1; seed <= wide; ++seed)
            seeds.push_back(unsigned(seed));
    }
    playListsAndCheck({DeviceMode::Both, true, false, {1, 2}, pulse_}, write, dir_->path());
    playListsAndCheck({DeviceMode::Both, true, true, seeds, pulse_}, write, dir_->path());
}

// What a player says when it had to end a song itself (MediaControl::kOverdueMs), counted while a case
// runs: a song whose end is never reported is a stall that only that rescue ended.
class RescueCounter {
public:
    RescueCounter()
    {
        QLoggingCategory::setFilterRules(u"tombolix.player.debug=true"_s);
        rescues_ = 0;
        previous_ = qInstallMessageHandler(&RescueCounter::handle);
    }
    ~RescueCounter() { qInstallMessageHandler(previous_); }
    int rescues() const { return rescues_; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (text.contains(u"did not move on"_s))
            ++rescues_;
        if (previous_)
            previous_(type, context, text);
    }
    inline static std::atomic<int> rescues_{0};
    inline static QtMessageHandler previous_ = nullptr;
};

// The set Either and Both mode once stood still on, through the engine with Random and Repeat on: sound
// files of three rates, four encodings and both channel counts, all shorter than the queue, MIDI notes
// of 0.2 s, a broken file and one whose header reads and whose audio does not. For 15 s each, the list
// moves on at every song's end by itself (no song needs the player's rescue), and never stands still
// for longer than the longest song and a broken file's delay.
TEST_F(ServerTest, ShortMixedAndBrokenSongsNeverStandStill)
{
    const testing::ShortMixedSet set = testing::writeShortMixedSet(dir_->path(), fixtures::kOrgan, true);
    ASSERT_EQ(set.sound.size(), 6);
    for (const DeviceMode mode : {DeviceMode::Either, DeviceMode::Both}) {
        SCOPED_TRACE(mode == DeviceMode::Both ? "Both" : "Either");
        testing::SilentMessages messages;
        RescueCounter rescues;
        auto midiPlayer = createMIDIControl();
        auto wavPlayer = createWAVControl();
        testing::SeededRandom random(5);
        Engine engine(*midiPlayer, *wavPlayer, messages, random);
        Options options = engine.options();
        options.RepeatPlay = true;
        options.RandomPlay = true;
        engine.setOptions(options);
        engine.selectDevice(mode);
        engine.setSongLists(set.midi, set.sound);
        engine.CreateSongLists();
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, longest = 0;
        int songs = 0;
        const auto connection = QObject::connect(&engine, &Engine::nowPlayingChanged, [&](Kind, const QString &path) {
            if (path.isEmpty())
                return;
            ++songs;
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        engine.StartPlaying();
        QTest::qWait(15000);
        longest = std::max(longest, clock.elapsed() - last);
        QObject::disconnect(connection);
        engine.StopPlaying();
        QTest::qWait(100);
        EXPECT_EQ(rescues.rescues(), 0) << "a song's end was never reported";
        // The longest song (0.6 s), two broken files' delays (0.5 s) and room for a busy machine.
        EXPECT_LT(longest, 2500) << "the list stood still";
        EXPECT_GE(songs, 15);
    }
}

// No server answers: the output falls back to an SDL driver and songs still play and end.
TEST_F(ServerTest, FallsBackToADeviceWhenNoServerAnswers)
{
    testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::ScopedEnv driver("SDL_AUDIODRIVER", "pulseaudio,dummy");
    const QString song = tone(u"short.wav"_s, 0.2, 440.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, song);
    auto output = AudioOutput::shared();
    EXPECT_FALSE(output->onServer());
    EXPECT_NE(output->deviceId(), 0u) << "SDL's dummy driver should have been opened";
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 1; }, 5000));
    EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
}

} // namespace
} // namespace tombolix
