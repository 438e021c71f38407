// The players against a sound server that does not answer: one that accepts connections and never
// replies, and a private PulseAudio stopped in the middle of a song and continued. The UI thread keeps
// answering throughout, the list moves on in order at the songs' own pace (to the null sink while no
// server answers), and the sound goes back to the server once it answers again.
#include "diskcapture.h"
#include "output/audiooutput.h"
#include "player/mediaplayer.h"
#include "player/mediaplayers.h"
#include "playertest_support.h"
#include "privatepulse.h"
#include "soundfixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::PrivatePulse;
using testing::ScopedEnv;

constexpr int kRate = 48000;
// The most the UI thread may be late for its own timer: a liveness bound, far above any real work it
// does, far below what a wait for a server that never answers would cost.
constexpr qint64 kLivenessMs = 250;

// A timer on the UI thread that notes how late it ever fires: a UI thread blocked for a while shows as
// one late tick.
class Heartbeat {
public:
    Heartbeat()
    {
        timer_.setInterval(kTickMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            worstLateMs = std::max(worstLateMs, now - last_ - kTickMs);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    qint64 worstLateMs = 0;

private:
    static constexpr int kTickMs = 10;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
};

// Plays songs one after another on one player, the next as the last one's finished notification
// arrives, as the engine does; notes the order and how each ended.
class ListPlayer {
public:
    ListPlayer(MediaPlayer &player, QStringList songs) : player_(player), songs_(std::move(songs))
    {
        QObject::connect(&player_, &MediaPlayer::finished, [this](int code) {
            codes.push_back(code);
            if (qsizetype(started.size()) < songs_.size() && !stopped_)
                playNext();
        });
    }
    void start()
    {
        stopped_ = false;
        playNext();
    }
    // Stops the song that plays; its notification says so, and nothing follows it.
    void stop()
    {
        stopped_ = true;
        player_.setCommand(PlayerCommand::Stop);
    }
    bool done() const { return qsizetype(codes.size()) == songs_.size() + stops(); }

    std::vector<int> started; // indices into the songs, in the order they were played
    std::vector<int> codes;

private:
    qsizetype stops() const { return std::count(codes.begin(), codes.end(), int(MediaPlayer::kStopped)); }
    void playNext()
    {
        const int next = started.empty() ? 0 : started.back() + 1;
        started.push_back(next);
        player_.setCommand(PlayerCommand::Stop);
        player_.setCommand(PlayerCommand::Close);
        player_.setFileName(songs_.at(next));
        player_.setCommand(PlayerCommand::Open);
        player_.setFrom(0);
        player_.setCommand(PlayerCommand::Play);
    }

    MediaPlayer &player_;
    QStringList songs_;
    bool stopped_ = false;
};

// A Unix socket whose owner accepts every connection and never says a word, as a hung server would.
class SilentServer {
public:
    explicit SilentServer(const QString &path)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (listener_ < 0 || name.size() >= qsizetype(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
            return;
        listening_ = true;
        notifier_ = std::make_unique<QSocketNotifier>(listener_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            for (int connection; (connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                accepted_.push_back(connection); // kept open, never read or written
        });
    }
    ~SilentServer()
    {
        notifier_.reset();
        for (const int connection : accepted_)
            ::close(connection);
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool listening() const { return listening_; }
    std::size_t accepted() const { return accepted_.size(); }

private:
    int listener_ = -1;
    bool listening_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<int> accepted_;
};

class ServerFaults : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::vector<bool> audible; // what the output told its watcher, in order

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AudioOutput::setAudibleWatcher([this](bool now) { audible.push_back(now); });
    }
    void TearDown() override { AudioOutput::setAudibleWatcher({}); }

    QStringList songs(int count, double seconds)
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = dir.filePath(u"s%1.wav"_s.arg(i));
            EXPECT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate,
                                               {{220.0 * (1 + i % 4), 0.5}}, long(seconds * kRate)));
            paths << path;
        }
        return paths;
    }
    // The machine's own server, settings and cookie stay out of it.
    std::vector<std::unique_ptr<ScopedEnv>> isolate(const QProcessEnvironment &env)
    {
        std::vector<std::unique_ptr<ScopedEnv>> scoped;
        for (const QString &name : {u"HOME"_s, u"XDG_RUNTIME_DIR"_s, u"XDG_CONFIG_HOME"_s, u"PULSE_SERVER"_s,
                                    u"PULSE_SINK"_s, u"SDL_AUDIODRIVER"_s})
            scoped.push_back(std::make_unique<ScopedEnv>(name.toLatin1().constData(), env.value(name).toLocal8Bit()));
        return scoped;
    }
};

// Songs started and stopped while the server accepts and never answers: every command is answered at
// once, and the list plays on, unheard, at the songs' own pace.
TEST_F(ServerFaults, AServerThatNeverAnswersHoldsNothingUp)
{
    const QString socket = dir.filePath(u"native"_s);
    SilentServer silent(socket);
    ASSERT_TRUE(silent.listening());
    QDir(dir.path()).mkpath(u"home/.config"_s);
    QProcessEnvironment env;
    env.insert(u"HOME"_s, dir.filePath(u"home"_s));
    env.insert(u"XDG_RUNTIME_DIR"_s, dir.path());
    env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"home/.config"_s));
    env.insert(u"PULSE_SERVER"_s, u"unix:"_s + socket);
    const auto scoped = isolate(env);

    const QStringList list = songs(4, 0.5);
    Heartbeat heartbeat;
    auto player = createWAVControl();
    ListPlayer songs(*player, list);
    // Started, stopped in its first song, and started again: every command answered at once.
    songs.start();
    QTest::qWait(300);
    songs.stop();
    QTest::qWait(100);
    songs.started.clear();
    songs.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return songs.done(); }, 20000))
        << "the list stopped moving: " << songs.codes.size() << " notifications";
    EXPECT_GT(silent.accepted(), 0u) << "the output never tried the server";
    EXPECT_EQ(songs.started, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(songs.codes, (std::vector<int>{MediaPlayer::kStopped, MediaPlayer::kEnded, MediaPlayer::kEnded,
                                             MediaPlayer::kEnded, MediaPlayer::kEnded}));
    EXPECT_TRUE(AudioOutput::shared()->onNullSink());
    EXPECT_EQ(audible, std::vector<bool>{false}) << "the user is told once that nothing is heard";
    EXPECT_LE(heartbeat.worstLateMs, kLivenessMs) << "the UI thread was held up";
    qInfo("UI thread at most %lld ms late with a server that never answers", heartbeat.worstLateMs);
}

bool soundsIn(const QString &recording)
{
    const std::vector<float> stereo = testing::readRecording(recording);
    const long frames = long(stereo.size() / 2);
    const long window = PrivatePulse::kRate / 10;
    return frames >= window && testing::rms(stereo, 0, frames - window, frames) > 0.05;
}

// The server stops in the middle of a song (SIGSTOP) and goes on later (SIGCONT): meanwhile the songs go
// on unheard, in order, and then the sound goes back to the server by itself.
TEST_F(ServerFaults, AServerThatStopsAnsweringMidSongIsLeftAndReturnedTo)
{
    PrivatePulse pulse(dir.filePath(u"pulse"_s));
    ASSERT_TRUE(pulse.start()) << "no private PulseAudio (package pulseaudio)";
    const auto scoped = isolate(pulse.clientEnvironment(QProcessEnvironment()));
    const QStringList list = songs(6, 1.5);

    Heartbeat heartbeat;
    auto player = createWAVControl();
    ListPlayer songs(*player, list);
    songs.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return songs.started.size() == 2; }, 5000));
    ASSERT_TRUE(AudioOutput::shared()->onServerStream());
    QTest::qWait(300);

    ASSERT_EQ(::kill(pid_t(pulse.pid()), SIGSTOP), 0);
    struct Continue { // whatever happens, the server is not left stopped
        qint64 pid;
        ~Continue() { ::kill(pid_t(pid), SIGCONT); }
    } guard{pulse.pid()};
    EXPECT_TRUE(QTest::qWaitFor([] { return AudioOutput::shared()->onNullSink(); }, 2000))
        << "the output stayed with a server that does not answer";
    QTest::qWait(1500);
    const std::size_t startedWhileStopped = songs.started.size();
    ASSERT_EQ(::kill(pid_t(pulse.pid()), SIGCONT), 0);
    QElapsedTimer back;
    back.start();

    EXPECT_TRUE(QTest::qWaitFor([] { return AudioOutput::shared()->onServerStream(); }, 3000))
        << "the sound did not go back to the server";
    qInfo("back on the server %lld ms after it went on", back.elapsed());
    ASSERT_TRUE(pulse.startRecording(dir.filePath(u"after.raw"_s)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return soundsIn(dir.filePath(u"after.raw"_s)); }, 5000))
        << "nothing heard at the server after it went on";
    ASSERT_TRUE(QTest::qWaitFor([&] { return songs.done(); }, 20000)) << "the list stopped moving";

    EXPECT_GE(startedWhileStopped, 3u) << "the list did not move on while the server was stopped";
    EXPECT_EQ(songs.started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(songs.codes, std::vector<int>(6, MediaPlayer::kEnded));
    ASSERT_FALSE(audible.empty());
    EXPECT_EQ(audible.back(), true);
    EXPECT_NE(std::find(audible.begin(), audible.end(), false), audible.end()) << "the user was not told";
    EXPECT_LE(heartbeat.worstLateMs, kLivenessMs) << "the UI thread was held up";
    qInfo("UI thread at most %lld ms late with a server stopped and continued", heartbeat.worstLateMs);
}

} // namespace
} // namespace tombolix
