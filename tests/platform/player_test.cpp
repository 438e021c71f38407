// The players' notification contract, broken files, muting and the output's fallbacks, on the real
// decoder and SDL's dummy and disk drivers.
#include "diskcapture.h"
#include "engine/engine.h"
#include "fakeplayer.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "output/audiooutput.h"
#include "player/mediacontrol.h"
#include "player/mediaplayers.h"
#include "playertest_support.h"
#include "soundfixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FinishedRecorder;

constexpr int kRate = 48000;
// Long enough to outlast every wait a test makes while the song should still be playing.
constexpr double kLongSeconds = 3.0;
constexpr double kShortSeconds = 0.15;
// How long a test waits, after the notifications it expects, for any that should not come.
constexpr int kQuietMs = 400;

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SoundFont::setSharedPath(fixtures::testSoundFontPath());
        ASSERT_TRUE(dir_.isValid());
        shortWav_ = tone(u"short.wav"_s, kShortSeconds, 440.0);
        longWav_ = tone(u"long.wav"_s, kLongSeconds, 660.0);
    }

    QString tone(const QString &name, double seconds, double frequency)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {{frequency, 0.5}},
                                           static_cast<long>(seconds * kRate)));
        return path;
    }

    static void play(FinishedRecorder &recorder, MediaPlayer &player, const QString &path)
    {
        player.setFileName(path);
        player.setSilent(false);
        recorder.command(PlayerCommand::Open);
        player.setFrom(0);
        recorder.command(PlayerCommand::Play);
    }

    static bool waitForCount(const FinishedRecorder &recorder, int count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return recorder.count() >= count; }, timeoutMs);
    }

    QTemporaryDir dir_;
    QString shortWav_;
    QString longWav_;
};

// One notification per "Play", whatever ends it, never inside the command that ended it, always on the
// UI thread, and nothing more once the song would have run out anyway.
TEST_F(PlayerTest, OneNotificationPerPlay)
{
    struct Case {
        const char *name;
        bool shortSong;
        std::vector<PlayerCommand> after; // commands given right after Play
        int plays;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"natural end", true, {}, 1, {MediaControl::kEnded}},
        {"Stop", false, {PlayerCommand::Stop}, 1, {MediaControl::kStopped}},
        {"Close", false, {PlayerCommand::Close}, 1, {MediaControl::kStopped}},
        {"Stop then Close", false, {PlayerCommand::Stop, PlayerCommand::Close}, 1, {MediaControl::kStopped}},
        {"new Open", false, {PlayerCommand::Open}, 1, {MediaControl::kStopped}},
        {"second Play", true, {PlayerCommand::Play}, 2, {MediaControl::kStopped, MediaControl::kEnded}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto player = createWAVControl();
        FinishedRecorder recorder(*player);
        play(recorder, *player, c.shortSong ? shortWav_ : longWav_);
        for (const PlayerCommand command : c.after)
            recorder.command(command);
        EXPECT_EQ(recorder.count(), 0) << "delivered before the event loop ran";

        EXPECT_TRUE(waitForCount(recorder, c.plays));
        QTest::qWait(c.shortSong ? kQuietMs : kQuietMs / 2);
        EXPECT_EQ(recorder.codes, c.codes);
        EXPECT_EQ(recorder.insideCommand, 0);
        EXPECT_EQ(recorder.offUiThread, 0);
    }
}

// Songs of every kind started and cut off in quick succession, on the WAV player (which switches between
// its synthesizer and the decoder) and the MIDI player: still exactly one notification per "Play".
TEST_F(PlayerTest, RapidSwitchingKeepsOneNotificationPerPlay)
{
    const QString midi = dir_.filePath(u"quick.mid"_s);
    testing::writeBytes(midi, testing::midiNote(0, 60, 0.05));
    const QString broken = dir_.filePath(u"broken.wav"_s);
    testing::writeBytes(broken, QByteArray(100, 'x'));
    const QString songs[] = {shortWav_, midi, longWav_, broken, tone(u"tiny.wav"_s, 0.01, 500.0)};
    for (auto create : {&createWAVControl, &createMIDIControl}) {
        auto player = create(nullptr);
        FinishedRecorder recorder(*player);
        int plays = 0;
        for (int i = 0; i < 60; ++i) {
            player->setCommand(PlayerCommand::Stop);
            player->setCommand(PlayerCommand::Close);
            play(recorder, *player, songs[i % 5]);
            ++plays;
            // Let some songs run to their end and some notifications arrive late.
            QTest::qWait(i % 7 == 0 ? 60 : i % 3);
        }
        recorder.command(PlayerCommand::Stop);
        EXPECT_TRUE(waitForCount(recorder, plays));
        QTest::qWait(kQuietMs);
        EXPECT_EQ(recorder.count(), plays);
        EXPECT_EQ(recorder.insideCommand, 0);
    }
}

// Commands that start nothing raise nothing, and "Stop" and "Close" are harmless when idle.
TEST_F(PlayerTest, CommandsWithoutPlayRaiseNothing)
{
    using C = PlayerCommand;
    const std::vector<std::vector<PlayerCommand>> sequences = {
        {C::Stop, C::Close},
        {C::Close, C::Close, C::Stop},
        {C::Open},
        {C::Open, C::Stop, C::Close, C::Open, C::Close},
        {C::Pause, C::Resume, C::Resume},
    };
    for (const std::vector<PlayerCommand> &sequence : sequences) {
        QStringList names;
        for (const PlayerCommand command : sequence)
            names.append(QString::fromLatin1(toString(command)));
        SCOPED_TRACE(names.join(u' ').toStdString());
        for (auto create : {&createWAVControl, &createMIDIControl}) {
            auto player = create(nullptr);
            FinishedRecorder recorder(*player);
            player->setFileName(shortWav_);
            for (const PlayerCommand command : sequence)
                recorder.command(command);
            QTest::qWait(kQuietMs / 4);
            EXPECT_EQ(recorder.count(), 0);
        }
    }
    // And after a playback has been answered, further stops answer nothing more.
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, shortWav_);
    ASSERT_TRUE(waitForCount(recorder, 1));
    recorder.command(PlayerCommand::Stop);
    recorder.command(PlayerCommand::Close);
    recorder.command(PlayerCommand::Stop);
    QTest::qWait(kQuietMs / 2);
    EXPECT_EQ(recorder.count(), 1);
}

// The end of a song the audio thread reports after the UI has already moved on (stopped it, started
// another) belongs to the old "Play" and must not end the new one.
TEST_F(PlayerTest, StaleEndIsDropped)
{
    const QString tiny = tone(u"tiny.wav"_s, 0.02, 880.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, tiny);
    // Keep the event loop away while the audio thread plays the tiny song to its end and reports it.
    QThread::msleep(300);
    recorder.command(PlayerCommand::Stop);
    recorder.command(PlayerCommand::Close);
    play(recorder, *player, longWav_);

    ASSERT_TRUE(waitForCount(recorder, 1));
    QTest::qWait(kQuietMs);
    EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kStopped}) << "the old end cut the new song short";

    recorder.command(PlayerCommand::Stop);
    ASSERT_TRUE(waitForCount(recorder, 2));
    EXPECT_EQ(recorder.codes.back(), MediaControl::kStopped);
    EXPECT_EQ(recorder.insideCommand, 0);
}

// A file a player cannot play is reported finished once, after the fixed delay and never before it,
// and a list of such files never opens the sound device.
TEST_F(PlayerTest, BrokenFilesFinishAfterTheDelay)
{
    const QString empty = dir_.filePath(u"empty.wav"_s);
    testing::writeBytes(empty, {});
    const QString garbage = dir_.filePath(u"garbage.mid"_s);
    testing::writeBytes(garbage, QByteArray(3000, '\x5a'));
    const QString fakeMidi = dir_.filePath(u"cut.mid"_s);
    testing::writeBytes(fakeMidi, QByteArray("MThd\x00\x00\x00\x06\x00", 9));
    const QString folder = dir_.filePath(u"folder.wav"_s);
    ASSERT_TRUE(QDir(dir_.path()).mkdir(u"folder.wav"_s));
    const QString noTicks = dir_.filePath(u"nothing.mid"_s);
    testing::writeBytes(noTicks, testing::midiNote(0, 60, 0.0));
    const QString noFrames = dir_.filePath(u"silent.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(noFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {{440.0, 0.5}}, 0));
    // Larger than any real song: refused before anything reads it.
    const QString huge = dir_.filePath(u"huge.mid"_s);
    testing::writeBytes(huge, testing::midiNote(0, 60, 0.5) + QByteArray(9 * 1024 * 1024, '\0'));
    // Nobody ever writes to it: opening it for reading would block.
    const QString fifo = dir_.filePath(u"pipe.mid"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A name with a NUL in it names no file, even where the bytes before the NUL name a good one.
    const QString goodMidi = dir_.filePath(u"note.mid"_s);
    testing::writeBytes(goodMidi, testing::midiNote(0, 60, 0.5));
    const QString nul = QString(QChar(0));

    const char *missing = "not a regular file, or missing";
    const char *notSound = "not a sound file this player decodes";
    // Found on the synthesizer's thread, which says why.
    const char *broken = "not a MIDI song the synthesizer can play: broken, or more at one instant than the "
                         "synthesizer can sound";
    const char *noLength = "not a MIDI song the synthesizer can play: it lasts no time";
    struct Case {
        const char *name;
        bool midiPlayer;
        QString path;
        const char *reason; // what the one debug line says after the file's name
    };
    const Case cases[] = {
        {"missing", false, dir_.filePath(u"missing.wav"_s), missing},
        {"empty", false, empty, notSound},
        {"folder", false, folder, missing},
        {"garbage", false, garbage, notSound},
        {"no frames", false, noFrames, notSound},
        {"truncated MIDI in the WAV player", false, fakeMidi, broken},
        {"missing MIDI", true, dir_.filePath(u"missing.mid"_s), missing},
        {"truncated MIDI", true, fakeMidi, broken},
        {"MIDI with no length", true, noTicks, noLength},
        {"MIDI file over the size limit", true, huge, "a MIDI file larger than the synthesizer takes"},
        {"MIDI with no length in the WAV player", false, noTicks, noLength},
        {"WAV in the MIDI player", true, shortWav_, "not a MIDI file"},
        {"folder in the MIDI player", true, folder, missing},
        {"FIFO", false, fifo, missing},
        {"FIFO in the MIDI player", true, fifo, missing},
        {"NUL after the name of a sound file", false, shortWav_ + nul + u".xyz"_s, missing},
        {"NUL after the name of a MIDI file", true, goodMidi + nul + u".xyz"_s, missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::MessageCapture debug;
        auto player = c.midiPlayer ? createMIDIControl() : createWAVControl();
        FinishedRecorder recorder(*player);
        QElapsedTimer clock;
        clock.start();
        play(recorder, *player, c.path);
        EXPECT_TRUE(waitForCount(recorder, 1));
        EXPECT_GE(clock.elapsed(), MediaControl::kFailureDelayMs) << "reported before the delay";
        QTest::qWait(kQuietMs / 4);
        EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kFailed});
        EXPECT_EQ(recorder.insideCommand, 0);
        EXPECT_FALSE(AudioOutput::shared()->isRunning()) << "a broken file opened the device";
        // Skipped without a word on screen, but one line for whoever wonders why, naming file and reason.
        const QStringList lines = debug.containing(QString(c.path).replace(QChar(0), u"\\0"_s));
        ASSERT_EQ(lines.size(), 1) << qPrintable(lines.join(u'\n'));
        EXPECT_TRUE(lines[0].endsWith(u": "_s + QString::fromLatin1(c.reason))) << qPrintable(lines[0]);
        // In a category of its own, to be silenced or picked out with the logging rules.
        EXPECT_EQ(debug.categoriesContaining(QString(c.path).replace(QChar(0), u"\\0"_s)),
                  QStringList{u"tombolix.player"_s});
    }

    // Stopped during the delay: answered by the stop, and the delayed answer is dropped.
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, empty);
    recorder.command(PlayerCommand::Stop);
    QTest::qWait(MediaControl::kFailureDelayMs + kQuietMs);
    EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kStopped});
}

// No driver at all: the null sink plays in real time, so songs take their length and still end.
TEST_F(PlayerTest, NullSinkPlaysInRealTime)
{
    testing::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    const QString song = tone(u"half.wav"_s, 0.5, 440.0);
    QElapsedTimer clock;
    clock.start();
    play(recorder, *player, song);
    EXPECT_TRUE(AudioOutput::shared()->onNullSink());
    ASSERT_TRUE(waitForCount(recorder, 1));
    EXPECT_GE(clock.elapsed(), 450) << "the null sink ran faster than real time";
    EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
}

// A device that goes away mid-song is reopened and the song plays on to its one notification; a device
// that appears while the null sink plays is taken up.
TEST_F(PlayerTest, OutputFollowsTheDevice)
{
    {
        auto player = createWAVControl();
        FinishedRecorder recorder(*player);
        const QString song = tone(u"one.wav"_s, 1.0, 440.0);
        play(recorder, *player, song);
        auto output = AudioOutput::shared();
        const quint32 first = output->deviceId();
        ASSERT_NE(first, 0u);
        ASSERT_EQ(output->devicesOpened(), 1);
        QTest::qWait(100);
        SDL_Event removed{};
        removed.adevice.type = SDL_AUDIODEVICEREMOVED;
        removed.adevice.which = first;
        ASSERT_EQ(SDL_PushEvent(&removed), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return output->devicesOpened() == 2; }, 3000));
        EXPECT_NE(output->deviceId(), 0u);
        ASSERT_TRUE(waitForCount(recorder, 1));
        QTest::qWait(kQuietMs / 2);
        EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
    }
    {
        testing::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
        // The window is told when the sound falls silent and when it is back, once each time.
        std::vector<bool> told;
        watchAudible([&told](bool audible) { told.push_back(audible); });
        auto player = createWAVControl();
        FinishedRecorder recorder(*player);
        play(recorder, *player, longWav_);
        auto output = AudioOutput::shared();
        ASSERT_TRUE(output->onNullSink());
        EXPECT_EQ(told, std::vector<bool>{false});
        qputenv("SDL_AUDIODRIVER", "dummy"); // a sound server comes up
        SDL_Event added{};
        added.adevice.type = SDL_AUDIODEVICEADDED;
        ASSERT_EQ(SDL_PushEvent(&added), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !output->onNullSink(); }, 3000));
        EXPECT_NE(output->deviceId(), 0u);
        EXPECT_EQ(told, (std::vector<bool>{false, true}));
        watchAudible({});
        EXPECT_EQ(recorder.count(), 0) << "taking up the device ended the song";
        recorder.command(PlayerCommand::Stop);
        EXPECT_TRUE(waitForCount(recorder, 1));
    }
}

// Once nothing has played for a while the output closes; the next "Play" opens it again.
TEST_F(PlayerTest, OutputClosesWhenIdleAndReopens)
{
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, shortWav_);
    auto output = AudioOutput::shared();
    EXPECT_TRUE(output->isRunning());
    ASSERT_TRUE(waitForCount(recorder, 1));
    EXPECT_TRUE(output->isRunning()) << "closed before released notes could ring out";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !output->isRunning(); }, AudioOutput::kIdleCloseMs + 2000));

    play(recorder, *player, shortWav_);
    EXPECT_TRUE(output->isRunning());
    ASSERT_TRUE(waitForCount(recorder, 2));
    EXPECT_EQ(recorder.codes, (std::vector<int>{MediaControl::kEnded, MediaControl::kEnded}));
}

// "Silent" mutes the sound while the song plays on and ends when it would have; unmuted, it sounds.
TEST_F(PlayerTest, SilentMutesWhilePlaybackGoesOn)
{
    const QString wav = tone(u"muted.wav"_s, 0.4, 1000.0);
    const QString midi = dir_.filePath(u"muted.mid"_s);
    testing::writeBytes(midi, testing::midiNote(73, 72, 0.4));
    struct Case {
        const char *name;
        bool midiPlayer;
        QString path;
        double pitch;
    };
    const Case cases[] = {
        {"WAV", false, wav, 1000.0},
        {"MIDI", true, midi, testing::keyFrequency(72)},
    };
    for (const Case &c : cases) {
        for (bool silent : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " silent" : " sounding"));
            const QString capturePath = dir_.filePath(u"capture-%1-%2.raw"_s.arg(c.midiPlayer).arg(silent));
            testing::DiskCapture capture(capturePath);
            int rate = 0;
            {
                auto player = c.midiPlayer ? createMIDIControl() : createWAVControl();
                FinishedRecorder recorder(*player);
                player->setFileName(c.path);
                recorder.command(PlayerCommand::Open);
                player->setSilent(silent);
                recorder.command(PlayerCommand::Play);
                ASSERT_TRUE(waitForCount(recorder, 1));
                EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
                rate = AudioOutput::shared()->sampleRate();
            }
            const std::vector<float> out = capture.frames();
            const long frames = static_cast<long>(out.size() / 2);
            ASSERT_GT(frames, static_cast<long>(0.4 * rate)) << "the song ended before its time";
            if (silent)
                EXPECT_EQ(testing::rms(out, 0, 0, frames), 0.0);
            else
                EXPECT_EQ(testing::toneSequence(out, 0, rate, {c.pitch * 0.9, c.pitch, c.pitch * 1.1}, 0.2),
                          std::vector<double>{c.pitch});
        }
    }
}

// MIDI plays through the synthesizer in the MIDI player, and in the WAV player when the content says
// MIDI whatever the name; the note comes out at its pitch.
TEST_F(PlayerTest, MidiFilesSoundTheirNote)
{
    constexpr int kFlute = 73;
    struct Case {
        const char *name;
        bool midiPlayer;
        const char *fileName;
        bool rmid;
        int key;
    };
    const Case cases[] = {
        {".mid in the MIDI player", true, "tune.mid", false, 69},
        {".MID in the WAV player", false, "TUNE.MID", false, 72},
        {"RMID in the MIDI player", true, "tune.rmi", true, 65},
        {"RMID named .wav in the WAV player", false, "tune.wav", true, 76},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir_.filePath(QString::fromLatin1(c.fileName));
        testing::writeBytes(path, testing::midiNote(kFlute, c.key, 0.5, c.rmid));
        const QString capturePath = dir_.filePath(u"capture.raw"_s);
        QFile::remove(capturePath);
        testing::DiskCapture capture(capturePath);
        int rate = 0;
        {
            auto player = c.midiPlayer ? createMIDIControl() : createWAVControl();
            FinishedRecorder recorder(*player);
            play(recorder, *player, path);
            ASSERT_TRUE(waitForCount(recorder, 1));
            EXPECT_EQ(recorder.codes, std::vector<int>{MediaControl::kEnded});
            rate = AudioOutput::shared()->sampleRate();
        }
        const std::vector<float> out = capture.frames();
        const long frames = static_cast<long>(out.size() / 2);
        ASSERT_GT(frames, rate / 2) << "the song ended before its time";
        EXPECT_GT(testing::rms(out, 0, 0, frames), 0.01);
        const double pitch = testing::keyFrequency(c.key);
        const std::vector<double> candidates{testing::keyFrequency(c.key - 1), pitch, testing::keyFrequency(c.key + 1)};
        EXPECT_EQ(testing::toneSequence(out, 0, rate, candidates, 0.2), std::vector<double>{pitch});
    }
}

// The song the engine says comes next is made ready while the current one plays and follows it on the
// very next frame, without waiting for the UI thread; the engine's commands for it, given from the
// finished notification, take it as it sounds. A cue changed or withdrawn in time never sounds, and one
// the engine does not take is stopped at once and never reported.
TEST_F(PlayerTest, ACuedSongFollowsOnTheNextFrame)
{
    constexpr double kSeconds = 0.3;
    const auto floatTone = [this](const QString &name, double frequency) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, {{frequency, 0.5}},
                                           static_cast<long>(kSeconds * kRate)));
        return path;
    };
    const QString a = floatTone(u"cue-a.wav"_s, 440.0);
    const QString b = floatTone(u"cue-b.wav"_s, 660.0);
    const QString c = floatTone(u"cue-c.wav"_s, 880.0);
    const std::vector<double> pitches = {440.0, 660.0, 880.0};
    const long songFrames = static_cast<long>(kSeconds * kRate);

    struct Case {
        const char *name;
        QString cue;      // given while the first song plays
        QString recue;    // given right after it, when not empty
        bool withdraw;    // the cue is withdrawn right after
        QString next;     // the song the engine moves on to at the first song's end; empty: Stop and Close
        std::vector<double> heard;
        bool joined;      // the two songs follow frame on frame
        std::vector<int> codes; // the finished notifications, in order
        bool began;       // the player said the cued song began
        Qt::ConnectionType handler = Qt::DirectConnection;
    };
    constexpr int kEnded = MediaControl::kEnded;
    constexpr int kStopped = MediaControl::kStopped;
    const Case cases[] = {
        {"cued", b, {}, false, b, {440.0, 660.0}, true, {kEnded}, true},
        {"cued, handler queued", b, {}, false, b, {440.0, 660.0}, true, {kEnded}, true, Qt::QueuedConnection},
        {"cue changed in time", b, c, false, c, {440.0, 880.0}, true, {kEnded}, true},
        {"cue withdrawn, list ends", b, {}, true, {}, {440.0}, false, {kEnded}, false},
        // The cued song began, and the engine went another way: it stops at once.
        {"cue not taken", b, {}, false, {}, {440.0}, false, {kStopped}, true},
        {"another song than cued", b, {}, false, c, {440.0, 880.0}, false, {kStopped, kEnded}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const QString capturePath = dir_.filePath(u"cue-%1.raw"_s.arg(&k - cases));
        testing::DiskCapture capture(capturePath);
        int rate = 0;
        {
            auto player = createWAVControl();
            FinishedRecorder recorder(*player);
            // The engine's move at the first song's end: the song it wants next was begun already, or it
            // is played (or the list stops), and nothing is expected after it.
            bool movedOn = false;
            const auto moveOn = [&](const QString &begun) {
                if (std::exchange(movedOn, true))
                    return;
                if (k.next.isEmpty() || k.next != begun) {
                    recorder.command(PlayerCommand::Stop);
                    recorder.command(PlayerCommand::Close);
                    if (!k.next.isEmpty())
                        play(recorder, *player, k.next);
                }
                player->setCue({});
            };
            QObject::connect(player.get(), &MediaPlayer::finished, player.get(), [&] { moveOn({}); }, k.handler);
            QObject::connect(
                player.get(), &MediaPlayer::cueBegan, player.get(),
                [&](quint64, const QString &path) { moveOn(path); }, k.handler);
            play(recorder, *player, a);
            player->setCue(k.cue);
            if (!k.recue.isEmpty())
                player->setCue(k.recue);
            if (k.withdraw)
                player->setCue({});
            ASSERT_TRUE(waitForCount(recorder, static_cast<int>(k.codes.size())));
            QTest::qWait(kQuietMs);
            EXPECT_EQ(recorder.codes, k.codes);
            EXPECT_EQ(recorder.began.size(), k.began ? 1u : 0u);
            rate = AudioOutput::shared()->sampleRate();
        }
        ASSERT_EQ(rate, kRate);
        const std::vector<float> out = capture.frames();
        EXPECT_EQ(testing::toneSequence(out, 0, rate, pitches, 0.5), k.heard);
        const testing::SoundSpan span = testing::soundSpan(out, 0, 0.0f);
        ASSERT_GE(span.first, 0);
        if (k.joined) {
            // A sine starts on a zero sample: nothing else of silence between the two songs, and not one
            // frame lost or added.
            EXPECT_LE(span.longestQuiet, 2);
            EXPECT_NEAR(static_cast<double>(span.frames()), 2.0 * songFrames, 2.0);
        } else if (k.next.isEmpty()) {
            // A cued song the engine did not take sounds at most until the UI thread hears of the end.
            EXPECT_LT(span.frames(), songFrames + kRate / 10);
        }
    }
}

// Songs shorter than one output period, played again and again, some cut off at once by the next Play:
// each Play still gets its one notification, and a song that ran out says so.
TEST_F(PlayerTest, MidiSongsShorterThanAPeriodEachEndUnderTheirOwnPlay)
{
    const QString tiny = dir_.filePath(u"tiny.mid"_s);
    testing::writeBytes(tiny, testing::midiNote(0, 60, 0.004));
    auto player = createMIDIControl();
    FinishedRecorder recorder(*player);
    int plays = 0;
    for (int round = 0; round < 30; ++round) {
        play(recorder, *player, tiny);
        ++plays;
        if (round % 3 == 2) {
            play(recorder, *player, tiny); // the first is cut off: answered as stopped
            ++plays;
        }
        ASSERT_TRUE(waitForCount(recorder, plays)) << "round " << round << ": a Play was never answered";
        EXPECT_EQ(recorder.codes.back(), MediaControl::kEnded) << "round " << round;
    }
    QTest::qWait(kQuietMs);
    EXPECT_EQ(recorder.count(), plays);
}

// The output's thread only copies what the synthesizer's thread has made: a large song beginning on one
// player (FluidSynth parses all of it in its first block) never holds up the mix that the other player
// is sounding in. The old design took 20-90 ms here, against a 10.7 ms period.
TEST_F(PlayerTest, TheOutputNeverWaitsWhileALargeMidiSongBegins)
{
    QByteArray track = fixtures::program(0, 0);
    for (int i = 0; i < 200000; ++i)
        track += fixtures::noteOn(1, 48 + i % 24) + fixtures::noteOff(1, 48 + i % 24);
    track += fixtures::endOfTrack(0);
    const QString large = dir_.filePath(u"large.mid"_s);
    testing::writeBytes(large, fixtures::smf(0, 480, {track}));
    ASSERT_GT(QFileInfo(large).size(), 1500000);

    const QString capturePath = dir_.filePath(u"capture.raw"_s);
    testing::DiskCapture capture(capturePath);
    auto wav = createWAVControl();
    auto midi = createMIDIControl();
    FinishedRecorder wavRecorder(*wav), midiRecorder(*midi);
    play(wavRecorder, *wav, longWav_);
    QTest::qWait(300);
    std::shared_ptr<AudioOutput> output = AudioOutput::shared();
    output->resetLongestMix();
    for (int i = 0; i < 3; ++i) {
        play(midiRecorder, *midi, large);
        QTest::qWait(400);
    }
    EXPECT_EQ(midiRecorder.count(), 2) << "the first two were cut off by the next; the last plays on";
    // The bound is what the output needs: every pass within one period. The real figure is tens of
    // microseconds (a few milliseconds under ThreadSanitizer on a busy machine); a lock shared with the
    // song's start showed up as 20-90 ms.
    const qint64 periodMicros = output->periodFrames() * 1000000LL / output->sampleRate();
    EXPECT_LT(output->longestMixMicros(), periodMicros);
    EXPECT_TRUE(wavRecorder.codes.empty()) << "the WAV song should still be playing";
}

// A list of broken files with Repeat on, and a Stop and a Start that arrive together before the stopped
// Play's notification: the list goes round once per failure delay, never as fast as it can, and once
// every song of it has failed, playback stops with the message.
TEST_F(PlayerTest, StopAndStartTogetherOnABrokenListDoNotRunAway)
{
    QStringList broken;
    for (int i = 0; i < 4; ++i) {
        broken << dir_.filePath(u"broken%1.wav"_s.arg(i));
        testing::writeBytes(broken.back(), QByteArray(100, 'x'));
    }
    auto midi = createMIDIControl();
    auto wav = createWAVControl();
    testing::RecordingMessages messages;
    testing::ScriptedRandom random;
    Engine engine(*midi, *wav, messages, random);
    Options options = engine.options();
    options.RepeatPlay = true;
    engine.setOptions(options);
    engine.selectDevice(DeviceMode::WAV);
    engine.setSongLists({}, broken);
    engine.CreateSongLists();
    int answers = 0;
    QObject::connect(wav.get(), &MediaPlayer::finished, [&answers] { ++answers; });

    engine.StartPlaying();
    engine.StopPlaying();
    engine.StartPlaying();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(700);
    const qint64 allowed = clock.elapsed() / MediaControl::kFailureDelayMs + 2;
    EXPECT_LE(answers, allowed);
    EXPECT_GE(answers, 2) << "the list stopped moving on";
    EXPECT_TRUE(engine.isPlaying()) << "stopped before every song was tried";
    // The stopped Play's answer, then the four songs' failures: then nothing more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine.isPlaying(); }, 3000));
    QTest::qWait(MediaControl::kFailureDelayMs * 2);
    EXPECT_EQ(answers, 5);
    EXPECT_EQ(messages.shown, (QList<testing::Message>{{u"None of the selected files can be played."_s, u"Error"_s}}));
}

} // namespace
} // namespace tombolix
