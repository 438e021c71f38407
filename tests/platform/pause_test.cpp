// Pause, resume and volume, end to end: the engine with the real players on a sound server of the
// test's own (a private PulseAudio with a null sink), heard at the sink's monitor.
//
// The sound files carry a counting signal: the left channel is a sine and the right one the cosine of
// the same slow phase, which advances one step a frame. Whatever gain a fade or the volume puts on a
// frame, atan2(left, right) still says which frame of the file it is, so the recording shows every
// frame lost, repeated or moved, faded or not.
#include "engine/engine.h"
#include "fakeplayer.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "mixing/mixer.h"
#include "output/audiooutput.h"
#include "player/mediaplayers.h"
#include "privatepulse.h"
#include "pulsesuite.h"
#include "soundfixtures.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::PrivatePulse;

constexpr int kRate = PrivatePulse::kRate;
constexpr int kPeriod = 4800;        // frames per turn of the counting signal's phase
constexpr double kAmplitude = 0.5;   // of each channel, so of the pair's length
// A command is heard at the sink within this long (the rewrite's lead, its block, the ramp).
constexpr long kHeardWithin = kRate * 30 / 1000;
// The same on `server`: PipeWire's graph cannot give back a block it has taken, and may take the next
// before the rewrite arrives, so with long blocks a change is heard up to two of them (and the ramp) on.
long heardWithin(const testing::SoundServer &server)
{
    return server.pipeWire() ? std::max(kHeardWithin, 2L * server.quantum + Mixer::kGainRampFrames) : kHeardWithin;
}

// What the recording shows of the counting signal.
struct Counted {
    long sounding = 0;      // frames that are not silence
    long quietRun = 0;      // the longest run of silence between two sounding frames
    long breaks = 0;        // sounding frames whose count does not follow from the last one read
    long firstBreak = -1;   // where the first one is, in sounding frames
    long skipped = 0;       // frames of the file the breaks skip (negative: played twice)
    double loudest = 0.0;   // the largest length of a frame's (left, right) pair
};

Counted count(const std::vector<float> &stereo)
{
    Counted c;
    const long frames = static_cast<long>(stereo.size() / 2);
    long lastRead = -1;    // the count of the last frame loud enough to read
    long lastReadAt = -1;  // where it was, in sounding frames
    long lastSounding = -1;
    for (long i = 0; i < frames; ++i) {
        const double l = stereo[2 * i];
        const double r = stereo[2 * i + 1];
        if (l == 0.0 && r == 0.0)
            continue; // the pair is never silent in the file: silence is the pause, or no song
        if (lastSounding >= 0 && c.sounding > 0)
            c.quietRun = std::max(c.quietRun, i - lastSounding - 1);
        lastSounding = i;
        const double length = std::hypot(l, r);
        c.loudest = std::max(c.loudest, length);
        const long at = c.sounding++;
        // Below a tenth of full level 16-bit rounding blurs the count by more than half a frame.
        if (length < kAmplitude / 10)
            continue;
        double turn = std::atan2(l, r) / (2.0 * M_PI);
        if (turn < 0)
            turn += 1.0;
        const long counted = std::lround(turn * kPeriod) % kPeriod;
        if (lastRead >= 0) {
            const long expected = (lastRead + (at - lastReadAt)) % kPeriod;
            if (counted != expected) {
                if (c.breaks++ == 0)
                    c.firstBreak = at;
                long skip = (counted - expected + kPeriod) % kPeriod;
                if (skip > kPeriod / 2)
                    skip -= kPeriod;
                c.skipped += skip;
            }
        }
        lastRead = counted;
        lastReadAt = at;
    }
    return c;
}

class PauseTest : public testing::PulseSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse_->isUp()) << "no private PulseAudio (package pulseaudio)";
        SoundFont::setSharedPath(fixtures::testSoundFontPath());
        AudioOutput::setVolume(1.0);
        makePlayers();
    }
    // New players and an engine over them, playing the lists once, in order.
    void makePlayers()
    {
        engine_.reset();
        midiPlayer_ = createMIDIControl();
        wavPlayer_ = createWAVControl();
        engine_ = std::make_unique<Engine>(*midiPlayer_, *wavPlayer_, messages_, random_);
        Options options = engine_->options();
        options.RandomPlay = false;
        options.RepeatPlay = false;
        engine_->setOptions(options);
    }
    void TearDown() override
    {
        engine_.reset();
        midiPlayer_.reset();
        wavPlayer_.reset();
        AudioOutput::setVolume(1.0);
    }

    void start(DeviceMode mode, const QStringList &midi, const QStringList &wav)
    {
        engine_->selectDevice(mode);
        engine_->setSongLists(midi, wav);
        engine_->CreateSongLists();
        engine_->StartPlaying();
        ASSERT_TRUE(engine_->isPlaying());
        // A MIDI song opens the output once its synthesizer has begun, a moment after the Play.
        ASSERT_TRUE(QTest::qWaitFor([] { return AudioOutput::shared()->onServerStream(); }, 2000))
            << "the output did not take the server";
    }

    // Plays `wav` alone, recorded at the sink's monitor, past its first second so that the server has a
    // whole second queued: the monitor's frame then, counted from its start as the clock is.
    long playIntoTheQueue(const QString &wav)
    {
        EXPECT_TRUE(pulse_->startMonitor());
        QElapsedTimer clock;
        clock.start();
        start(DeviceMode::WAV, {}, {wav});
        QTest::qWait(1200);
        return static_cast<long>(clock.nsecsElapsed() * kRate / 1000000000);
    }

    static QString countingFile(const QString &name, double seconds)
    {
        const QString path = dir_->filePath(name);
        EXPECT_TRUE(testing::writeCountingFile(path, kRate, kPeriod, kAmplitude, seconds));
        return path;
    }

    testing::RecordingMessages messages_;
    testing::ScriptedRandom random_;
    std::unique_ptr<MediaPlayer> midiPlayer_;
    std::unique_ptr<MediaPlayer> wavPlayer_;
    std::unique_ptr<Engine> engine_;
};


struct PauseCase {
    const char *name;
    DeviceMode mode;
    // Longer than the server's queue: it plays the fade-out and then runs dry; longer than
    // AudioOutput::kIdleCloseMs: the output closes meanwhile.
    int pauseMs;
};

void PrintTo(const PauseCase &c, std::ostream *os)
{
    *os << c.name;
}

class PauseContinuityTest : public PauseTest, public ::testing::WithParamInterface<PauseCase> {};

// Paused in the middle of a song and resumed, every frame of the song reaches the sink once, in order:
// the frames queued when the pause came play after the resume, from the one the listener heard last.
// In Both mode the MIDI player's song (a held rest) pauses with the sound file, and its end keeps its
// place: it is reported no sooner than its length plus the pause after its start.
TEST_P(PauseContinuityTest, ResumesFromTheFrameHeard)
{
    const PauseCase &c = GetParam();
    const double seconds = 3.0;
    const QString wav = countingFile(u"count.wav"_s, seconds);
    const QString rest = dir_->filePath(u"rest.mid"_s);
    // Four seconds of nothing but time, longer than the sound file: the player sounds (and holds the
    // output) with no note, and its list's end stops both.
    ASSERT_TRUE(fixtures::writeFile(rest, fixtures::smf(0, 480, {fixtures::endOfTrack(3840)})));
    ASSERT_TRUE(pulse_->startMonitor());
    QElapsedTimer clock;
    clock.start();
    qint64 midiEndedAt = -1;
    QObject::connect(midiPlayer_.get(), &MediaPlayer::finished, [&] {
        if (midiEndedAt < 0)
            midiEndedAt = clock.elapsed();
    });
    start(c.mode, c.mode == DeviceMode::Both ? QStringList{rest} : QStringList{}, {wav});
    QTest::qWait(1200); // past the first second, so the server has a whole second queued
    engine_->Pause();
    EXPECT_EQ(engine_->windowCaption(), u"Tombolix - Paused"_s);
    QTest::qWait(c.pauseMs);
    if (c.pauseMs > AudioOutput::kIdleCloseMs) {
        EXPECT_FALSE(AudioOutput::shared()->isRunning()) << "the paused output was not closed";
    }
    engine_->Resume();
    EXPECT_EQ(engine_->windowCaption(), u"Tombolix - Playing..."_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine_->isPlaying(); }, 10000)) << "the list never ended";
    QTest::qWait(300);
    const Counted heard = count(pulse_->takeMonitor());

    // The queue is written again in place, so every frame keeps its position: neither the pause nor
    // the resume, the close, the reopen or a server that ran dry loses, repeats or moves a frame.
    std::printf("[ figures  ] %s: %ld frames skipped at the pause (negative: repeated)\n", c.name, heard.skipped);
    EXPECT_EQ(heard.breaks, 0) << "the count breaks first at frame " << heard.firstBreak;
    EXPECT_EQ(heard.skipped, 0) << "the pause or resume slipped";
    EXPECT_EQ(heard.sounding, static_cast<long>(seconds * kRate)) << "frames lost or repeated at the sink";
    EXPECT_GT(heard.quietRun, (c.pauseMs - 200) * kRate / 1000) << "the pause was not silent";
    EXPECT_NEAR(heard.loudest, kAmplitude, 0.01);
    if (c.mode == DeviceMode::Both) {
        ASSERT_GE(midiEndedAt, 0);
        EXPECT_GE(midiEndedAt, 4000 + c.pauseMs - 50) << "the held song's end was reported early";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PauseContinuityTest,
                         ::testing::Values(PauseCase{"WAV", DeviceMode::WAV, 700},
                                           PauseCase{"WAVPlayedOut", DeviceMode::WAV, 2000},
                                           PauseCase{"WAVClosedWhilePaused", DeviceMode::WAV, 6000},
                                           PauseCase{"Both", DeviceMode::Both, 700}),
                         [](const ::testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.name); });

// A MIDI song has no counting signal, but two plays of it from a fresh synthesizer are the same frame
// for frame: played once through and once paused, the paused recording is the other with the pause put
// in. Each frame of the fade-out and the fade-in is the other play's frame at a known level (the mixer's
// level steps), which places each fade's first frame exactly, wherever the wave crosses zero; after the
// fade-out's last frame the resume must begin on the very next frame of the song.
TEST_F(PauseTest, MidiResumesFromTheFrameHeard)
{
    const QString song = dir_->filePath(u"held.mid"_s);
    ASSERT_TRUE(fixtures::writeFile(song, fixtures::a4Song(2880))); // the organ's A4, held 3 s
    const auto play = [&](int pauseMs) {
        // New players each time: a synthesizer that has played before has moved its chorus and reverb on.
        makePlayers();
        EXPECT_TRUE(pulse_->startMonitor());
        start(DeviceMode::MIDI, {song}, {});
        if (pauseMs > 0) {
            QTest::qWait(1200);
            engine_->Pause();
            QTest::qWait(pauseMs);
            engine_->Resume();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !engine_->isPlaying(); }, 10000)) << "the song never ended";
        QTest::qWait(1500); // the organ's release and the reverb's tail reach the sink
        return pulse_->takeMonitor();
    };
    const std::vector<float> through = play(0);
    const std::vector<float> paused = play(700);
    // Each recording from its first sounding frame to its last.
    const auto sounding = [](const std::vector<float> &stereo) {
        const auto quiet = [&](long i) { return stereo[2 * i] == 0.0f && stereo[2 * i + 1] == 0.0f; };
        long first = 0, last = long(stereo.size() / 2) - 1;
        while (first < last && quiet(first))
            ++first;
        while (last > first && quiet(last))
            --last;
        return std::vector<float>(stereo.begin() + 2 * first, stereo.begin() + 2 * (last + 1));
    };
    const std::vector<float> r = sounding(through), p = sounding(paused);
    const long rFrames = long(r.size() / 2), pFrames = long(p.size() / 2);
    ASSERT_GT(rFrames, 3 * kRate) << "the song was not heard";
    // Both end on the same release and tail, so the length the pause added is the difference.
    const long shift = pFrames - rFrames;
    EXPECT_NEAR(shift, 700L * kRate / 1000, kRate / 20) << "the pause's length at the sink";
    const double tolerance = 1.5 / 32768; // the sink's 16-bit rounding
    const auto same = [&](long pi, long ri) {
        return std::fabs(p[2 * pi] - r[2 * ri]) <= tolerance && std::fabs(p[2 * pi + 1] - r[2 * ri + 1]) <= tolerance;
    };
    long parted = 0; // the first frame where the paused play departs from the other
    while (parted < rFrames && same(parted, parted))
        ++parted;
    ASSERT_GT(parted, kRate) << "the two plays differ before the pause";
    long rejoined = pFrames; // from here to the end the two agree, `shift` apart
    while (rejoined - 1 - shift > parted && same(rejoined - 1, rejoined - 1 - shift))
        --rejoined;
    for (long i = rejoined; i < pFrames; i += 997)
        ASSERT_TRUE(same(i, i - shift));

    // Where a fade begins: each frame near it, at its level against the other play's frame, names the
    // fade's first frame; the median is exact. The fade-out's k-th frame is at (kFadeFrames - k) levels,
    // the fade-in's at k + 1, of kFadeFrames + 1.
    constexpr double kLevels = Mixer::kFadeFrames + 1;
    const auto fadeStart = [&](long from, long to, long rOffset, bool in) {
        std::vector<double> starts;
        for (long i = std::max(from, rOffset); i < std::min(to, pFrames); ++i) {
            const long ri = i - rOffset;
            const double l = r[2 * ri], rr = r[2 * ri + 1];
            const double power = l * l + rr * rr;
            if (ri >= rFrames || power < std::pow(200.0 / 32768, 2))
                continue; // too close to zero to read a level from
            const double level = (p[2 * i] * l + p[2 * i + 1] * rr) / power * kLevels;
            if (level < 5 || level > kLevels - 5)
                continue;
            starts.push_back(double(i) - (in ? level - 1 : Mixer::kFadeFrames - level));
        }
        if (starts.empty())
            return -1L;
        std::nth_element(starts.begin(), starts.begin() + long(starts.size() / 2), starts.end());
        return std::lround(starts[starts.size() / 2]);
    };
    const long fadeOut = fadeStart(parted - 16, parted + Mixer::kFadeFrames + 16, 0, false);
    const long fadeIn = fadeStart(rejoined - Mixer::kFadeFrames - 16, rejoined + 16, shift, true);
    ASSERT_GE(fadeOut, 0) << "no fade-out found";
    ASSERT_GE(fadeIn, 0) << "no fade-in found";
    // The song's frame the resume begins on, against the first one the fade-out did not take.
    const long lost = (fadeIn - shift) - (fadeOut + Mixer::kFadeFrames);
    std::printf("[ figures  ] MIDI: faded out at %.3f s, %ld frames lost at the pause (negative: repeated)\n",
                double(fadeOut) / kRate, lost);
    EXPECT_EQ(lost, 0) << "frames lost or repeated across the pause";
}

// The volume the window sets reaches the sink as a gain on every frame: the level falls from full to a
// quarter along one ramp that begins within heardWithin() of the command (the server has a second
// queued), no frame's step larger than the ramp's, and no frame lost or moved.
TEST_F(PauseTest, VolumeIsAGainAtTheSink)
{
    const double seconds = 2.5;
    const QString wav = countingFile(u"volume.wav"_s, seconds);
    long commandAt = 0;
    ASSERT_NO_FATAL_FAILURE(commandAt = playIntoTheQueue(wav));
    setOutputVolume(0.25);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine_->isPlaying(); }, 10000)) << "the list never ended";
    QTest::qWait(300);
    const std::vector<float> stereo = pulse_->takeMonitor();
    const Counted heard = count(stereo);
    EXPECT_EQ(heard.breaks, 0) << "the count breaks first at frame " << heard.firstBreak;
    EXPECT_EQ(heard.sounding, static_cast<long>(seconds * kRate));

    // The level of each sounding frame: full, then one ramp down, then a quarter.
    std::vector<double> level;
    long rampAt = -1; // the recording's first frame below full level
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
        if (stereo[i] != 0.0f || stereo[i + 1] != 0.0f) {
            level.push_back(std::hypot(stereo[i], stereo[i + 1]));
            if (rampAt < 0 && level.back() < kAmplitude - 0.01)
                rampAt = static_cast<long>(i / 2);
        }
    }
    ASSERT_GE(rampAt, 0) << "the level never changed";
    std::printf("[ figures  ] volume heard %.1f ms after the command\n", (rampAt - commandAt) * 1000.0 / kRate);
    EXPECT_LE(rampAt - commandAt, heardWithin(pulse_->server())) << "the new volume was heard late";
    EXPECT_GE(rampAt - commandAt, -kRate / 100) << "the new volume was heard before the command";
    ASSERT_GT(level.size(), 1000u);
    const double rounding = 2.0 / 32768; // the sink's 16-bit samples
    const double step = kAmplitude * 0.75 / Mixer::kGainRampFrames;
    double largest = 0.0;
    long changing = 0;
    for (std::size_t i = 1; i < level.size(); ++i) {
        const double d = std::fabs(level[i] - level[i - 1]);
        largest = std::max(largest, d);
        if (d > rounding)
            ++changing;
    }
    EXPECT_LE(largest, step + rounding) << "a step larger than the ramp allows";
    EXPECT_NEAR(changing, Mixer::kGainRampFrames, 16) << "the level did not change along one ramp";
    EXPECT_NEAR(level.front(), kAmplitude, 0.002);
    EXPECT_NEAR(level.back(), kAmplitude / 4, 0.002);
}

// A seek alone on the server is a fade from the old position into the new one, written in place from
// just ahead of the listener: it is heard within heardWithin() of the command, the count breaks there
// once and runs on unbroken to the song's end, and no sample steps further from its neighbour than the
// signal and a fade can (a cut from one position to another steps by up to the full level, a hundred
// times that).
TEST_F(PauseTest, ASeekFadesFromTheOldPositionIntoTheNew)
{
    const double seconds = 3.0;
    const QString wav = countingFile(u"seek.wav"_s, seconds);
    long commandAt = 0;
    ASSERT_NO_FATAL_FAILURE(commandAt = playIntoTheQueue(wav));
    // Half a turn of the count on from a whole second: wherever the listener is, the new position's
    // count is another, and both channels differ by up to the full level across a cut.
    engine_->Seek(Kind::WAV, 2050000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine_->isPlaying(); }, 10000)) << "the list never ended";
    QTest::qWait(300);
    const std::vector<float> stereo = pulse_->takeMonitor();
    const Counted heard = count(stereo);
    EXPECT_EQ(heard.breaks, 1) << "the count breaks first at frame " << heard.firstBreak;

    // Where the song sounds: from its first frame to its last one, the edges left out (it starts and
    // ends on a step from silence).
    const long frames = static_cast<long>(stereo.size() / 2);
    long first = 0, last = frames - 1;
    while (first < frames && stereo[2 * first] == 0.0f && stereo[2 * first + 1] == 0.0f)
        ++first;
    while (last > first && stereo[2 * last] == 0.0f && stereo[2 * last + 1] == 0.0f)
        --last;
    ASSERT_GT(last - first, kRate) << "the song hardly sounded";
    const double rounding = 2.0 / 32768; // the sink's 16-bit samples
    // The signal's own step, plus a fade's: at the turn from the one position to the other both are at
    // their quietest level, and may have opposite signs.
    const double allowed = kAmplitude * 2.0 * M_PI / kPeriod + 2.0 * kAmplitude / Mixer::kFadeFrames + rounding;
    double largest = 0.0;
    long largestAt = -1;
    for (long i = first + kRate / 10; i < last - kRate / 10; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const double d = std::fabs(stereo[2 * i + ch] - stereo[2 * (i - 1) + ch]);
            if (d > largest) {
                largest = d;
                largestAt = i;
            }
        }
    }
    EXPECT_LE(largest, allowed) << "a click at frame " << largestAt << " (" << (largestAt - commandAt) * 1000.0 / kRate
                                << " ms after the command)";
    // The fade falls where the recording's level dips: that is where the new position is heard.
    long dipAt = -1;
    for (long i = commandAt - kRate / 100; i < last && dipAt < 0; ++i) {
        if (std::hypot(stereo[2 * i], stereo[2 * i + 1]) < kAmplitude / 2)
            dipAt = i;
    }
    ASSERT_GE(dipAt, 0) << "no fade after the command";
    std::printf("[ figures  ] seek heard %.1f ms after the command\n", (dipAt - commandAt) * 1000.0 / kRate);
    EXPECT_LE(dipAt - commandAt, heardWithin(pulse_->server())) << "the seek was heard late";
    // The rest of the song from the new position: 2.05 s of 3 s were skipped, less what played before.
    EXPECT_NEAR(double(last - dipAt), (seconds - 2.05) * kRate, 2.0 * Mixer::kFadeFrames);
}

} // namespace
} // namespace tombolix
