// The selection dialog's folders when the file system does not answer: a folder behind a dead network
// share (a reader that blocks until the test lets it go) costs the UI thread at most the read limit per
// folder tried, counts as one that cannot be read, and loses nothing of what the dialog showed; a FIFO
// and a socket among a folder's entries are never opened.

#include "engine/messagesink.h"
#include "selection/foldernavigator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

class Recorded final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &title) override { shown.append(title + u": "_s + text); }
    QStringList shown;
};

// A file system where every folder under `dead` blocks its reader until release().
class StalledShare {
public:
    explicit StalledShare(QString dead) : state_(std::make_shared<State>()), dead_(std::move(dead)) {}
    ~StalledShare() { release(); }

    FolderReader reader() const
    {
        return [state = state_, dead = dead_](const QString &path) -> std::optional<FolderContents> {
            if (path == dead || path.startsWith(dead + u'/')) {
                std::unique_lock lock(state->mutex);
                ++state->blocked;
                state->released.wait(lock, [&] { return state->open; });
                return std::nullopt; // the share came back dead
            }
            return readListableFolder(path);
        };
    }
    int blocked() const
    {
        const std::lock_guard lock(state_->mutex);
        return state_->blocked;
    }
    void release()
    {
        {
            const std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->released.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        int blocked = 0;
    };
    std::shared_ptr<State> state_;
    QString dead_;
};

// A hang, not a speed: each step tries at most four folders.
constexpr qint64 kBoundMs = 4 * FolderNavigator::kReadLimit.count() + 2000;

TEST(StalledFolder, AFolderThatDoesNotAnswerCostsTheUiThreadABoundedWaitAndLosesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    const QString share = root + u"/share"_s;
    const QString songs = root + u"/songs"_s;
    const QString work = root + u"/work"_s;
    for (const QString &folder : QStringList{share, songs + u"/inner"_s, work})
        ASSERT_TRUE(QDir().mkpath(folder));
    QFile song(songs + u"/a.mid"_s);
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    song.close();
    ASSERT_TRUE(QDir::setCurrent(work));
    const QList<Volume> volumes = {{u"/"_s, {}}, {share, u"SHARE"_s}};

    struct Step {
        const char *name;
        std::function<void(FolderNavigator &)> run;
        QString message;
        QString shown; // the folder shown after it: the seeded fall-back
    };
    const Step steps[] = {
        {"entering a folder of the share", [&](FolderNavigator &nav) { EXPECT_FALSE(nav.enterFolder(share + u"/music"_s)); },
         u"Error: The folder %1 cannot be read."_s.arg(share + u"/music"_s), songs},
        {"changing to the share's drive", [&](FolderNavigator &nav) { nav.changeDrive(1); },
         u"Error: Drive not available"_s, work},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        StalledShare stalled(share);
        Recorded messages;
        FolderNavigator nav(messages, [&] { return volumes; }, stalled.reader());
        ASSERT_TRUE(nav.enterFolder(songs));
        QElapsedTimer clock;
        clock.start();
        step.run(nav);
        EXPECT_LT(clock.elapsed(), kBoundMs) << "the UI thread waited for the share";
        EXPECT_GE(stalled.blocked(), 1) << "the share was never asked";
        EXPECT_EQ(messages.shown, QStringList{step.message});
        EXPECT_EQ(nav.dirPath(), step.shown);
        // Nothing lost: the navigator still reads every other folder.
        ASSERT_TRUE(nav.enterFolder(songs));
        EXPECT_EQ(nav.subfolders(), QStringList{u"inner"_s});
        EXPECT_EQ(nav.fileNames(), QStringList{u"a.mid"_s});
    }

    // The folder of the last OK on the dead share: drive "c"'s folder instead, within the bound.
    StalledShare stalled(share);
    Recorded messages;
    FolderNavigator nav(messages, [&] { return volumes; }, stalled.reader());
    QElapsedTimer clock;
    clock.start();
    nav.restore(share + u"/music"_s);
    EXPECT_LT(clock.elapsed(), kBoundMs) << "the UI thread waited for the share";
    EXPECT_EQ(messages.shown, QStringList{u"Error: Drive not available"_s});
    EXPECT_EQ(nav.dirPath(), work);
}

TEST(StalledFolder, AFifoOrASocketAmongTheEntriesIsNeverOpened)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = QDir(dir.path()).canonicalPath();
    // A FIFO blocks whoever opens it for reading until a writer comes; none ever does.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + u"/pipe.mid"_s).constData(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(folder + u"/socket.mid"_s);
    ASSERT_LT(std::size_t(socketPath.size()), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    QFile song(folder + u"/song.mid"_s);
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    song.close();

    Recorded messages;
    FolderNavigator nav(messages, [] { return QList<Volume>{{u"/"_s, {}}}; });
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(nav.enterFolder(folder));
    EXPECT_LT(clock.elapsed(), kBoundMs);
    EXPECT_EQ(nav.fileNames(), QStringList{u"song.mid"_s});
    EXPECT_TRUE(messages.shown.isEmpty());
    ::close(listener);
}

} // namespace
} // namespace tombolix
