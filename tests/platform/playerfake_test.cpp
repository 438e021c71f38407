// The sampled-sound player on an output of its own over a fake back end that the test steps frame by
// frame (tests/support/fakebackend.h), as a device and as a server that queues: a cued song follows on
// the very next frame and the engine's commands claim it without restarting it; a cue withdrawn or
// changed, a Play of another song and a Stop each keep the cued song from ever being heard; and random
// runs of the engine's moves, seeded, against a model of what the listener is to hear. Every song is
// written so that each of its frames says which song it is and which frame of it.
#include "engine/engine.h"
#include "output/audiooutput.h"
#include <QFileInfo>
#include "fakebackend.h"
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
#include <limits>
#include <map>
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

// A song's frame `f` of song `id` (1 to 31): the right channel a constant, the left that times
// (id * kSpan + f + 1) / kScale. Both are exact in float and a gain (a fade) keeps their ratio, so every
// frame heard names its song and frame; two songs summed (one fading out under the next) name none.
constexpr int kSpan = 1 << 14;
constexpr int kScale = 1 << 19;
constexpr int kMaxSong = kScale / kSpan - 1;
constexpr float kRight = 0.25f;
static_assert(kSongFrames < kSpan, "a song's frame numbers would run into the next song's");

bool writeLabelledSong(const QString &path, int id, long frames)
{
    std::vector<float> data(static_cast<std::size_t>(frames) * 2);
    for (long f = 0; f < frames; ++f) {
        data[2 * f] = kRight * float(id * kSpan + f + 1) / kScale;
        data[2 * f + 1] = kRight;
    }
    return testing::writeStereoFloatFile(path, kRate, data);
}

// A stretch of the time line: silence (song 0), one song's frames in order (song 1 to 7, from its frame
// `first`), or frames that name no frame of any song (song -1).
struct Stretch {
    int song = 0;
    qint64 at = 0;
    qint64 first = 0;
    qint64 frames = 0;
    bool operator==(const Stretch &) const = default;
};

void PrintTo(const Stretch &run, std::ostream *os)
{
    if (run.song == 0)
        *os << "silence";
    else if (run.song < 0)
        *os << "unreadable";
    else
        *os << "song " << run.song << " from its frame " << run.first;
    *os << " at " << run.at << " for " << run.frames;
}

class PlayerFakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString song(int id, long frames)
    {
        const QString path = dir_.filePath(u"song-%1-%2.wav"_s.arg(id).arg(frames));
        EXPECT_TRUE(writeLabelledSong(path, id, frames));
        frames_[id] = frames;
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

    // The song and frame heard at the time line's `frame`.
    std::pair<int, qint64> label(const std::vector<float> &stereo, qint64 frame) const
    {
        const float left = stereo[static_cast<std::size_t>(2 * frame)];
        const float right = stereo[static_cast<std::size_t>(2 * frame + 1)];
        if (left == 0.0f && right == 0.0f)
            return {0, 0};
        if (right <= 0.0f)
            return {-1, 0};
        const double v = double(left) / double(right) * kScale - 1.0;
        const qint64 n = std::llround(v);
        const int id = static_cast<int>(n / kSpan);
        const qint64 f = n % kSpan;
        const auto known = frames_.find(id);
        if (std::abs(v - double(n)) > 0.01 || n < 0 || known == frames_.end() || f >= known->second)
            return {-1, 0};
        return {id, f};
    }

    // What the listener heard, as runs.
    std::vector<Stretch> heard(const FakeBackend &backend) const
    {
        std::vector<Stretch> runs;
        for (qint64 t = 0; t < backend.heard(); ++t) {
            const auto [id, f] = label(backend.written(), t);
            if (!runs.empty()) {
                Stretch &last = runs.back();
                if (last.song == id && (id <= 0 || f == last.first + last.frames)) {
                    ++last.frames;
                    continue;
                }
            }
            runs.push_back({id, t, id > 0 ? f : 0, 1});
        }
        // Two songs summed may by chance name one frame of some song: a frame heard alone, with neither
        // neighbour its song's frame before or after it, names none.
        std::vector<Stretch> merged;
        for (Stretch run : runs) {
            if (run.song > 0 && run.frames < 2)
                run = {-1, run.at, 0, 1};
            if (!merged.empty() && merged.back().song < 0 && run.song < 0)
                merged.back().frames += run.frames;
            else
                merged.push_back(run);
        }
        return merged;
    }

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
    std::map<int, long> frames_;
    int block_ = 256;
    qint64 dry_ = 0;
    std::vector<qint64> pulls_; // where each of the listener's blocks ended
};

// The engine's side of one player, as Engine::PlaySong and its recue give it: Stop, Close, Open and
// Play of a song, then the cue of the song after it in the list (the same cue again is not given); at
// a song's end, from the finished notification, the next song of the list the same way, or Stop and
// Close after the last. A list changed while a song plays is cued again at once, as the engine does.
class EngineSide {
public:
    // One of the engine's moves, told to `journal` once the player has it: a song's Stop, Close, Open and
    // Play; a Stop and Close; a cue given (an empty path: none). `handler`: given from the notification.
    struct Command {
        enum Kind { Play, Stop, Cue, Began } kind;
        QString path;
        bool handler = false;
    };

    EngineSide(MediaControl &player, QStringList list, Qt::ConnectionType handler)
        : recorder(player), player_(player), list_(std::move(list))
    {
        // Each playback's answer in order: its finished code, or an end when the cue after it began.
        QObject::connect(&player, &MediaPlayer::finished, &player, [this](int code) { answers.push_back(code); });
        QObject::connect(&player, &MediaPlayer::cueBegan, &player,
                         [this](quint64, const QString &) { answers.push_back(MediaPlayer::kEnded); });
        QObject::connect(
            &player, &MediaPlayer::finished, &player,
            [this](int code) {
                if (code != MediaPlayer::kEnded || !following_)
                    return;
                handling_ = true;
                if (!instead_.isEmpty())
                    playOther(std::exchange(instead_, QString()));
                else if (current_ + 1 < list_.size())
                    playSong(current_ + 1);
                else
                    stop();
                handling_ = false;
            },
            handler);
        // The player began the cued song itself: the list moves on to it with no command for it.
        QObject::connect(
            &player, &MediaPlayer::cueBegan, &player,
            [this](quint64, const QString &path) {
                if (!following_)
                    return;
                handling_ = true;
                ++plays;
                tell(Command::Began, path);
                if (!instead_.isEmpty()) {
                    playOther(std::exchange(instead_, QString()));
                } else {
                    ++current_;
                    recue();
                }
                handling_ = false;
            },
            handler);
    }

    // The engine's Start of a new list, from its first song.
    void playList(QStringList list)
    {
        list_ = std::move(list);
        playSong(0);
    }
    void playSong(int index)
    {
        current_ = index;
        following_ = true;
        play(list_[index]);
        recue();
    }
    // A song from outside the list, as the user's choice: nothing is cued after it.
    void playOther(const QString &path)
    {
        following_ = false;
        play(path);
        cue({});
    }
    void stop()
    {
        following_ = false;
        recorder.command(PlayerCommand::Stop);
        recorder.command(PlayerCommand::Close);
        tell(Command::Stop, {});
        cue({});
    }
    void setList(QStringList list)
    {
        list_ = std::move(list);
        recue();
    }
    // At the current song's end, `path` is played rather than the song cued (as a random draw may).
    void playAtEnd(const QString &path) { instead_ = path; }

    const QStringList &list() const { return list_; }
    // The song asked for at the current song's end, not played yet.
    const QString &atEnd() const { return instead_; }
    // The list's song played last, and whether the list goes on from it at its end.
    int current() const { return current_; }
    bool following() const { return following_; }

    FinishedRecorder recorder;
    std::vector<int> answers;
    int plays = 0;
    std::function<void(const Command &)> journal;

private:
    void play(const QString &path)
    {
        recorder.command(PlayerCommand::Stop);
        recorder.command(PlayerCommand::Close);
        player_.setFileName(path);
        player_.setSilent(false);
        recorder.command(PlayerCommand::Open);
        player_.setFrom(0);
        recorder.command(PlayerCommand::Play);
        ++plays;
        tell(Command::Play, path);
    }
    void recue() { cue(following_ && current_ + 1 < list_.size() ? list_[current_ + 1] : QString()); }
    void cue(const QString &path)
    {
        if (path == cued_)
            return;
        cued_ = path;
        player_.setCue(path);
        tell(Command::Cue, path);
    }
    void tell(Command::Kind kind, const QString &path)
    {
        if (journal)
            journal({kind, path, handling_});
    }

    MediaControl &player_;
    QStringList list_;
    int current_ = -1;
    bool following_ = false;
    QString instead_;
    QString cued_;
    bool handling_ = false;
};

// A list played through: each song is cued while the one before it plays and follows it with not one
// frame between, and the engine's Stop, Close, Open and Play of it, from the notification, take it as
// it sounds: every song heard once, from its first frame to its last, in order, none repeated or cut;
// on a server the listener never waits for the queue. One notification per Play, each an end.
TEST_F(PlayerFakeTest, ACuedSongFollowsWithNoFrameBetween)
{
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        int block;
        Qt::ConnectionType handler = Qt::DirectConnection;
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, 256},
        {"device, blocks across the ends", 0, kSongFrames, 1000},
        {"device, handler queued", 0, kSongFrames, 512, Qt::QueuedConnection},
        {"server", 4800, kSongFrames, 256},
        {"server, blocks across the ends", 4800, kSongFrames, 1000},
        {"server, handler queued", 4800, kSongFrames, 512, Qt::QueuedConnection},
        {"server, songs shorter than the queue", 9600, kShortFrames, 256},
        {"server, songs shorter than the queue, handler queued", 9600, kShortFrames, 480, Qt::QueuedConnection},
        {"device, short songs", 0, kShortFrames, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        dry_ = 0;
        const QStringList list = songs(4, c.songFrames);
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        EngineSide engine(player, list, c.handler);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr) << "the player did not start the output it was given";
        listenToSongsInOrder(*backend, 4, c.songFrames);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(engine.plays, 4);
        // Each playback answered once: three by the beginning of the next, the last by its end.
        EXPECT_EQ(engine.recorder.began.size(), 3u);
        EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kEnded});
        EXPECT_EQ(engine.recorder.insideCommand, 0);
        EXPECT_EQ(backends.made(), 1) << "the output was closed or replaced";
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

// A cued sound file whose header reads and whose audio gives not one frame (a FLAC whose frames have lost
// their syncs) is passed over as a broken file is: the song after it plays, and every Play is answered.
TEST_F(PlayerFakeTest, ACuedFileThatDecodesNothingIsPassedOver)
{
    const QString broken = dir_.filePath(u"nosync.flac"_s);
    ASSERT_TRUE(testing::writeUndecodableFlac(broken));
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        Qt::ConnectionType handler;
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, Qt::DirectConnection},
        {"server", 4800, kSongFrames, Qt::DirectConnection},
        {"server, handler queued", 4800, kSongFrames, Qt::QueuedConnection},
        {"server, songs shorter than the queue", 9600, kShortFrames, Qt::QueuedConnection},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dry_ = 0;
        const QStringList list{song(1, c.songFrames), broken, song(3, c.songFrames)};
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        EngineSide engine(player, list, c.handler);
        // A broken file answers after kFailureDelayMs; the engine moves on from it as from an end.
        QObject::connect(&player, &MediaPlayer::finished, &player, [&engine](int code) {
            if (code == MediaPlayer::kFailed && engine.following() && engine.current() + 1 < engine.list().size())
                engine.playSong(engine.current() + 1);
        }, Qt::QueuedConnection);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
        ASSERT_NE(backend, nullptr);
        QElapsedTimer waited;
        waited.start();
        while (engine.recorder.count() < 3 && waited.elapsed() < MediaControl::kOverdueMs / 2) {
            listen(*backend, c.songFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            QTest::qWait(20);
        }
        ASSERT_EQ(engine.recorder.count(), 3) << "the list stood still after the file that decodes nothing; codes "
                                              << ::testing::PrintToString(engine.recorder.codes) << " heard "
                                              << ::testing::PrintToString(heard(*backend));
        EXPECT_EQ(engine.recorder.codes.front(), MediaPlayer::kEnded);
        EXPECT_EQ(engine.recorder.codes.back(), MediaPlayer::kEnded);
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
    // few seconds of it on a busy machine. A list that stands still does so for good.
    constexpr qint64 kStillFrames = 10 * kRate;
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
                while (backend.heard() < 60 * kRate) {
                    listen(backend, kRate / 10);
                    if (::testing::Test::HasFatalFailure())
                        return;
                    if (changes != seen) {
                        seen = changes;
                        stillSince = backend.heard();
                    }
                    ASSERT_LT(backend.heard() - stillSince, kStillFrames)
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

// Either mode's side of two players, as Engine::PlaySong gives it: a list whose songs alternate between
// the players, each song's Stop, Close, Open and Play given to its player alone (the one that finished is
// left alone), and the song after it cued on the other player, which plays nothing meanwhile.
class AlternatingEngine {
public:
    AlternatingEngine(MediaControl &first, MediaControl &second, QStringList list, Qt::ConnectionType handler)
        : recorders_{FinishedRecorder(first), FinishedRecorder(second)}, players_{&first, &second},
          list_(std::move(list))
    {
        for (int p = 0; p < 2; ++p) {
            QObject::connect(
                players_[p], &MediaPlayer::finished, players_[p],
                [this, p](int code) {
                    // An end the other player's cue followed was announced first, and moves nothing.
                    if (code == MediaPlayer::kEnded && current_ % 2 == p && current_ + 1 < list_.size())
                        playSong(current_ + 1);
                },
                handler);
            QObject::connect(
                players_[p], &MediaPlayer::cueBegan, players_[p],
                [this, p](quint64, const QString &) {
                    if (current_ + 1 >= list_.size() || (current_ + 1) % 2 != p)
                        return;
                    ++current_;
                    ++plays;
                    players_[p]->setCue({});
                    players_[1 - p]->setCue(current_ + 1 < list_.size() ? list_[current_ + 1] : QString());
                },
                handler);
        }
    }
    void playSong(int index)
    {
        current_ = index;
        MediaControl &player = *players_[index % 2];
        FinishedRecorder &recorder = recorders_[index % 2];
        recorder.command(PlayerCommand::Stop);
        recorder.command(PlayerCommand::Close);
        player.setFileName(list_[index]);
        player.setSilent(false);
        recorder.command(PlayerCommand::Open);
        player.setFrom(0);
        recorder.command(PlayerCommand::Play);
        ++plays;
        players_[index % 2]->setCue({});
        players_[(index + 1) % 2]->setCue(index + 1 < list_.size() ? list_[index + 1] : QString());
    }
    void cutAfterFirst()
    {
        list_ = list_.mid(0, 1);
        players_[1]->setCue({});
    }
    // The engine's Stop: both players stopped and closed, nothing cued.
    void stopBoth()
    {
        list_ = list_.mid(0, 1);
        for (int p = 0; p < 2; ++p) {
            recorders_[p].command(PlayerCommand::Stop);
            recorders_[p].command(PlayerCommand::Close);
            players_[p]->setCue({});
        }
    }
    std::vector<int> codes(int player) const { return recorders_[player].codes; }
    int insideCommand() const { return recorders_[0].insideCommand + recorders_[1].insideCommand; }

    int plays = 0;

private:
    FinishedRecorder recorders_[2];
    MediaControl *players_[2];
    QStringList list_;
    int current_ = -1;
};

// A list that alternates between two players on one output (Either mode): each song is cued on the other
// player while the one before it plays, begins on the frame after its last, and the engine's Stop, Close,
// Open and Play of it, from the first player's notification, take it as it sounds. Every song heard once,
// whole, in order, with not one frame between; one notification per Play. A cue withdrawn before the end,
// or one a server had queued behind the end when both players were stopped, is never heard.
TEST_F(PlayerFakeTest, ASongOnTheOtherPlayerFollowsWithNoFrameBetween)
{
    struct Case {
        const char *name;
        int queue;
        long songFrames;
        int block;
        Qt::ConnectionType handler = Qt::DirectConnection;
        enum { None, Withdraw, Stop } act = None; // half-way through the first song
    };
    const Case cases[] = {
        {"device", 0, kSongFrames, 256},
        {"device, blocks across the ends", 0, kSongFrames, 1000},
        {"device, handler queued", 0, kSongFrames, 512, Qt::QueuedConnection},
        {"server", 4800, kSongFrames, 256},
        {"server, handler queued", 4800, kSongFrames, 512, Qt::QueuedConnection},
        {"server, songs shorter than the queue", 9600, kShortFrames, 256},
        {"server, songs shorter than the queue, handler queued", 9600, kShortFrames, 480,
         Qt::QueuedConnection},
        {"device, cue withdrawn", 0, kSongFrames, 256, Qt::DirectConnection, Case::Withdraw},
        {"server, cue withdrawn", 4800, kSongFrames, 256, Qt::DirectConnection, Case::Withdraw},
        {"server, stopped with the next song queued", 9600, kShortFrames, 256, Qt::DirectConnection,
         Case::Stop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        block_ = c.block;
        dry_ = 0;
        const QStringList list = songs(4, c.songFrames);
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl first(DeviceBinding::ByContent, nullptr, [output] { return output; });
        MediaControl second(DeviceBinding::ByContent, nullptr, [output] { return output; });
        AlternatingEngine engine(first, second, list, c.handler);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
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
            engine.stopBoth();
            listen(*backend, kTailFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            const std::vector<Stretch> runs = heard(*backend);
            EXPECT_EQ(framesOf(runs, 2), 0) << "the next song was heard after the Stop";
            EXPECT_EQ(framesOf(runs, 1), stoppedAt) << "the first song went on after the Stop";
            EXPECT_EQ(engine.codes(0), std::vector<int>{MediaPlayer::kStopped});
            EXPECT_TRUE(engine.codes(1).empty());
            continue;
        }
        if (c.act == Case::Withdraw) {
            listen(*backend, c.songFrames / 2);
            if (::testing::Test::HasFatalFailure())
                return;
            engine.cutAfterFirst();
            listen(*backend, c.songFrames / 2 + kTailFrames);
            if (::testing::Test::HasFatalFailure())
                return;
            const std::vector<Stretch> expected = {{1, 0, 0, c.songFrames},
                                                   {0, c.songFrames, 0, backend->heard() - c.songFrames}};
            EXPECT_EQ(heard(*backend), expected);
            EXPECT_EQ(engine.codes(0), std::vector<int>{MediaPlayer::kEnded});
            EXPECT_TRUE(engine.codes(1).empty());
            continue;
        }
        listenToSongsInOrder(*backend, 4, c.songFrames);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(engine.plays, 4);
        EXPECT_EQ(engine.codes(0), std::vector<int>(2, MediaPlayer::kEnded));
        EXPECT_EQ(engine.codes(1), std::vector<int>(2, MediaPlayer::kEnded));
        EXPECT_EQ(engine.insideCommand(), 0);
        EXPECT_EQ(backends.made(), 1) << "the output was closed or replaced";
        EXPECT_EQ(backend->unlockedCalls(), 0);
    }
}

// The same join into a MIDI song on the other player (its own synthesizer): the song is synthesized
// ahead and held, and the voice lets it go on the frame after the sampled song's last. Its first note's
// sound comes within one of FluidSynth's 64-frame blocks of that frame, where a song begun only when the
// end is heard comes a listener's block and a synthesizer's turn later; then the MIDI song's own end is
// reported under its Play.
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
        // The church organ of bench/gapless_bench.cpp: its attack stays within a few 16-bit steps of zero
        // for its first 2 ms, which a search for silence at a sink takes for a gap; its first frame is
        // not zero.
        testing::writeBytes(note, testing::midiNote(19, 60, 0.2));
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl wav(DeviceBinding::ByContent, nullptr, [output] { return output; });
        MediaControl midi(DeviceBinding::Sequencer, nullptr, [output] { return output; });
        AlternatingEngine engine(wav, midi, {first, note}, Qt::DirectConnection);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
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
        EXPECT_EQ(engine.codes(0), std::vector<int>{MediaPlayer::kEnded});
        EXPECT_TRUE(QTest::qWaitFor([&] { return engine.codes(1).size() == 1; }, 3000))
            << "the MIDI song's end never came";
        EXPECT_EQ(engine.codes(1), std::vector<int>{MediaPlayer::kEnded});
        EXPECT_EQ(backends.made(), 1);
    }
}

// What the engine did not take is never heard: a cue withdrawn or changed before the end, a Play of
// another song or a Stop while a cue waits. The song that plays is heard to where it was stopped (a
// device fades it out; a server drops what it queued); one played instead is heard from its first frame
// at the frame the Play came. A cued song the notification's handler does not take, and one withdrawn
// after a server queued it behind the current song, sound only until the UI thread hears of the end.
// One notification per Play.
TEST_F(PlayerFakeTest, WhatTheEngineDidNotTakeIsNeverHeard)
{
    enum class Act {
        Withdraw,          // the list loses the cued song: setCue with nothing
        Recue,             // the third song takes the cued one's place: setCue with it
        PlayOther,         // Stop, Close, Open, Play of the third song
        Stop,              // Stop and Close, nothing cued
        OtherFromHandler,  // at the end, the handler plays the third song rather than the cued one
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
        FakeBackends backends(c.queue);
        auto output = AudioOutput::create(backends.factory(), kTiming);
        MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
        EngineSide engine(player, {a, b}, Qt::DirectConnection);
        if (c.act == Act::OtherFromHandler)
            engine.playAtEnd(other);
        engine.playSong(0);
        FakeBackend *backend = backends.latest();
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
            engine.setList({a});
            break;
        case Act::Recue:
            engine.setList({a, other});
            break;
        case Act::PlayOther:
            engine.playOther(other);
            break;
        case Act::Stop:
            engine.stop();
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
            EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kEnded});
            break;
        case Act::Recue:
            EXPECT_EQ(aEnd, c.songFrames);
            EXPECT_LE(framesOf(runs, 2), c.queued ? block_ : 0) << "the cue given up was heard";
            EXPECT_EQ(otherStart, c.songFrames + framesOf(runs, 2))
                << "the new cue does not follow on the next frame (or, queued too late, at its Play)";
            EXPECT_EQ(unreadable, 0);
            if (c.queued) {
                // The cue given up had begun: it stops at the end, and the engine plays the new one then.
                EXPECT_TRUE(engine.recorder.began.empty());
                EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kEnded, MediaPlayer::kEnded}));
            } else {
                EXPECT_EQ(engine.recorder.began.size(), 1u) << "the new cue did not take over";
                EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kEnded});
            }
            break;
        case Act::PlayOther:
            // A device fades the first song out under the new one; a server drops it at once.
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_EQ(otherStart, actedAt) << "the song played is not heard from its first frame at the Play";
            EXPECT_EQ(aEnd, actedAt);
            EXPECT_LE(unreadable, c.queue > 0 ? 0 : kFade);
            EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            break;
        case Act::Stop:
            EXPECT_EQ(framesOf(runs, 2), 0) << "the cued song was heard";
            EXPECT_GE(aEnd, actedAt);
            EXPECT_LE(aEnd, actedAt + (c.queue > 0 ? 0 : kFade));
            EXPECT_EQ(unreadable, 0);
            EXPECT_EQ(engine.recorder.codes, std::vector<int>{MediaPlayer::kStopped});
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
            EXPECT_EQ(engine.recorder.began.size(), 1u);
            EXPECT_EQ(engine.recorder.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded}));
            break;
        }
        EXPECT_EQ(engine.recorder.count() + static_cast<int>(engine.recorder.began.size()), engine.plays)
            << "not one notification per playback";
        EXPECT_EQ(engine.recorder.insideCommand, 0);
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

    // The engine gave `kind` for song `id` (0: none) of `frames` frames.
    void apply(EngineSide::Command::Kind kind, int id, qint64 frames, bool handler, qint64 heard, qint64 written)
    {
        using Command = EngineSide::Command;
        const bool withPlay = std::exchange(withPlay_, kind == Command::Play);
        if (kind == Command::Cue) {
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
        commands_.push_back(heard);
        if (kind == Command::Stop) {
            stopCurrent(heard);
            if (cue_.id > 0)
                untake(handler ? "passed over at the end" : "passed over by a Stop", handler && cue_.mayBegin);
            cue_ = {};
            cur_ = -1;
            return;
        }
        Play play{id, frames};
        if (handler && cue_.id == id && cue_.mayBegin && cur_ >= 0 && cue_.follows == cur_) {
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

// Random runs of what the engine does, each row's seed drawing the same runs every time: a list started,
// a song from outside it, a Stop, the list changed under the cued song (the cue withdrawn, replaced or
// kept), another song asked for at the end; songs run to their ends, and a third of them are shorter
// than a server's queue. Between the moves the listener pulls random amounts in random blocks, often to
// just before or after a song's end. From the engine's commands and where the listener and the queue
// were when each came, HeardModel says what is to be heard; the time line must agree:
// - every Play is answered once: after a step's events are delivered, exactly the song that still plays
//   is owed, and each answer's code says whether its song ran out or was stopped;
// - each song played is heard once and in order, from its frame 0 at the frame of its Play (on a device
//   the song before may ramp down under its first frames), to its last frame or to its stop (a device's
//   ramp past it at most); no song never played or cued is heard;
// - a cued song the engine's Play took from the notification begins on the frame after the last one of
//   the song before; a server's listener never waits for the queue;
// - a cue the engine did not take is never heard, unless it had begun behind its song when the list
//   changed (queued on a server) or the handler went another way at the end: then it sounds from that
//   end until the UI thread hears of it, within the listener's block that brought it.
// A failure names the row, the run and every move and command so far, with where the listener was.
TEST_F(PlayerFakeTest, RandomCommandSequencesKeepThePlayerHonest)
{
    struct Case {
        unsigned seed;
        int queue;
        Qt::ConnectionType handler;
    };
    const Case cases[] = {
        {1, 0, Qt::DirectConnection},    {2, 0, Qt::QueuedConnection},    {3, 0, Qt::DirectConnection},
        {1, 4800, Qt::DirectConnection}, {2, 4800, Qt::QueuedConnection}, {3, 4800, Qt::DirectConnection},
        {4, 4800, Qt::QueuedConnection},
    };
    constexpr int kRuns = 3;
    constexpr int kMoves = 40;
    const auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    for (const Case &c : cases) {
        std::mt19937 random(c.seed);
        // The same numbers on any standard library: mt19937's are fixed, a distribution's are not.
        const auto draw = [&random](int low, int high) {
            return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
        };
        const bool server = c.queue > 0;
        for (int n = 0; n < kRuns; ++n) {
            const std::string row = "seed " + std::to_string(c.seed) + (server ? ", server" : ", device") +
                                    (c.handler == Qt::QueuedConnection ? ", handler queued" : "") + ", run " +
                                    std::to_string(n);
            SCOPED_TRACE(row);
            const int failedBefore = failures();
            frames_.clear();
            pulls_.clear();
            dry_ = 0;
            std::ostringstream log;
            std::map<QString, int> ids;
            const auto named = [&](const QStringList &list) {
                std::string names;
                for (const QString &path : list) {
                    const int id = ids.at(path);
                    names += " " + std::to_string(id) + "(" + std::to_string(frames_.at(id)) + ")";
                }
                return names;
            };
            FakeBackends backends(c.queue);
            const auto where = [&] {
                const FakeBackend *backend = backends.latest();
                return std::make_pair(backend ? backend->heard() : 0, backend ? backend->writtenFrames() : 0);
            };
            HeardModel model(server);
            auto output = AudioOutput::create(backends.factory(), kTiming);
            MediaControl player(DeviceBinding::ByContent, nullptr, [output] { return output; });
            EngineSide engine(player, {}, c.handler);
            // A song once cued, played or asked for at an end is never another; one only listed may be.
            std::set<int> spent;
            const auto unused = [&](const QStringList &building) {
                std::set<int> free;
                for (int id = 1; id <= kMaxSong; ++id) {
                    if (!spent.count(id))
                        free.insert(id);
                }
                for (const QStringList *list : {&engine.list(), &building}) {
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
            engine.journal = [&](const EngineSide::Command &command) {
                const auto [heard, written] = where();
                const int id = command.path.isEmpty() ? 0 : ids.at(command.path);
                spent.insert(id);
                // A cued song the player began is the model's Play of it from the notification.
                const bool began = command.kind == EngineSide::Command::Began;
                model.apply(began ? EngineSide::Command::Play : command.kind, id, id > 0 ? frames_.at(id) : 0,
                            began || command.handler, heard, written);
                static const char *const kinds[] = {"Play", "Stop", "cue", "began"};
                log << "  [" << heard << " heard, " << written << " written] " << kinds[command.kind];
                if (command.kind != EngineSide::Command::Stop)
                    log << " " << (id > 0 ? std::to_string(id) : std::string("none"));
                log << (command.handler ? " (from the notification)" : "") << "\n";
            };
            const auto dump = [&] {
                std::ostringstream shown;
                if (const FakeBackend *backend = backends.latest()) {
                    for (const Stretch &run : heard(*backend))
                        shown << "  " << ::testing::PrintToString(run) << "\n";
                }
                ADD_FAILURE() << row << ": the moves and commands so far:\n"
                              << log.str() << "heard:\n"
                              << shown.str();
            };
            // After a step's events: exactly the song that plays is owed, every answer as its song ended.
            const auto answered = [&](const char *when) {
                const qint64 heard = where().first;
                const auto &plays = model.plays();
                EXPECT_EQ(engine.plays, static_cast<int>(plays.size()));
                EXPECT_EQ(static_cast<int>(engine.answers.size()), static_cast<int>(plays.size()) - model.owed(heard))
                    << "answers to the Plays " << when << ", at " << heard;
                for (std::size_t i = 0; i < std::min(plays.size(), engine.answers.size()); ++i)
                    EXPECT_EQ(engine.answers[i], plays[i].code)
                        << "the answer to Play " << i << " (song " << plays[i].id << ") " << when;
                return failures() == failedBefore;
            };

            for (int step = 0; step < kMoves && unused({}).size() > 4; ++step) {
                enum class Move { Start, Other, Stop, Change, AtEnd, None };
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
                else if (what < 11)
                    move = what < 10 ? Move::Change : Move::AtEnd;
                if ((move == Move::Change || move == Move::AtEnd) && !engine.following())
                    move = Move::None;
                if (move == Move::AtEnd && !engine.atEnd().isEmpty())
                    move = Move::None;
                switch (move) {
                case Move::Start: {
                    QStringList list;
                    for (int i = draw(1, 4); i > 0; --i)
                        list.append(fresh(list));
                    log << "start the list" << named(list) << "\n";
                    engine.playList(list);
                    break;
                }
                case Move::Other: {
                    const QString other = fresh();
                    log << "play" << named({other}) << " from outside the list\n";
                    engine.playOther(other);
                    break;
                }
                case Move::Stop:
                    log << "stop\n";
                    engine.stop();
                    break;
                case Move::Change: {
                    // The songs up to the current one stay; the cued one goes, is replaced or stays.
                    const int current = engine.current();
                    QStringList list = engine.list().mid(0, current + 1);
                    const int how = draw(0, 2);
                    if (how == 2 && current + 1 < engine.list().size())
                        list.append(engine.list()[current + 1]);
                    for (int i = how == 0 ? 0 : draw(how == 1 ? 1 : 0, 2); i > 0; --i)
                        list.append(fresh(list));
                    log << "change the list to" << named(list) << "\n";
                    engine.setList(list);
                    break;
                }
                case Move::AtEnd: {
                    const QString other = fresh();
                    spent.insert(ids.at(other));
                    log << "at the end play" << named({other}) << "\n";
                    engine.playAtEnd(other);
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
                FakeBackend *backend = backends.latest();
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
            FakeBackend *backend = backends.latest();
            if (backend) {
                const qint64 rest = (engine.list().size() - engine.current() + 2) * kSongFrames + kTailFrames;
                log << "listen to " << rest << " in blocks of " << block_ << "\n";
                listen(*backend, rest);
                if (::testing::Test::HasFatalFailure()) {
                    dump();
                    return;
                }
                answered("at the end");
                EXPECT_EQ(model.owed(backend->heard()), 0) << "the list did not run out";
                expectHeardAsModelled(model, heard(*backend), pulls_, server);
                if (server) {
                    EXPECT_EQ(dry_, 0) << "a server's listener waited for the queue";
                }
                EXPECT_EQ(backends.made(), 1) << "the output was closed or replaced";
                EXPECT_EQ(backend->unlockedCalls(), 0);
            }
            EXPECT_EQ(engine.recorder.insideCommand, 0);
            if (failures() != failedBefore) {
                dump();
                return;
            }
        }
    }
}

} // namespace
} // namespace tombolix
