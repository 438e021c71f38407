// Folder navigation without the dialog: restoring the last folder, changing the drive and their
// fall-backs when a drive or folder cannot be read.

#include "selection/foldernavigator.h"
#include "selectiontestsupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::test;

namespace {

// Runs a FolderNavigator over real temporary folders and deletes some of them where a case needs a
// place that cannot be read. The fixture supplies the volume list and records the messages, so a
// test checks both where the navigator ended up and what it told the user. The fall-back starts
// from the process's working folder, so tests that rely on it set that first.
const Message kDriveNotAvailable{u"Drive not available"_s, u"Error"_s};

class Navigation : public InTemporaryFolder {
protected:
    // The callback reads volumes_ when it is called, so a test fills the list first. It captures
    // this, so a navigator must not outlive the fixture.
    FolderNavigator navigator() { return FolderNavigator(messages_, [this] { return volumes_; }); }
    // drive() is an index into drives(); comparing root paths keeps the tests independent of the
    // position.
    static QString driveShown(const FolderNavigator &nav) { return nav.drives()[nav.drive()].rootPath; }

    RecordingMessages messages_;
    QList<Volume> volumes_;
};

TEST_F(Navigation, RestoresThePreviousFolderOnItsDrive)
{
    const QString usb = folder(u"usb"_s);
    const QString songs = folder(u"usb/songs"_s, {u"a.mid"_s, u"b.wav"_s});
    folder(u"usb/songs/inner"_s);
    // Both volumes hold the songs folder; the deeper one, usb, has to win over the root.
    volumes_ = {{u"/"_s, {}}, {usb, u"STICK"_s}};
    FolderNavigator nav = navigator();
    nav.restore(songs);
    EXPECT_TRUE(messages_.shown.isEmpty());
    EXPECT_EQ(nav.dirPath(), songs);
    EXPECT_EQ(driveShown(nav), usb);
    EXPECT_EQ(nav.subfolders(), QStringList{u"inner"_s});
    EXPECT_EQ(nav.fileNames(), QStringList{u"a.mid"_s}); // "*.mid" until a pattern is set
    nav.setPattern(u"*.MID;*.WAV"_s);
    EXPECT_EQ(nav.fileNames(), (QStringList{u"a.mid"_s, u"b.wav"_s}));
}

TEST_F(Navigation, AnUnreachablePreviousFolderFallsBackToDriveC)
{
    const QString usb = folder(u"usb"_s);
    const QString gone = folder(u"usb/songs"_s);
    const QString work = folder(u"work"_s);
    ASSERT_TRUE(QDir::setCurrent(work));
    // The second case deletes usb while volumes_ still lists it: the drive is known but
    // unreadable.
    const struct {
        const char *name;
        QString previous;
        bool removeDrive;
    } cases[] = {
        {"folder gone", folder(u"old"_s) + u"/missing"_s, false},
        {"drive removed", gone, true},
        {"from another system", u"D:\\Music"_s, false},
    };
    for (const auto &c : cases) {
        volumes_ = {{u"/"_s, {}}, {usb, {}}};
        if (c.removeDrive) {
            ASSERT_TRUE(QDir(usb).removeRecursively());
        }
        // The cases share one recorder; uncleared, the second would find two messages.
        messages_.shown.clear();
        FolderNavigator nav = navigator();
        nav.restore(c.previous);
        EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable}) << c.name;
        // Drive "c" is the root volume; its current folder is the working folder, which it holds.
        EXPECT_EQ(driveShown(nav), u"/"_s) << c.name;
        EXPECT_EQ(nav.dirPath(), work) << c.name;
    }
}

TEST_F(Navigation, FallBackEndsOnTheHomeFolderWhenDriveCCannotBeRead)
{
    const QString work = folder(u"work"_s);
    ASSERT_TRUE(QDir::setCurrent(work));
    ASSERT_TRUE(QDir(work).removeRecursively()); // the working folder itself is gone
    FolderNavigator nav = navigator();
    nav.restore(dir_.filePath(u"missing"_s));
    // Missing folder, missing working folder, then home: the whole chain reports once, not once
    // per step.
    EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable});
    EXPECT_EQ(nav.dirPath(), cleanFolderPath(QDir::homePath()));
}

TEST_F(Navigation, ChangingToAnUnreadableDriveWhenNothingBehindIsReadable)
{
    const QString dead = folder(u"dead"_s);
    const QString work = folder(u"work"_s);
    const QString songs = folder(u"songs"_s);
    ASSERT_TRUE(QDir::setCurrent(work));
    volumes_ = {{u"/"_s, {}}, {dead, {}}};
    FolderNavigator nav = navigator();
    nav.restore({});
    ASSERT_TRUE(nav.setDirListPath(songs));
    // Neither the drive chosen, nor the working folder, nor the folder shown can be read any more.
    ASSERT_TRUE(QDir(dead).removeRecursively());
    ASSERT_TRUE(QDir(work).removeRecursively());
    ASSERT_TRUE(QDir(songs).removeRecursively());
    // Index 1 is the dead folder, as the root comes first. Nothing cleared the recorder, so the
    // single message expected next also shows that restoring an empty path reported nothing.
    nav.changeDrive(1);
    EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable});
    EXPECT_EQ(nav.dirPath(), cleanFolderPath(QDir::homePath()));
    EXPECT_EQ(driveShown(nav), nav.drives()[driveOf(nav.drives(), QDir::homePath())].rootPath);
}

TEST_F(Navigation, AFolderThatWentAwayIsReportedAndNothingMoves)
{
    const QString top = folder(u"top"_s);
    const QString inner = folder(u"top/inner"_s);
    FolderNavigator nav = navigator();
    ASSERT_TRUE(nav.setDirListPath(top));
    // Removed only after top is shown, so that the folder vanishes between listing and entering.
    ASSERT_TRUE(QDir(inner).removeRecursively());
    EXPECT_FALSE(nav.enterFolder(inner));
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_EQ(messages_.shown[0].title, u"Error"_s);
    EXPECT_EQ(nav.dirPath(), top);
    EXPECT_FALSE(nav.setDirListPath(inner));
    EXPECT_EQ(nav.dirPath(), top);
}

} // namespace
