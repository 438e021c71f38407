// The sampled-sound player on an output of its own over a fake back end that the test steps frame by
// frame (tests/support/fakebackend.h), as a device and as a server that queues, driven by the real
// engine: a cued song follows on the very next frame and the engine moves its list on to it without
// restarting it; a cue withdrawn or changed, a Play of another song, a Next and a Stop each keep the cued
// song from being heard where it was not taken; and random runs of the engine's moves, seeded, against a
// model of what the listener is to hear. Every song is written so that each of its frames says which
// song it is and which frame of it.
#include "engine/engine.h"
#include "output/audiooutput.h"
#include <QFileInfo>
#include "fakebackend.h"
#include "fakeplayer.h"
#include "labelledsongs.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "player/mediacontrol.h"
#include "playertest_support.h"
#include "realtime/stopfade.h"
#include "soundfixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FakeBackend;
using testing::FakeBackends;
using testing::FinishedRecorder;

// The idle close never comes while a case runs: the test keeps the back end it found.
constexpr AudioOutput::Timing kTiming{50, 600000};
constexpr int kRate = 48000;
constexpr long kSongFrames = 14400;  // 0.3 s
constexpr long kShortFrames = 2400;  // 50 ms: shorter than a server's queue below
constexpr qint64 kTailFrames = 9600; // listened to after the last end: nothing more may come

using testing::LabelledSongs;
using testing::Stretch;
constexpr int kMaxSong = testing::kMaxLabelledSong;
static_assert(kSongFrames < testing::kLabelSpan, "a song's frame numbers would run into the next song's");

class PlayerFakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString song(int id, long frames)
    {
        const QString path = dir_.filePath(u"song-%1-%2.wav"_s.arg(id).arg(frames));
        EXPECT_TRUE(labels_.write(path, id, frames, kRate));
        return path;
    }

    // Songs 1 to `n`, `frames` each.
    QStringList songs(int n, long frames)
    {
        QStringList list;
        for (int id = 1; id <= n; ++id)
            list.push_back(song(id, frames));
        return list;
    }

    // What the listener heard, as runs.
    std::vector<Stretch> heard(const FakeBackend &backend) const { return labels_.heard(backend); }

    // Frames of song `id` heard.
    static qint64 framesOf(const std::vector<Stretch> &runs, int id)
    {
        qint64 n = 0;
        for (const Stretch &run : runs)
            n += run.song == id ? run.frames : 0;
        return n;
    }

    // Lets the UI thread run what the output's wake-up and the player's queued calls ask.
    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    // The listener hears `frames` more, pulled `block` at a time with the UI thread run between blocks
    // (as the output's thread and the UI thread take turns). A device is pulled no further than its
    // sources have decoded (a decoder that has not run yet would be heard as silence: the machine's
    // load, not the player). Frames a server's listener would have heard with nothing queued are
    // counted in dry_: a gap there.
    void listen(FakeBackend &backend, qint64 frames)
    {
        const qint64 target = backend.heard() + frames;
        QElapsedTimer spent;
        spent.start();
        int waits = 0;
        while (backend.heard() < target) {
            ASSERT_LT(spent.elapsed(), 10000) << "the listener stopped at " << backend.heard();
            int n = static_cast<int>(std::min<qint64>(block_, target - backend.heard()));
            const int ready = backend.readyFrames();
            const bool wouldStarve = backend.queueFrames() == 0 ? ready == 0
                                                                 : backend.writtenFrames() - backend.heard() < n &&
                                                                       ready < n;
            // A decoder on a busy machine can be late by tens of milliseconds; a source that is ready
            // only once the UI thread has acted gets its turn in the wait too. Past 200 ms the listener
            // hears what there is.
            if (wouldStarve && waits < 200) {
                ++waits;
                QTest::qWait(1);
                settle();
                continue;
            }
            waits = 0;
            if (backend.queueFrames() == 0 && ready > 0)
                n = std::min(n, ready);
            const qint64 before = backend.heard();
            ASSERT_TRUE(backend.pull(n));
            dry_ += n - (backend.heard() - before);
            pulls_.push_back(backend.heard());
            settle();
        }
    }

    // Listens through songs 1 to `songs`, `songFrames` each, and a tail: each is heard whole, in order,
    // with not one frame between, and a server's listener never waits for the queue.
    void listenToSongsInOrder(FakeBackend &backend, int songs, long songFrames)
    {
        const qint64 total = songs * songFrames;
        listen(backend, total);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(dry_, 0) << "a server's listener waited for the queue";
        listen(backend, kTailFrames);
        if (::testing::Test::HasFatalFailure())
            return;
        std::vector<Stretch> expected;
        for (int i = 0; i < songs; ++i)
            expected.push_back({i + 1, i * songFrames, 0, songFrames});
        expected.push_back({0, total, 0, backend.heard() - total});
        EXPECT_EQ(heard(backend), expected);
    }

    QTemporaryDir dir_;
    LabelledSongs labels_;
    int block_ = 256;
    qint64 dry_ = 0;
    std::vector<qint64> pulls_; // where each of the listener's blocks ended
};

// Hands the engine a player's notifications one turn of the event loop after the player emits them, as
// an engine busy with other events takes them; every member goes to the player as the engine calls it.
// The engine connects to its players itself, directly: this is the one way to have its handlers run late.
class LateNotices final : public MediaPlayer {
public:
    explicit LateNotices(MediaPlayer &player) : player_(player)
    {
        connect(&player, &MediaPlayer::finished, this, &MediaPlayer::finished, Qt::QueuedConnection);
        connect(&player, &MediaPlayer::cueBegan, this, &MediaPlayer::cueBegan, Qt::QueuedConnection);
    }
    void setFileName(const QString &path) override { player_.setFileName(path); }
    void setFrom(qint64 position) override { player_.setFrom(position); }
    void setSilent(bool silent) override { player_.setSilent(silent); }
    void setCommand(PlayerCommand command) override { player_.setCommand(command); }
    void setCue(const QString &path) override { player_.setCue(path); }
    qint64 heardMicros() const override { return player_.heardMicros(); }

private:
    MediaPlayer &player_;
};

// The engine's two players on one output over a fake back end, and what the engine talks to: the
// players themselves or, `late`, each behind LateNotices.
struct Players {
    Players(int queue, bool late, DeviceBinding midiBinding = DeviceBinding::ByContent)
        : backends(queue), output(AudioOutput::create(backends.factory(), kTiming)),
          midi(midiBinding, nullptr, [o = output] { return o; }),
          wav(DeviceBinding::ByContent, nullptr, [o = output] { return o; })
    {
        if (late) {
            lateMidi.emplace(midi);
            lateWav.emplace(wav);
        }
    }
    MediaPlayer &engineMidi() { return lateMidi ? static_cast<MediaPlayer &>(*lateMidi) : midi; }
    MediaPlayer &engineWav() { return lateWav ? static_cast<MediaPlayer &>(*lateWav) : wav; }

    FakeBackends backends;
    std::shared_ptr<AudioOutput> output;
    MediaControl midi;
    MediaControl wav;
    std::optional<LateNotices> lateMidi;
    std::optional<LateNotices> lateWav;
};

// The real engine over two players, Random and Repeat off, in one device mode, and what can be seen of
// what it tells them without standing between: the songs it set playing, its stops of what played
// (StopPlaying, Next), the cues it gave (the engine's expected songs when a command returns, which is what each
// player was last cued with), and the cued songs a player began, whether the engine took them or not.
// Notifications that reach the engine while it is still in a command (a move of the test's, or its
// handling of another notification) are counted.
class DrivenEngine {
    QObject context_; // every connection of this class's: none outlives it
    // The players' notifications watched ahead of the engine: connected before the engine connects its
    // own handlers, so they run first.
    const int ahead_;

public:
    enum class Told { Play, Began, Stop, Cue };

    DrivenEngine(MediaPlayer &midi, MediaPlayer &wav, RandomSource &random, DeviceMode mode)
        : ahead_(watchAhead(midi, wav)), engine(midi, wav, messages, random)
    {
        // Connected after the engine: run once its handler has returned.
        for (const Kind kind : {Kind::MIDI, Kind::WAV}) {
            MediaPlayer &player = kind == Kind::MIDI ? midi : wav;
            QObject::connect(&player, &MediaPlayer::finished, &context_, [this](int) { leave(); });
            QObject::connect(&player, &MediaPlayer::cueBegan, &context_,
                             [this, kind](quint64, const QString &) {
                                 const int k = static_cast<int>(kind);
                                 if (!std::exchange(adopted_[k], false))
                                     ++untakenBegun;
                                 begun_[k].clear();
                                 leave();
                             });
        }
        QObject::connect(&engine, &Engine::nowPlayingChanged, &context_, [this](Kind kind, const QString &path) {
            if (path.isEmpty()) {
                // Outside a notification only a command stops what plays: StopPlaying or Next.
                if (delivering_ == 0)
                    tell(Told::Stop, kind, {});
                return;
            }
            started.append(path);
            const int k = static_cast<int>(kind);
            if (!begun_[k].isEmpty() && begun_[k] == path)
                adopted_[k] = true; // the song the player said it began: no command for it
            else
                tell(Told::Play, kind, path);
        });
        // Within a notification, the list ran out: the engine stops (what played has ended already).
        QObject::connect(&engine, &Engine::runningChanged, &context_, [this](bool playing) {
            if (!playing && delivering_ > 0) {
                tell(Told::Stop, Kind::MIDI, {});
                tell(Told::Stop, Kind::WAV, {});
            }
        });
        Options options = engine.options();
        options.RandomPlay = false;
        options.RepeatPlay = false;
        options.Reshuffle = false;
        act([&] {
            engine.setOptions(options);
            engine.selectDevice(mode);
        });
    }

    // A move of the test's: the engine's commands in `move`, and then the cues they leave.
    template <typename Move>
    void act(Move move)
    {
        ++depth_;
        move();
        --depth_;
        noteCues();
    }
    // New song lists, as the selection gives them.
    void lists(QStringList midi, QStringList wav)
    {
        act([&] {
            engine.setSongLists(std::move(midi), std::move(wav));
            engine.CreateSongLists();
        });
    }
    void start() { act([&] { engine.StartPlaying(); }); }
    void stop() { act([&] { engine.StopPlaying(); }); }

    testing::SilentMessages messages;
    Engine engine;
    // Every song the engine set playing, by a Play or taken as the player began it, in order.
    QStringList started;
    // Cued songs a player began that the engine did not take.
    int untakenBegun = 0;
    int nested = 0;
    // Told of each of the above as it is seen; `fromNotice`: within a notification's delivery.
    std::function<void(Told, Kind, const QString &path, bool fromNotice)> journal;
    // Called as a song's end (a kEnded finished or a cued song's beginning) reaches the engine, ahead of
    // the engine's handler: what changes here is what the engine finds when it moves on.
    std::function<void(Kind)> atEnd;

private:
    int watchAhead(MediaPlayer &midi, MediaPlayer &wav)
    {
        for (const Kind kind : {Kind::MIDI, Kind::WAV}) {
            MediaPlayer &player = kind == Kind::MIDI ? midi : wav;
            QObject::connect(&player, &MediaPlayer::finished, &context_, [this, kind](int code) {
                enter();
                if (code == MediaPlayer::kEnded && atEnd)
                    atEnd(kind);
            });
            QObject::connect(&player, &MediaPlayer::cueBegan, &context_,
                             [this, kind](quint64, const QString &path) {
                                 enter();
                                 begun_[static_cast<int>(kind)] = path;
                                 tell(Told::Began, kind, path);
                                 if (atEnd)
                                     atEnd(kind);
                             });
        }
        return 0;
    }
    void enter()
    {
        if (depth_ > 0)
            ++nested;
        ++depth_;
        ++delivering_;
    }
    void leave()
    {
        --depth_;
        --delivering_;
        noteCues();
    }
    void noteCues()
    {
        for (const Kind kind : {Kind::MIDI, Kind::WAV}) {
            QString cue = engine.expectedSong(kind);
            QString &last = cues_[static_cast<int>(kind)];
            if (cue == last)
                continue;
            last = cue;
            tell(Told::Cue, kind, cue);
        }
    }
    void tell(Told what, Kind kind, const QString &path)
    {
        if (journal)
            journal(what, kind, path, delivering_ > 0);
    }

    int depth_ = 0;
    int delivering_ = 0;
    QString begun_[2];
    bool adopted_[2] = {false, false};
    QString cues_[2];
};

// The draws that make Either mode's engine pick `kinds`, in order (pickEither: an odd 20 x draw, MIDI).
void scriptPicks(testing::ScriptedRandom &random, std::initializer_list<Kind> kinds)
{
    for (const Kind kind : kinds)
        random.script.push_back(kind == Kind::MIDI ? 0.05 : 0.0);
    random.fallback = 0.0;
}

// `list` played by the real engine in WAV mode over two players (Players), the WAV player's answers
// recorded from before the engine hears them.
struct WavListRun {
    WavListRun(int queue, bool late, const QStringList &list)
        : players(queue, late), recorder(players.wav),
          driven(players.engineMidi(), players.engineWav(), random, DeviceMode::WAV)
    {
        driven.lists({}, list);
        driven.start();
    }
    // The back end the player started its output on, if any.
    FakeBackend *backend() { return players.backends.latest(); }

    Players players;
    FinishedRecorder recorder;
    testing::ScriptedRandom random;
    DrivenEngine driven;
};

// A list played through by the engine in WAV mode: each song is cued while the one before it plays and
// follows it with not one frame between, and the player takes it as its playback and says so, so the
// engine moves its list on to it with no command for it: every song heard once, from its first frame
// to its last, in order, none repeated or cut; on a server the listener never waits for the queue. One
// notification per playback: the beginning of the next song, the last one's end; the engine stops then.
TEST_F(PlayerFakeTest, ACuedSongFollowsWithNoFrameBetween)
{
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        int block;
        bool late = false; // the engine hears the notifications a turn of the event loop late
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, 256},
        {"device, blocks across the ends", 0, kSongFrames, 1000},
        {"device, handler queued", 0, kSongFrames, 512, true},
        {"server", 4800, kSongFrames, 256},
        {"server, blocks across the ends", 4800, kSongFrames, 1000},
        {"server, handler queued", 4800, kSongFrames, 512, true},
        {"server, songs shorter than the queue", 9600, kShortFrames, 256},
        {"server, songs shorter than the queue, handler queued", 9600, kShortFrames, 480, true},
        {"device, short songs", 0, kShortFrames, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        dry_ = 0;
        const QStringList list = songs(4, c.songFrames);
        WavListRun run(c.queue, c.late, list);
        auto &[players, recorder, random, driven] = run;
        FakeBackend *backend = run.backend();
        ASSERT_NE(backend, nullptr) << "the player did not start the output it was given";
        listenToSongsInOrder(*backend, 4, c.songFrames);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(driven.started, list);
        // Each playback answered once: three by the beginning of the next, the last by its end.
        EXPECT_EQ(recorder.began.size(), 3u);
        EXPECT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kEnded});
        EXPECT_EQ(driven.untakenBegun, 0);
        EXPECT_EQ(driven.nested, 0);
        EXPECT_FALSE(driven.engine.isPlaying()) << "the engine plays on after the last song";
        EXPECT_EQ(players.backends.made(), 1) << "the output was closed or replaced";
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

// A cued sound file whose header reads and whose audio gives not one frame (a FLAC whose frames have lost
// their syncs) is passed over as a broken file is: the engine moves on from its failure to the song
// after it, and every playback is answered.
TEST_F(PlayerFakeTest, ACuedFileThatDecodesNothingIsPassedOver)
{
    const QString broken = dir_.filePath(u"nosync.flac"_s);
    ASSERT_TRUE(testing::writeUndecodableFlac(broken));
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        bool late;
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, false},
        {"server", 4800, kSongFrames, false},
        {"server, handler queued", 4800, kSongFrames, true},
        {"server, songs shorter than the queue", 9600, kShortFrames, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dry_ = 0;
        const QStringList list{song(1, c.songFrames), broken, song(3, c.songFrames)};
        WavListRun run(c.queue, c.late, list);
        auto &[players, recorder, random, driven] = run;
        FakeBackend *backend = run.backend();
        ASSERT_NE(backend, nullptr);
        QElapsedTimer waited;
        waited.start();
        while (recorder.count() < 3 && waited.elapsed() < MediaControl::kOverdueMs / 2) {
            listen(*backend, c.songFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            QTest::qWait(20);
        }
        ASSERT_EQ(recorder.count(), 3) << "the list stood still after the file that decodes nothing; codes "
                                       << ::testing::PrintToString(recorder.codes) << " heard "
                                       << ::testing::PrintToString(heard(*backend));
        EXPECT_EQ(recorder.codes.front(), MediaPlayer::kEnded);
        EXPECT_EQ(recorder.codes.back(), MediaPlayer::kEnded);
        EXPECT_EQ(driven.started, list);
        EXPECT_TRUE(driven.messages.shown.isEmpty());
        const std::vector<Stretch> runs = heard(*backend);
        EXPECT_EQ(framesOf(runs, 1), c.songFrames);
        EXPECT_EQ(framesOf(runs, 3), c.songFrames);
    }
}

// The real engine over both players on one output, Random and Repeat on, in Either and Both mode, over
// the set that once stood still: sound files of three rates, four encodings and both channel counts, all
// shorter than a server's queue, and one-note MIDI files of 0.2 s. Seeded; over a minute of sound each,
// the list keeps moving and no message is shown.
TEST_F(PlayerFakeTest, ShortMixedSongsInEitherAndBothModeNeverStandStill)
{
    SoundFont::setSharedPath(fixtures::testSoundFontPath());
    ASSERT_TRUE(SoundFont::sharedWithin(std::chrono::seconds(20)).value_or(nullptr)) << "the font did not load";
    const testing::ShortMixedSet set = testing::writeShortMixedSet(dir_.path(), 0, false);
    ASSERT_EQ(set.sound.size(), 4);
    const QStringList &wavs = set.sound;
    const QStringList &midis = set.midi;
    // The listener outruns real time: while a synthesizer thread gets to a song it hears silence, up to a
    // few seconds of it on a busy machine, and more where the thread is starved of a core for a moment
    // (seen on 2 cores running other suites beside it). A list that stands still for this many frames and
    // for kStillMs of the clock as well does so for good.
    constexpr qint64 kStillFrames = 10 * kRate;
    constexpr qint64 kStillMs = 5000;
    for (const DeviceMode mode : {DeviceMode::Either, DeviceMode::Both}) {
        for (const int queue : {0, kRate}) {
            for (unsigned seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(::testing::Message() << (mode == DeviceMode::Both ? "Both" : "Either") << ", "
                                                  << (queue ? "server" : "device") << ", seed " << seed);
                block_ = 480;
                dry_ = 0;
                FakeBackends backends(queue);
                auto output = AudioOutput::create(backends.factory(), kTiming);
                MediaControl midi(DeviceBinding::Sequencer, nullptr, [output] { return output; });
                MediaControl wav(DeviceBinding::ByContent, nullptr, [output] { return output; });
                testing::SilentMessages messages;
                testing::SeededRandom random(seed);
                Engine engine(midi, wav, messages, random);
                Options options = engine.options();
                options.RandomPlay = true;
                options.RepeatPlay = true;
                engine.setOptions(options);
                engine.selectDevice(mode);
                engine.setSongLists(midis, wavs);
                engine.CreateSongLists();
                int changes = 0;
                QString last;
                QObject::connect(&engine, &Engine::nowPlayingChanged, [&](Kind, const QString &path) {
                    if (!path.isEmpty()) {
                        ++changes;
                        last = QFileInfo(path).fileName();
                    }
                });
                engine.StartPlaying();
                // A MIDI song opens the output only once its synthesizer has begun it.
                ASSERT_TRUE(QTest::qWaitFor([&] { return backends.latest() != nullptr; }, 5000));
                FakeBackend &backend = *backends.latest();
                int seen = -1;
                qint64 stillSince = 0;
                QElapsedTimer stillFor;
                stillFor.start();
                // Heard for a minute, and on while the list may be waiting for a starved thread.
                while (backend.heard() < 60 * kRate || backend.heard() - stillSince >= kStillFrames) {
                    listen(backend, kRate / 10);
                    if (::testing::Test::HasFatalFailure())
                        return;
                    if (changes != seen) {
                        seen = changes;
                        stillSince = backend.heard();
                        stillFor.restart();
                    }
                    ASSERT_FALSE(backend.heard() - stillSince >= kStillFrames && stillFor.elapsed() >= kStillMs)
                        << "the list stood still after " << changes << " songs, on " << last.toStdString();
                }
                // (Whether the listener ever waited for a server's queue is not asked here: it outruns real
                // time, and a song's file looked at on a thread of its own may answer a few of its blocks
                // late on a busy machine, which a real server's second of queue hides.)
                EXPECT_GE(changes, 60) << "fewer songs than a minute of them holds";
                EXPECT_TRUE(messages.shown.isEmpty());
                engine.StopPlaying();
            }
        }
    }
}

// The last line of defence: a song heard to its end whose end the output never reports (here a server
// whose listener stops just short of it, as one whose timing says nothing more) is reported ended by the
// player itself, once, no sooner than kOverdueMs after its length, and not while it is paused.
TEST_F(PlayerFakeTest, ASongWhoseEndIsNeverReportedEndsItselfWhenOverdue)
{
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused near its end" : "playing");
        const QString path = song(1, kSongFrames);
        FakeBackends backends(4800);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        FinishedRecorder recorder(player);
        QElapsedTimer since;
        since.start();
        player.setFileName(path);
        recorder.command(PlayerCommand::Open);
        recorder.command(PlayerCommand::Play);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        listen(*backend, kSongFrames - 480);
        if (::testing::Test::HasFatalFailure())
            return;
        if (paused)
            recorder.command(PlayerCommand::Pause);
        const qint64 dueMs = kSongFrames * 1000 / kRate + MediaControl::kOverdueMs;
        if (paused) {
            QTest::qWait(static_cast<int>(dueMs + 1000));
            EXPECT_EQ(recorder.count(), 0) << "a paused song was ended";
            recorder.command(PlayerCommand::Stop);
            settle();
            EXPECT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kStopped});
            continue;
        }
        // A busy machine may run the timer late, never early.
        static_cast<void>(QTest::qWaitFor([&] { return recorder.count() > 0; }, static_cast<int>(dueMs + 5000)));
        ASSERT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kEnded})
            << "heard " << player.heardMicros() << " us after " << since.elapsed() << " ms";
        EXPECT_GE(since.elapsed(), dueMs);
        EXPECT_EQ(recorder.insideCommand, 0);
    }
}

// A list that alternates between two players on one output: the engine in Either mode, its draws
// scripted to pick the MIDI player (which plays sound files here), the WAV one, and so on. Each song is
// cued on the other player while the one before it plays, begins on the frame after its last, and is
// announced before that song's end, which the engine then drops; the engine moves on to it with no
// command for it. Every song heard once, whole, in order, with not one frame between; one notification
// per playback from each player. A cue withdrawn before the end (the list loses the song), or one a
// server had queued behind the end when the engine stopped, is never heard.
// The first move of a list in Either mode goes to the slot after its position, so the WAV list's slot
// 0 (song 5) is passed over: it is never heard either.
TEST_F(PlayerFakeTest, ASongOnTheOtherPlayerFollowsWithNoFrameBetween)
{
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        int block;
        bool late = false; // the engine hears the notifications a turn of the event loop late
        enum { None, Withdraw, Stop } act = None; // half-way through the first song
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, 256},
        {"device, blocks across the ends", 0, kSongFrames, 1000},
        {"device, handler queued", 0, kSongFrames, 512, true},
        {"server", 4800, kSongFrames, 256},
        {"server, handler queued", 4800, kSongFrames, 512, true},
        {"server, songs shorter than the queue", 9600, kShortFrames, 256},
        {"server, songs shorter than the queue, handler queued", 9600, kShortFrames, 480, true},
        {"device, cue withdrawn", 0, kSongFrames, 256, false, Case::Withdraw},
        {"server, cue withdrawn", 4800, kSongFrames, 256, false, Case::Withdraw},
        {"server, stopped with the next song queued", 9600, kShortFrames, 256, false, Case::Stop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        dry_ = 0;
        const QStringList list = songs(5, c.songFrames);
        Players players(c.queue, c.late);
        FinishedRecorder first(players.midi);
        FinishedRecorder second(players.wav);
        testing::ScriptedRandom random;
        scriptPicks(random, {Kind::MIDI, Kind::WAV, Kind::MIDI, Kind::WAV});
        DrivenEngine driven(players.engineMidi(), players.engineWav(), random, DeviceMode::Either);
        driven.lists({list[0], list[2]}, {list[4], list[1], list[3]});
        driven.start();
        FakeBackend *backend = players.backends.latest();
        ASSERT_NE(backend, nullptr);
        if (c.act == Case::Stop) {
            listen(*backend, c.songFrames / 2);
            if (::testing::Test::HasFatalFailure())
                return;
            // The queue is topped up as far as the decoders have gone: the listener waits meanwhile.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    backend->pull(0);
                    settle();
                    return backend->writtenFrames() > c.songFrames + 100;
                },
                5000))
                << "the next song was never queued";
            const qint64 stoppedAt = backend->heard();
            driven.stop();
            listen(*backend, kTailFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            const std::vector<Stretch> runs = heard(*backend);
            EXPECT_EQ(framesOf(runs, 2), 0) << "the next song was heard after the Stop";
            EXPECT_EQ(framesOf(runs, 1), stoppedAt) << "the first song went on after the Stop";
            EXPECT_EQ(first.codes, std::vector<int>{MediaPlayer::kStopped});
            EXPECT_TRUE(second.codes.empty());
            continue;
        }
        if (c.act == Case::Withdraw) {
            listen(*backend, c.songFrames / 2);
            if (::testing::Test::HasFatalFailure())
                return;
            driven.lists({list[0]}, {list[4]});
            listen(*backend, c.songFrames / 2 + kTailFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            const std::vector<Stretch> expected = {{1, 0, 0, c.songFrames},
                                                   {0, c.songFrames, 0, backend->heard() - c.songFrames}};
            EXPECT_EQ(heard(*backend), expected);
            EXPECT_EQ(first.codes, std::vector<int>{MediaPlayer::kEnded});
            EXPECT_TRUE(second.codes.empty());
            EXPECT_FALSE(driven.engine.isPlaying()) << "the engine plays on after the last song";
            continue;
        }
        listenToSongsInOrder(*backend, 4, c.songFrames);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(driven.started, list.mid(0, 4));
        EXPECT_EQ(driven.untakenBegun, 0);
        EXPECT_EQ(first.codes, std::vector<int>(2, MediaPlayer::kEnded));
        EXPECT_EQ(second.codes, std::vector<int>(2, MediaPlayer::kEnded));
        EXPECT_EQ(first.began.size() + second.began.size(), 3u);
        EXPECT_EQ(driven.nested, 0);
        EXPECT_FALSE(driven.engine.isPlaying()) << "the engine plays on after the last song";
        EXPECT_EQ(players.backends.made(), 1) << "the output was closed or replaced";
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

// The same join into a MIDI song on the other player (its own synthesizer), the engine in Either mode
// picking the WAV player and then the MIDI one: the song is synthesized ahead and held, and the voice
// lets it go on the frame after the sampled song's last. Its first note's sound comes within one of
// FluidSynth's 64-frame blocks of that frame, where a song begun only when the end is heard comes a
// listener's block and a synthesizer's turn later; then the MIDI song's own end is reported under its
// playback. (The MIDI list's slot 0 is passed over, as Either mode's first move of a list does.)
TEST_F(PlayerFakeTest, AMidiSongOnTheOtherPlayerFollowsWithinASynthesizerBlock)
{
    SoundFont::setSharedPath(fixtures::testSoundFontPath());
    ASSERT_TRUE(SoundFont::sharedWithin(std::chrono::seconds(20)).value_or(nullptr))
        << "the font did not load";
    struct Case {
        const char *name;
        int queue;
        int block;
    };
    const Case cases[] = {
        {"device", 0, 256},
        {"server", 4800, 256},
        {"server, blocks across the end", 9600, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        const QString first = song(1, kSongFrames);
        const QString note = dir_.filePath(u"note.mid"_s);
        const QString passedOver = dir_.filePath(u"passedover.mid"_s);
        // The church organ of bench/gapless_bench.cpp: its attack stays within a few 16-bit steps of zero
        // for its first 2 ms, which a search for silence at a sink takes for a gap; its first frame is
        // not zero.
        testing::writeBytes(note, testing::midiNote(19, 60, 0.2));
        testing::writeBytes(passedOver, testing::midiNote(0, 72, 0.2));
        Players players(c.queue, false, DeviceBinding::Sequencer);
        FinishedRecorder wav(players.wav);
        FinishedRecorder midi(players.midi);
        testing::ScriptedRandom random;
        scriptPicks(random, {Kind::WAV, Kind::MIDI});
        DrivenEngine driven(players.engineMidi(), players.engineWav(), random, DeviceMode::Either);
        driven.lists({passedOver, note}, {first});
        driven.start();
        FakeBackend *backend = players.backends.latest();
        ASSERT_NE(backend, nullptr);
        // The listener's time runs as fast as the test pulls; a real song gives the synthesizer's thread
        // far longer than this to prepare the note behind it.
        QTest::qWait(200);
        settle();
        listen(*backend, kSongFrames + kRate / 2);
        if (::testing::Test::HasFatalFailure())
            return;

        const std::vector<Stretch> runs = heard(*backend);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front(), (Stretch{1, 0, 0, kSongFrames})) << "the sampled song was not heard whole";
        qint64 firstSound = -1;
        for (qint64 t = kSongFrames; t < backend->heard() && firstSound < 0; ++t) {
            if (backend->written()[static_cast<std::size_t>(2 * t)] != 0.0f ||
                backend->written()[static_cast<std::size_t>(2 * t + 1)] != 0.0f)
                firstSound = t;
        }
        ASSERT_GE(firstSound, 0) << "the MIDI song was never heard";
        EXPECT_LT(firstSound - kSongFrames, 64) << "silence between the songs: " << firstSound - kSongFrames;
        EXPECT_EQ(wav.codes, std::vector<int>{MediaPlayer::kEnded});
        EXPECT_EQ(midi.began.size(), 1u) << "the MIDI song did not take over";
        EXPECT_TRUE(QTest::qWaitFor([&] { return midi.codes.size() == 1; }, 3000))
            << "the MIDI song's end never came";
        EXPECT_EQ(midi.codes, std::vector<int>{MediaPlayer::kEnded});
        EXPECT_EQ(driven.started, (QStringList{first, note}));
        EXPECT_EQ(players.backends.made(), 1);
    }
}

// What the engine did not take is never heard, the engine in WAV mode over a list of two: a cue withdrawn
// or changed before the end (the list loses the cued song, or a third one takes its place), another
// song played or a Stop while a cue waits. The song that plays is heard to where it was stopped (a
// device fades it out; a server drops what it queued); one played instead is heard from its first frame
// at the frame the Play came, and so is the cued song when Next plays it (what of it was made ready or
// queued behind the first song is not heard). The engine plays a song from outside its list only as a list of its own:
// "another song played" is its Stop, that list and its Start, in one turn. A cued song the engine does
// not take at the end (the list changed to a third song in the turn the cued one began, ahead of the
// engine's handler, as a selection's change delivered just before the notification), and one withdrawn
// after a server queued it behind the current song, sound only until the UI thread hears of the end.
// One notification per playback.
TEST_F(PlayerFakeTest, WhatTheEngineDidNotTakeIsNeverHeard)
{
    enum class Act {
        Withdraw,          // the list loses the cued song: the engine cues nothing
        Recue,             // the third song takes the cued one's place in the list: the engine cues it
        PlayOther,         // the engine's Stop, a list of the third song, its Start
        Stop,              // the engine's Stop
        OtherFromHandler,  // at the end the list has the third song after the first: the engine plays it
        Next,              // the engine's Next: the cued song played at once, from its first frame
    };
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        Act act;
        qint64 actAt; // frames heard of the first song when the test acts
        // On a server, the cued song was queued behind the first one when the test acted: a cue
        // withdrawn or changed then is known to have begun only at the first song's end, and sounds
        // until the UI thread hears of that end.
        bool queued = false;
    };
    const Case cases[] = {
        {"device, cue withdrawn", 0, kSongFrames, Act::Withdraw, 4800},
        {"server, cue withdrawn", 4800, kSongFrames, Act::Withdraw, 4800},
        {"server, cue withdrawn, the cue queued", 9600, kShortFrames, Act::Withdraw, 1000, true},
        {"device, cue changed", 0, kSongFrames, Act::Recue, 4800},
        {"server, cue changed", 4800, kSongFrames, Act::Recue, 4800},
        {"server, cue changed, the cue queued", 9600, kShortFrames, Act::Recue, 1000, true},
        {"device, another song played", 0, kSongFrames, Act::PlayOther, 4800},
        {"server, another song played", 4800, kSongFrames, Act::PlayOther, 4800},
        {"server, another song played, the cue queued", 9600, kShortFrames, Act::PlayOther, 1000, true},
        {"device, next", 0, kSongFrames, Act::Next, 4800},
        {"server, next", 4800, kSongFrames, Act::Next, 4800},
        {"server, next, the cue queued", 9600, kShortFrames, Act::Next, 1000, true},
        {"device, stopped", 0, kSongFrames, Act::Stop, 4800},
        {"server, stopped", 4800, kSongFrames, Act::Stop, 4800},
        {"server, stopped, the cue queued", 9600, kShortFrames, Act::Stop, 1000, true},
        {"device, another song from the notification", 0, kSongFrames, Act::OtherFromHandler, 0},
        {"server, another song from the notification", 4800, kSongFrames, Act::OtherFromHandler, 0},
    };
    constexpr int kFade = StopFade::kFrames;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = 256;
        const QString a = song(1, c.songFrames);
        const QString b = song(2, c.songFrames);
        const QString other = song(3, c.songFrames);
        Players players(c.queue, false);
        FinishedRecorder recorder(players.wav);
        testing::ScriptedRandom random;
        DrivenEngine driven(players.engineMidi(), players.engineWav(), random, DeviceMode::WAV);
        driven.lists({}, {a, b});
        if (c.act == Act::OtherFromHandler) {
            driven.atEnd = [&, once = true](Kind) mutable {
                if (std::exchange(once, false))
                    driven.lists({}, {a, other});
            };
        }
        driven.start();
        FakeBackend *backend = players.backends.latest();
        ASSERT_NE(backend, nullptr);
        listen(*backend, c.actAt);
        if (::testing::Test::HasFatalFailure())
            return;
        if (c.queued) {
            // The queue is topped up as far as the decoders have gone: the listener waits meanwhile.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    backend->pull(0);
                    settle();
                    return backend->writtenFrames() > c.songFrames;
                },
                5000))
                << "the cued song was never queued";
        }
        const qint64 actedAt = backend->heard();
        switch (c.act) {
        case Act::Withdraw:
            driven.lists({}, {a});
            break;
        case Act::Recue:
            driven.lists({}, {a, other});
            break;
        case Act::PlayOther:
            driven.act([&] {
                driven.engine.StopPlaying();
                driven.engine.setSongLists({}, {other});
                driven.engine.CreateSongLists();
                driven.engine.StartPlaying();
            });
            break;
        case Act::Stop:
            driven.stop();
            break;
        case Act::Next:
            driven.act([&] { driven.engine.Next(); });
            break;
        case Act::OtherFromHandler:
            break;
        }
        listen(*backend, 3 * c.songFrames + kTailFrames);
        if (::testing::Test::HasFatalFailure())
            return;

        const std::vector<Stretch> runs = heard(*backend);
        ::testing::Message shown;
        for (const Stretch &run : runs)
            shown << ::testing::PrintToString(run) << "; ";
        SCOPED_TRACE(shown);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front().song, 1);
        EXPECT_EQ(runs.front().at, 0);
        EXPECT_EQ(runs.front().first, 0);
        // Where the first song stops being heard, and where the third song's first frame is heard.
        qint64 aEnd = -1, otherStart = -1;
        for (const Stretch &run : runs) {
            if (run.song == 1)
                aEnd = run.at + run.frames;
            if (run.song == 3 && otherStart < 0) {
                otherStart = run.at - run.first;
                EXPECT_EQ(run.first + run.frames, c.songFrames) << "the third song is cut";
            }
        }
        EXPECT_EQ(framesOf(runs, 1), aEnd) << "the first song is not heard in one piece";
        const qint64 unreadable = framesOf(runs, -1);
        switch (c.act) {
        case Act::Withdraw:
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), c.queued ? block_ : 0) << "the withdrawn cue was heard";
            EXPECT_EQ(framesOf(runs, 3), 0);
            EXPECT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kEnded});
            break;
        case Act::Recue:
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), c.queued ? block_ : 0) << "the cue given up was heard";
            EXPECT_EQ(otherStart, c.songFrames + framesOf(runs, 2))
                << "the new cue does not follow on the next frame (or, queued too late, at its Play)";
            EXPECT_EQ(unreadable, 0);
            if (c.queued) {
                // The cue given up had begun: it stops at the end, and the engine plays the new one then.
                EXPECT_TRUE(recorder.began.empty());
                EXPECT_EQ(recorder.codes, (std::vector<int>{MediaPlayer::kEnded, MediaPlayer::kEnded}));
            } else {
                EXPECT_EQ(recorder.began.size(), 1u) << "the new cue did not take over";
                EXPECT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kEnded});
            }
            break;
        case Act::PlayOther:
            // A device fades the first song out under the new one; a server drops it at once.
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_EQ(otherStart, actedAt) << "the song played is not heard from its first frame at the Play";
            EXPECT_EQ(aEnd, actedAt);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            break;
        case Act::Next: {
            // What was cued or queued of the second song is not heard: it sounds once, whole, from its
            // Play, which comes with the notification of the first song's stop (Next starts no song
            // itself): within the listener's block after the Next. The first song stopped at the Next (a
            // device fades it out).
            const auto second = std::find_if(runs.begin(), runs.end(), [](const Stretch &run) { return run.song == 2; });
            ASSERT_NE(second, runs.end()) << "the second song was never heard";
            const qint64 secondStart = second->at - second->first;
            EXPECT_GE(secondStart, actedAt) << "the second song began before the Next";
            EXPECT_LE(secondStart, actedAt + block_) << "the second song's Play came late";
            EXPECT_LE(second->first, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(second->first + second->frames, c.songFrames) << "the second song is cut";
            EXPECT_EQ(framesOf(runs, 2), second->frames) << "the second song is heard in pieces";
            EXPECT_GE(aEnd, actedAt);
            EXPECT_LE(aEnd, actedAt + (c.queue > 0 ? 0 : kFade));
            EXPECT_EQ(framesOf(runs, 3), 0);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            EXPECT_EQ(driven.started, (QStringList{a, b}));
            break;
        }
        case Act::Stop:
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_GE(aEnd, actedAt);
            EXPECT_LE(aEnd, actedAt + (c.queue > 0 ? 0 : kFade));
            EXPECT_EQ(unreadable, 0);
            EXPECT_EQ(recorder.codes, std::vector<int>{MediaPlayer::kStopped});
            break;
        case Act::OtherFromHandler:
            // The cued song began on the frame after the first one's last, before the UI thread could
            // know: it sounds until the handler's Play, within the block that brought the end.
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), block_) << "the cued song sounded after the Play of another";
            EXPECT_GE(otherStart, c.songFrames);
            EXPECT_LE(otherStart, c.songFrames + block_);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            // The cued song said it began; the handler's Play of another stopped it.
            EXPECT_EQ(recorder.began.size(), 1u);
            EXPECT_EQ(recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            break;
        }
        EXPECT_EQ(recorder.count() + static_cast<int>(recorder.began.size()),
                  driven.started.size() + driven.untakenBegun)
            << "not one notification per playback";
        EXPECT_EQ(driven.nested, 0);
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}


// What the engine's commands say the listener is to hear, from the frame the listener was at and the
// frame the time line was written to when each came (see the test below).
class HeardModel {
public:
    // A song the engine played.
    struct Play {
        int id = 0;
        qint64 frames = 0;
        qint64 origin = 0;     // the time line's frame that is to hear its frame 0
        int before = -1;       // a cued song the Play took: the song it follows
        qint64 stoppedAt = -1; // a command stopped it before its end, with the listener at this frame
        int code = MediaPlayer::kEnded;
        qint64 end() const { return origin + frames; }
    };
    // A cued song the engine did not take.
    struct Untaken {
        int id = 0;
        int follows = -1; // the song it waited behind
        bool mayBegin = false; // it may have begun after that song: it sounds until that end is heard
        const char *how = "";
    };

    explicit HeardModel(bool server) : server_(server) {}

    // The engine told `told` of song `id` (0: none) of `frames` frames, or the player said it began the
    // cued song `id` (Began).
    void apply(DrivenEngine::Told told, int id, qint64 frames, bool handler, qint64 heard, qint64 written)
    {
        using Told = DrivenEngine::Told;
        const bool withPlay = std::exchange(withPlay_, told == Told::Play || told == Told::Began);
        if (told == Told::Cue) {
            if (cue_.id > 0 && cue_.id != id) {
                // Begun only if it was made ready in time and the time line went past the end it waits at.
                const bool begun = cue_.mayBegin && written > plays_[cue_.follows].end();
                untake(id > 0 ? "replaced" : "withdrawn", begun);
            }
            if (id > 0) {
                // Made ready behind the current song in time if the time line had not passed its end yet,
                // which it does not before the engine's cue that goes with the song's Play.
                const bool inTime = cur_ >= 0 && sounding(plays_[cur_], heard) &&
                                    (withPlay || written <= plays_[cur_].end());
                cue_ = {id, cur_, inTime};
            } else {
                cue_ = {};
            }
            return;
        }
        Play play{id, frames};
        if (told == Told::Began) {
            // The player took it as its playback on the frame after the last one of the song it followed.
            play.origin = cur_ >= 0 ? plays_[cur_].end() : heard;
            play.before = cur_;
            cue_ = {};
            plays_.push_back(play);
            cur_ = static_cast<int>(plays_.size()) - 1;
            return;
        }
        commands_.push_back(heard);
        if (told == Told::Stop) {
            // The cue stays what the engine gave (its Stop withdraws it, its Next plays it); with the song
            // it waited behind stopped, it can no longer begin behind it.
            stopCurrent(heard);
            cue_.mayBegin = false;
            cur_ = -1;
            return;
        }
        if (handler && cue_.id == id && cue_.mayBegin && cur_ >= 0 && cue_.follows == cur_ &&
            !sounding(plays_[cur_], heard)) {
            // A Play, at the end, of the cue that was ready in time: the player was to begin it on the frame
            // and say so; a song played only now comes off its time.
            play.origin = plays_[cur_].end();
            play.before = cur_;
        } else {
            play.origin = heard;
            stopCurrent(heard);
            if (cue_.id > 0 && cue_.id != id)
                untake(handler ? "passed over at the end" : "passed over by a Play", handler && cue_.mayBegin);
        }
        cue_ = {};
        plays_.push_back(play);
        cur_ = static_cast<int>(plays_.size()) - 1;
    }

    // The engine's commands after this come in a turn of the event loop of their own.
    void turn() { withPlay_ = false; }
    // Notifications the player owes, once the events are delivered: one for a song that still plays.
    int owed(qint64 heard) const { return cur_ >= 0 && sounding(plays_[cur_], heard) ? 1 : 0; }
    // Where the song that plays ends; -1: none plays.
    qint64 currentEnd(qint64 heard) const { return owed(heard) ? plays_[cur_].end() : -1; }
    const std::vector<Play> &plays() const { return plays_; }
    const std::vector<Untaken> &untaken() const { return untaken_; }
    // Where the listener was at each Play that took no cue and at each Stop.
    const std::vector<qint64> &commands() const { return commands_; }

private:
    struct Cue {
        int id = 0;
        int follows = -1;
        bool mayBegin = false;
    };
    // Not stopped, and its end not heard yet: a device reports the end on mixing past it, a server when
    // the frame after the song is heard.
    bool sounding(const Play &play, qint64 heard) const
    {
        return play.stoppedAt < 0 && (server_ ? play.end() > heard : play.end() >= heard);
    }
    void stopCurrent(qint64 heard)
    {
        if (cur_ < 0 || !sounding(plays_[cur_], heard))
            return;
        plays_[cur_].stoppedAt = heard;
        plays_[cur_].code = MediaPlayer::kStopped;
    }
    void untake(const char *how, bool mayBegin) { untaken_.push_back({cue_.id, cue_.follows, mayBegin, how}); }

    const bool server_;
    std::vector<Play> plays_;
    std::vector<Untaken> untaken_;
    std::vector<qint64> commands_;
    int cur_ = -1;
    Cue cue_;
    bool withPlay_ = false; // the command before was a Play: the cue after it comes in the same turn
};

// The time line heard (`runs`, the listener's blocks ending at `pulls`) against what `model` says of each
// song.
void expectHeardAsModelled(const HeardModel &model, const std::vector<Stretch> &runs,
                           const std::vector<qint64> &pulls, bool server)
{
    using Play = HeardModel::Play;
    // A song stopped on a device ramps down over this much, summed under the next one if one begins.
    const qint64 fade = server ? 0 : StopFade::kFrames;
    std::map<int, std::vector<std::size_t>> of; // each song's runs
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].song > 0)
            of[runs[i].song].push_back(i);
    }
    std::vector<std::pair<qint64, qint64>> mixed; // where frames that name no song may be heard
    if (!server) {
        for (const qint64 at : model.commands())
            mixed.emplace_back(at, at + fade);
    }
    std::set<int> told;
    for (const Play &play : model.plays()) {
        told.insert(play.id);
        SCOPED_TRACE(::testing::Message() << "song " << play.id << " (" << play.frames
                                          << " frames) played to be heard at " << play.origin);
        const std::vector<std::size_t> &mine = of[play.id];
        for (const std::size_t i : mine)
            EXPECT_EQ(runs[i].at - runs[i].first, play.origin)
                << "heard off its time (a frame repeated, skipped or late): " << ::testing::PrintToString(runs[i]);
        // A song stopped on a device ramps down, and the ramp may leave frames that name no song: past its
        // stop it may be heard in pieces, nowhere else.
        for (std::size_t k = 1; k < mine.size(); ++k) {
            EXPECT_TRUE(play.stoppedAt >= 0 && runs[mine[k]].at > play.stoppedAt)
                << "heard in pieces: " << ::testing::PrintToString(runs[mine[k]]);
        }
        const bool mustSound = play.stoppedAt < 0 || play.stoppedAt - play.origin > fade + 1;
        if (mine.empty()) {
            EXPECT_FALSE(mustSound) << "never heard";
            continue;
        }
        const std::size_t first = mine.front();
        const Stretch &run = runs[first];
        if (play.before >= 0) {
            // The cued song the Play took: on the frame after the last one of the song before, that one
            // heard to its end.
            const Play &before = model.plays()[static_cast<std::size_t>(play.before)];
            EXPECT_EQ(run.at, play.origin) << "the cued song taken begins off the end of song " << before.id;
            EXPECT_EQ(run.first, 0);
            const bool follows = first > 0 && runs[first - 1].song == before.id &&
                                 runs[first - 1].at + runs[first - 1].frames == run.at &&
                                 runs[first - 1].first + runs[first - 1].frames == before.frames;
            EXPECT_TRUE(follows) << "not on the frame after the last one of song " << before.id;
        } else {
            // From its frame 0 at the Play: on a device the song before may ramp down under its first frames.
            EXPECT_LE(run.at - play.origin, fade) << "its first frames are missing";
            for (std::size_t i = 0; i < first; ++i) {
                if (runs[i].at + runs[i].frames > play.origin) {
                    EXPECT_EQ(runs[i].song, -1)
                        << "before its first frame heard: " << ::testing::PrintToString(runs[i]);
                }
            }
        }
        const qint64 end = runs[mine.back()].at + runs[mine.back()].frames;
        if (play.stoppedAt < 0) {
            EXPECT_EQ(end, play.end()) << "not heard to its last frame";
        } else {
            EXPECT_LE(end, play.stoppedAt + fade) << "heard past its stop at " << play.stoppedAt;
            if (run.at < play.stoppedAt) {
                EXPECT_GE(run.at + run.frames, play.stoppedAt) << "cut before its stop at " << play.stoppedAt;
            }
        }
    }
    for (const HeardModel::Untaken &cue : model.untaken()) {
        told.insert(cue.id);
        SCOPED_TRACE(::testing::Message() << "song " << cue.id << ", cued and " << cue.how);
        const std::vector<std::size_t> &mine = of[cue.id];
        if (!cue.mayBegin) {
            EXPECT_TRUE(mine.empty()) << "heard, though the engine did not take it before it could begin";
            continue;
        }
        // It began after the song it waited behind and sounds until the UI thread hears of that end:
        // within the listener's block that brought it.
        const qint64 from = model.plays()[static_cast<std::size_t>(cue.follows)].end();
        const auto after = std::upper_bound(pulls.begin(), pulls.end(), from);
        const qint64 to = after == pulls.end() ? std::numeric_limits<qint64>::max() : *after;
        mixed.emplace_back(from, to);
        for (const std::size_t i : mine) {
            EXPECT_EQ(runs[i].at - runs[i].first, from) << "not after the song it waited behind";
            EXPECT_LE(runs[i].at + runs[i].frames, to)
                << "heard past the block that brought the end before it, at " << to;
        }
    }
    for (const auto &[id, mine] : of) {
        if (!mine.empty() && !told.count(id))
            ADD_FAILURE() << "song " << id << " heard, never played nor cued";
    }
    // Ramps that overlap (a Play soon after another) make one stretch.
    std::sort(mixed.begin(), mixed.end());
    std::vector<std::pair<qint64, qint64>> spans;
    for (const auto &span : mixed) {
        if (!spans.empty() && span.first <= spans.back().second)
            spans.back().second = std::max(spans.back().second, span.second);
        else
            spans.push_back(span);
    }
    for (const Stretch &run : runs) {
        if (run.song >= 0)
            continue;
        const bool within = std::any_of(spans.begin(), spans.end(), [&](const auto &span) {
            return span.first <= run.at && run.at + run.frames <= span.second;
        });
        EXPECT_TRUE(within) << "frames that name no song, where no song ramps down: "
                            << ::testing::PrintToString(run);
    }
}

// Random runs of the real engine in WAV mode, each row's seed drawing the same runs every time: a list
// started, a song from outside it (a list of its own: the engine plays nothing else), a Stop, a Next
// (the cued song played from the stop's notification), the list changed under the cued song (the cue
// withdrawn, replaced or kept), another song asked for at the end (the list changed to it in the turn
// the current song's end reaches the engine, ahead of its handler); a Start while playing is the
// engine's Stop, the new list and its Start, in one turn. Songs run to their ends, and a third of them
// are shorter than a server's queue. Between the moves the listener pulls random amounts in random
// blocks, often to just before or after a song's end. From what the engine told the player (the songs
// it set playing, its stops, its cues, and the cued songs the player said it began) and where the
// listener and the queue were when each came, HeardModel says what is to be heard; the time line must
// agree:
// - every playback is answered once: after a step's events are delivered, exactly the song that still
//   plays is owed, and each answer's code says whether its song ran out or was stopped;
// - each song played is heard once and in order, from its frame 0 at the frame of its Play (on a device
//   the song before may ramp down under its first frames), to its last frame or to its stop (a device's
//   ramp past it at most); no song never played or cued is heard;
// - a cued song that was ready in time begins on the frame after the last one of the song before; a
//   server's listener never waits for the queue;
// - a cue the engine did not take is never heard, unless it had begun behind its song when the list
//   changed (queued on a server) or the list went another way at the end: then it sounds from that end
//   until the UI thread hears of it, within the listener's block that brought it;
// - the engine stops once the last list has run out.
// A failure names the row, the run and every move and everything told so far, with where the listener
// was.
TEST_F(PlayerFakeTest, RandomCommandSequencesKeepThePlayerHonest)
{
    struct Case {
        unsigned seed;
        int queue;
        bool late; // the engine hears the notifications a turn of the event loop late
    };
    const Case cases[] = {
        {1, 0, false},    {2, 0, true},    {3, 0, false},    {1, 4800, false},
        {2, 4800, true}, {3, 4800, false}, {4, 4800, true},
    };
    constexpr int kRuns = 3;
    constexpr int kMoves = 40;
    const auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    using Told = DrivenEngine::Told;
    for (const Case &c : cases) {
        std::mt19937 random(c.seed);
        // The same numbers on any standard library: mt19937's are fixed, a distribution's are not.
        const auto draw = [&random](int low, int high) {
            return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
        };
        const bool server = c.queue > 0;
        for (int n = 0; n < kRuns; ++n) {
            const std::string row = "seed " + std::to_string(c.seed) + (server ? ", server" : ", device") +
                                    (c.late ? ", handler queued" : "") + ", run " + std::to_string(n);
            SCOPED_TRACE(row);
            const int failedBefore = failures();
            labels_.clear();
            pulls_.clear();
            dry_ = 0;
            std::ostringstream log;
            std::map<QString, int> ids;
            const auto named = [&](const QStringList &list) {
                std::string names;
                for (const QString &path : list) {
                    const int id = ids.at(path);
                    names += " " + std::to_string(id) + "(" + std::to_string(labels_.frames(id)) + ")";
                }
                return names;
            };
            Players players(c.queue, c.late);
            const auto where = [&] {
                const FakeBackend *backend = players.backends.latest();
                return std::make_pair(backend ? backend->heard() : 0, backend ? backend->writtenFrames() : 0);
            };
            HeardModel model(server);
            // Each playback's answer in order: its finished code, or an end when the cue after it began.
            std::vector<int> answers;
            QObject::connect(&players.wav, &MediaPlayer::finished, &players.wav,
                             [&answers](int code) { answers.push_back(code); });
            QObject::connect(&players.wav, &MediaPlayer::cueBegan, &players.wav,
                             [&answers](quint64, const QString &) { answers.push_back(MediaPlayer::kEnded); });
            testing::ScriptedRandom draws;
            DrivenEngine driven(players.engineMidi(), players.engineWav(), draws, DeviceMode::WAV);
            const Engine &engine = driven.engine;
            // A song once cued, played or asked for at an end is never another; one only listed may be.
            std::set<int> spent;
            const auto unused = [&](const QStringList &building) {
                std::set<int> free;
                for (int id = 1; id <= kMaxSong; ++id) {
                    if (!spent.count(id))
                        free.insert(id);
                }
                for (const QStringList *list : {&engine.songList(Kind::WAV), &building}) {
                    for (const QString &path : *list)
                        free.erase(ids.at(path));
                }
                return free;
            };
            const auto fresh = [&](const QStringList &building = {}) {
                const int id = *unused(building).begin();
                const long frames = draw(0, 2) == 0 ? draw(1500, 3000) : draw(6000, int(kSongFrames));
                const QString path = song(id, frames);
                ids[path] = id;
                return path;
            };
            driven.journal = [&](Told told, Kind kind, const QString &path, bool fromNotice) {
                if (kind != Kind::WAV)
                    return; // the MIDI player is never given a song in WAV mode
                const auto [heard, written] = where();
                const int id = path.isEmpty() ? 0 : ids.at(path);
                spent.insert(id);
                model.apply(told, id, id > 0 ? labels_.frames(id) : 0, fromNotice, heard, written);
                static const char *const kinds[] = {"Play", "began", "Stop", "cue"};
                log << "  [" << heard << " heard, " << written << " written] " << kinds[static_cast<int>(told)];
                if (told != Told::Stop)
                    log << " " << (id > 0 ? std::to_string(id) : std::string("none"));
                log << (fromNotice ? " (from the notification)" : "") << "\n";
            };
            // Another song asked for at the end: the list, up to the song that ends, then that song.
            QString atEnd;
            driven.atEnd = [&](Kind) {
                if (atEnd.isEmpty() || !engine.isPlaying())
                    return;
                QStringList list = engine.songList(Kind::WAV).mid(0, engine.position(Kind::WAV) + 1);
                list.append(std::exchange(atEnd, QString()));
                log << "the list at the end becomes" << named(list) << "\n";
                driven.lists({}, list);
            };
            const auto dump = [&] {
                std::ostringstream shown;
                if (const FakeBackend *backend = players.backends.latest()) {
                    for (const Stretch &run : heard(*backend))
                        shown << "  " << ::testing::PrintToString(run) << "\n";
                }
                ADD_FAILURE() << row << ": the moves and what the engine told so far:\n"
                              << log.str() << "heard:\n"
                              << shown.str();
            };
            // After a step's events: exactly the song that plays is owed, every answer as its song ended.
            const auto answered = [&](const char *when) {
                const qint64 heard = where().first;
                const auto &plays = model.plays();
                EXPECT_EQ(static_cast<int>(answers.size()), static_cast<int>(plays.size()) - model.owed(heard))
                    << "answers to the playbacks " << when << ", at " << heard;
                for (std::size_t i = 0; i < std::min(plays.size(), answers.size()); ++i)
                    EXPECT_EQ(answers[i], plays[i].code)
                        << "the answer to playback " << i << " (song " << plays[i].id << ") " << when;
                return failures() == failedBefore;
            };
            // A new list started: from a Stop when playing, all in one turn.
            const auto startList = [&](const QStringList &list) {
                atEnd.clear();
                if (engine.isPlaying())
                    driven.stop();
                driven.lists({}, list);
                driven.start();
            };

            for (int step = 0; step < kMoves && unused({}).size() > 4; ++step) {
                enum class Move { Start, Other, Stop, Change, Next, AtEnd, None };
                const bool playing = model.currentEnd(where().first) >= 0;
                const int what = draw(0, 19);
                model.turn();
                // With nothing playing mostly a list is started; while a song plays, mostly the list changes
                // or runs on.
                Move move = Move::None;
                if (!playing)
                    move = what < 14   ? Move::Start
                           : what < 17 ? Move::Other
                           : what < 18 ? Move::Stop
                                       : Move::None;
                else if (what < 4)
                    move = what < 2 ? Move::Start : what < 3 ? Move::Other : Move::Stop;
                else if (what < 12)
                    move = what < 9 ? Move::Change : what < 11 ? Move::Next : Move::AtEnd;
                if ((move == Move::Change || move == Move::Next || move == Move::AtEnd) && !engine.isPlaying())
                    move = Move::None;
                if (move == Move::AtEnd && !atEnd.isEmpty())
                    move = Move::None;
                switch (move) {
                case Move::Start: {
                    QStringList list;
                    for (int i = draw(1, 4); i > 0; --i)
                        list.append(fresh(list));
                    log << "start the list" << named(list) << "\n";
                    startList(list);
                    break;
                }
                case Move::Other: {
                    const QString other = fresh();
                    log << "play" << named({other}) << " from outside the list: a list of its own\n";
                    startList({other});
                    break;
                }
                case Move::Stop:
                    log << "stop\n";
                    atEnd.clear();
                    driven.stop();
                    break;
                case Move::Change: {
                    // The songs up to the current one stay; the cued one goes, is replaced or stays.
                    const QStringList &now = engine.songList(Kind::WAV);
                    const int current = engine.position(Kind::WAV);
                    QStringList list = now.mid(0, current + 1);
                    const int how = draw(0, 2);
                    if (how == 2 && current + 1 < now.size())
                        list.append(now[current + 1]);
                    for (int i = how == 0 ? 0 : draw(how == 1 ? 1 : 0, 2); i > 0; --i)
                        list.append(fresh(list));
                    log << "change the list to" << named(list) << "\n";
                    driven.lists({}, list);
                    break;
                }
                case Move::Next:
                    log << "next\n";
                    driven.act([&] { driven.engine.Next(); });
                    break;
                case Move::AtEnd: {
                    atEnd = fresh();
                    spent.insert(ids.at(atEnd));
                    log << "at the end play" << named({atEnd}) << "\n";
                    break;
                }
                case Move::None:
                    break;
                }
                settle();
                if (!answered("after the move")) {
                    dump();
                    return;
                }
                FakeBackend *backend = players.backends.latest();
                if (!backend)
                    continue;
                qint64 frames = 0;
                // Often to just before or after the end of the song that plays.
                const int how = draw(0, 9);
                const qint64 end = model.currentEnd(backend->heard());
                if (how < 1)
                    frames = 0;
                else if (how < 3)
                    frames = draw(2, 3000);
                else if (how < 8 && end >= 0)
                    frames = std::max<qint64>(2, end + draw(-(c.queue + 600), 600) - backend->heard());
                else
                    frames = draw(2, end >= 0 ? 20000 : 3000);
                block_ = draw(2, 600);
                if (frames == 0)
                    continue;
                log << "listen to " << frames << " in blocks of " << block_ << "\n";
                listen(*backend, frames);
                if (::testing::Test::HasFatalFailure() || !answered("after listening")) {
                    dump();
                    return;
                }
            }
            // All that is still to come, to its end.
            FakeBackend *backend = players.backends.latest();
            if (backend) {
                const qint64 rest =
                    (engine.songList(Kind::WAV).size() - engine.position(Kind::WAV) + 2) * kSongFrames + kTailFrames;
                log << "listen to " << rest << " in blocks of " << block_ << "\n";
                listen(*backend, rest);
                if (::testing::Test::HasFatalFailure()) {
                    dump();
                    return;
                }
                answered("at the end");
                EXPECT_EQ(model.owed(backend->heard()), 0) << "the list did not run out";
                EXPECT_FALSE(engine.isPlaying()) << "the engine plays on after the last list ran out";
                expectHeardAsModelled(model, heard(*backend), pulls_, server);
                if (server) {
                    EXPECT_EQ(dry_, 0) << "a server's listener waited for the queue";
                }
                EXPECT_EQ(players.backends.made(), 1) << "the output was closed or replaced";
                EXPECT_EQ(backend->unlockedCalls(), 0);
            }
            EXPECT_EQ(driven.nested, 0);
            if (failures() != failedBefore) {
                dump();
                return;
            }
        }
    }
}

} // namespace
} // namespace tombolix
