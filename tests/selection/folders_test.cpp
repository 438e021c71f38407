// Drives, folder reading and pattern matching, and the file dialogs' filter.

#include "base/filebytes.h"
#include "selection/filedialogs.h"
#include "selection/folders.h"
#include "selectiontestsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <future>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

// Checks the free functions behind the folder selection, mostly with tables of input and expected
// result. Mount table text is parsed into mount points, filtered to those a user would call a
// drive, probed for an answer within a time limit, and turned into a sorted drive list in which a
// path finds its drive. Other tests read real temporary folders, match names against patterns and
// translate dialog filters. Most drive tests work on made-up mounts, while a few also ask the
// machine they run on, so those expect little beyond a root. This helper reduces volumes to their
// paths, in order, for comparison.
QStringList roots(const QList<Volume> &drives)
{
    QStringList paths;
    for (const Volume &drive : drives)
        paths.append(drive.rootPath);
    return paths;
}

TEST(Drives, RootFirstEachOnceSorted)
{
    // The stick comes twice, once with a trailing slash and no label. Both spellings are one
    // drive, so four volumes give three drives, and the label STICK has to survive the merge.
    const QList<Volume> drives =
        driveList({{u"/media/usb"_s, u"STICK"_s}, {u"/"_s, u"system"_s}, {u"/home"_s, {}}, {u"/media/usb/"_s, {}}});
    EXPECT_EQ(roots(drives), (QStringList{u"/"_s, u"/home"_s, u"/media/usb"_s}));
    EXPECT_EQ(drives[0].label, u"system"_s);
    EXPECT_EQ(drives[2].label, u"STICK"_s);
    // With no volumes at all the root still stands for drive "c".
    EXPECT_EQ(roots(driveList({})), QStringList{u"/"_s});
}

TEST(Drives, AFoldersDriveIsTheVolumeHoldingIt)
{
    // The root is not passed in, yet the first two cases expect it: driveList adds it. Volumes
    // nest here, and the innermost one wins: /home/user/nfs/songs lies in /, /home and
    // /home/user/nfs, and belongs to the last.
    const QList<Volume> drives = driveList({{u"/home"_s, {}}, {u"/home/user/nfs"_s, {}}, {u"/media/usb"_s, {}}});
    const struct {
        QString path;
        QString drive;
    } cases[] = {
        {u"/"_s, u"/"_s},
        {u"/usr/share"_s, u"/"_s},
        {u"/home"_s, u"/home"_s},
        {u"/home/user/music"_s, u"/home"_s},
        {u"/home/user/nfs/songs"_s, u"/home/user/nfs"_s},
        {u"/homework"_s, u"/"_s}, // a shared prefix is not containment
        {u"/media/usb/"_s, u"/media/usb"_s},
        {u"/media/usb/../usb/x"_s, u"/media/usb"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(drives[driveOf(drives, c.path)].rootPath, c.drive) << c.path.toStdString();
}

TEST(Drives, TheMountTableOffersWhatAUserCallsADrive)
{
    // A desktop with snaps, Docker, a USB stick, a network share and the usual kernel mounts.
    const QByteArray table = "/dev/sda2 / ext4 rw,relatime 0 0\n"
                             "proc /proc proc rw 0 0\n"
                             "sysfs /sys sysfs rw 0 0\n"
                             "devtmpfs /dev devtmpfs rw 0 0\n"
                             "tmpfs /run tmpfs rw 0 0\n"
                             "tmpfs /run/user/1000 tmpfs rw 0 0\n"
                             "/dev/sda3 /home ext4 rw 0 0\n"
                             "/dev/sda1 /boot/efi vfat rw 0 0\n"
                             "/dev/loop3 /snap/core22/1380 squashfs ro 0 0\n"
                             "/dev/loop4 /snap/firefox/4173 squashfs ro 0 0\n"
                             "overlay /var/lib/docker/overlay2/3f1c/merged overlay rw 0 0\n"
                             "/dev/sda3 /var/lib/docker/volumes/db/_data ext4 rw 0 0\n"
                             "nsfs /run/docker/netns/1a2b nsfs rw 0 0\n"
                             "/dev/sdb1 /media/me/MY\\040STICK vfat rw 0 0\n"
                             "/dev/sdc1 /run/media/me/CARD exfat rw 0 0\n"
                             "server:/music /mnt/music nfs4 rw 0 0\n"
                             "//nas/share /mnt/nas cifs rw 0 0\n"
                             "gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw 0 0\n"
                             "/dev/sdd1 /mnt/Caf\xe9 ext4 rw 0 0\n"
                             "garbage\n"
                             "\n";
    const QList<MountPoint> mounts = parseMountTable(table);
    // The table has 21 lines; the garbage and the empty one are dropped without shifting the rest,
    // so the indexes below count from 0 over the valid lines.
    ASSERT_EQ(mounts.size(), 19);
    // Mount tables write a space in a path as the octal escape \040, since spaces separate the
    // fields.
    EXPECT_EQ(mounts[13].rootPath, u"/media/me/MY STICK"_s);
    EXPECT_EQ(mounts[15].type, QByteArray("nfs4"));
    // The byte e9 alone is not valid UTF-8. The path must still turn back into the same bytes, or
    // the folder could not be opened.
    EXPECT_EQ(pathBytes(mounts[18].rootPath), QByteArray("/mnt/Caf\xe9"));
    QStringList drives;
    for (const MountPoint &mount : mounts) {
        // The file system type alone does not decide: /boot/efi is vfat like the stick, and the
        // Docker volume is ext4 on the same device as /home, yet both are left out for where they
        // are mounted. Of 19 mounts, 7 remain.
        if (isUserDrive(mount))
            drives.append(mount.rootPath);
    }
    EXPECT_EQ(drives, (QStringList{u"/"_s, u"/home"_s, u"/media/me/MY STICK"_s, u"/run/media/me/CARD"_s,
                                   u"/mnt/music"_s, u"/mnt/nas"_s, mounts[18].rootPath}));
    // The root is always a drive, also as a container's overlay.
    EXPECT_TRUE(isUserDrive({u"/"_s, "overlay", "overlay"}));
}

TEST(Drives, AVolumeThatDoesNotAnswerIsLeftOutAndHoldsNothingUp)
{
    std::promise<void> release;
    // The probe captures this future by value, so its closure holds its own share of the state the
    // stuck call waits on.
    const std::shared_future<void> released = release.get_future().share();
    const QList<MountPoint> mounts = {{u"/"_s, "ext4", "/dev/sda2"},
                                      {u"/mnt/dead"_s, "nfs4", "gone:/music"},
                                      {u"/media/stick"_s, "vfat", "/dev/sdb1"},
                                      {u"/mnt/unready"_s, "cifs", "//nas/x"},
                                      {u"/proc"_s, "proc", "proc"}};
    // Atomic because a probe can still be running in another thread while the test goes on.
    std::atomic<int> probed{0};
    const auto probe = [released, &probed](const QString &root) -> std::optional<Volume> {
        ++probed;
        if (root == u"/mnt/dead")
            released.wait(); // a share whose server went away: the call does not return
        // Unlike the dead share, this one answers at once, but with no volume. Both ways of
        // failing must leave the drive out.
        if (root == u"/mnt/unready")
            return std::nullopt;
        return Volume{root, {}};
    };
    // The dead share is released only after this call, so the call has to give up on it when the
    // limit passes; waiting for every probe to end would hang the test.
    const QList<Volume> volumes = probeVolumes(mounts, probe, std::chrono::milliseconds(300));
    EXPECT_EQ(roots(volumes), (QStringList{u"/"_s, u"/media/stick"_s}));
    // Five mounts, four probes: only /proc is skipped. The dead share counts too, because the
    // counter rises before the wait.
    EXPECT_EQ(probed.load(), 4) << "pseudo file systems are not even asked";
    release.set_value(); // lets the stuck probe end before `probed` goes
    // The test has no handle to join the stuck probe with, so it allows it a moment to return.
    QThread::msleep(50);
}

TEST(Drives, TheMountedVolumesIncludeTheRoot)
{
    // Reads the real machine, so only the root can be expected by name; whatever else is offered
    // must be readable.
    const QList<Volume> volumes = mountedVolumes();
    EXPECT_TRUE(roots(volumes).contains(u"/"_s));
    for (const Volume &volume : volumes)
        EXPECT_TRUE(isReadableFolder(volume.rootPath)) << volume.rootPath.toStdString();
}

TEST(Drives, TheRootIsADriveWhenTheMountTableHasNoEntryForIt)
{
    // Mount tables as a chroot, a bare container and an ordinary machine show them.
    const struct {
        const char *what;
        QByteArray table;
    } cases[] = {
        {"empty", ""},
        {"a chroot: only what was bound in", "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n"
                                             "/dev/sda2 /srv/music ext4 rw 0 0\n"},
        {"no entry but a pseudo file system", "tmpfs /dev/shm tmpfs rw 0 0\n"},
        {"an ordinary root", "/dev/sda1 / ext4 rw 0 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QList<MountPoint> mounts = withRoot(parseMountTable(c.table));
        ASSERT_FALSE(mounts.isEmpty());
        // Exactly one: the first three tables need the root added, while the last has it already
        // and must not get a second.
        EXPECT_EQ(std::count_if(mounts.cbegin(), mounts.cend(),
                                [](const MountPoint &m) { return m.rootPath == u"/"_s; }),
                  1);
        const QList<Volume> volumes = volumesOfMountTable(c.table, std::chrono::seconds(5));
        ASSERT_FALSE(volumes.isEmpty());
        // Only the front is checked, because whether /srv/music exists depends on the machine.
        EXPECT_EQ(volumes.front().rootPath, u"/"_s);
        EXPECT_EQ(driveList(volumes).front().rootPath, u"/"_s);
    }
}

TEST(Folders, ReadingSortsCaseInsensitivelyAndLeavesHiddenOut)
{
    QTemporaryDir dir;
    test::touch(dir.path(), {u"b.mid"_s, u"A.MID"_s, u"c.wav"_s, u".hidden.mid"_s, u"a.mid"_s});
    QDir(dir.path()).mkdir(u"Zeta"_s);
    QDir(dir.path()).mkdir(u"alpha"_s);
    QDir(dir.path()).mkdir(u".git"_s);
    const FolderContents contents = readFolder(dir.path());
    // Plain character order would put Zeta first, as capitals sort before small letters.
    EXPECT_EQ(contents.folders, (QStringList{u"alpha"_s, u"Zeta"_s}));
    // A.MID and a.mid are equal when case is ignored, yet both must be kept; this needs a file
    // system that tells them apart.
    EXPECT_EQ(contents.files, (QStringList{u"A.MID"_s, u"a.mid"_s, u"b.mid"_s, u"c.wav"_s}));
}

TEST(Folders, ReadableFolders)
{
    QTemporaryDir dir;
    test::touch(dir.path(), {u"file.mid"_s});
    EXPECT_TRUE(isReadableFolder(dir.path()));
    EXPECT_TRUE(isReadableFolder(u"/"_s));
    EXPECT_FALSE(isReadableFolder(dir.filePath(u"file.mid"_s)));
    EXPECT_FALSE(isReadableFolder(dir.filePath(u"gone"_s)));
    // QDir takes an empty path for the current folder, so the empty string has to be refused
    // explicitly or by other means.
    EXPECT_FALSE(isReadableFolder(QString()));
}

TEST(Folders, PatternsMatchCaseInsensitively)
{
    const QStringList names{u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s, u"d.wav"_s, u"E.WAV"_s, u"f.midi"_s, u"g.txt"_s,
                            u"mid"_s};
    // A pattern covers the whole name: *.mid takes neither f.midi nor the dotless mid. Blanks
    // after a semicolon are ignored, and an empty pattern matches nothing rather than everything.
    const struct {
        QString patterns;
        QStringList expected;
    } cases[] = {
        {u"*.MID"_s, {u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s}},
        {u"*.mid"_s, {u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s}},
        {u"*.WAV"_s, {u"d.wav"_s, u"E.WAV"_s}},
        {u"*.MID;*.WAV"_s, {u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s, u"d.wav"_s, u"E.WAV"_s}},
        {u"*.MID; *.WAV"_s, {u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s, u"d.wav"_s, u"E.WAV"_s}},
        {u"?.txt"_s, {u"g.txt"_s}},
        {QString(), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(matchingNames(names, c.patterns), c.expected) << c.patterns.toStdString();

    // Plain extensions and other wildcards together, names with more than one dot or none.
    const QStringList more{u"x.tar.MID"_s, u"y.mid.txt"_s, u"song.FLAC"_s, u"Track.Ogg"_s, u"noext"_s,
                           u"z.tar.gz"_s, u"w."_s, u"été.Flac"_s};
    // Results keep the order of the names, not of the patterns: noext;*.FLAC gives song.FLAC
    // first. *.* really asks for a dot, so noext drops out, while w. stays because the star may
    // match nothing.
    const struct {
        QString patterns;
        QStringList expected;
    } mixed[] = {
        {u"*.mid;*.flac;*.ogg"_s, {u"x.tar.MID"_s, u"song.FLAC"_s, u"Track.Ogg"_s, u"été.Flac"_s}},
        {u"*.tar.gz;*.MID"_s, {u"x.tar.MID"_s, u"z.tar.gz"_s}},
        {u"*.*"_s, {u"x.tar.MID"_s, u"y.mid.txt"_s, u"song.FLAC"_s, u"Track.Ogg"_s, u"z.tar.gz"_s, u"w."_s,
                    u"été.Flac"_s}},
        {u"*"_s, more},
        {u"*.m?d;*.OGG"_s, {u"x.tar.MID"_s, u"Track.Ogg"_s}},
        {u"noext;*.FLAC"_s, {u"song.FLAC"_s, u"noext"_s, u"été.Flac"_s}},
    };
    for (const auto &c : mixed)
        EXPECT_EQ(matchingNames(more, c.patterns), c.expected) << c.patterns.toStdString();
}

TEST(FileDialogFilter, BecomesQtNameFilters)
{
    // Input alternates label and patterns, split by |. Qt wants the patterns in brackets,
    // separated by spaces, with ;; between filters. A bracketed part in the label is replaced, not
    // doubled, and *.* becomes * so that names without a dot are shown too.
    const struct {
        QString filter;
        QString expected;
    } cases[] = {
        {u"Tombolix List Files (*.tb)|*.tb|All Files (*.*)|*.*"_s, u"Tombolix List Files (*.tb);;All Files (*)"_s},
        {u"Songs|*.mid;*.wav"_s, u"Songs (*.mid *.wav)"_s},
        {u"Lists (*.tb)|*.tb"_s, u"Lists (*.tb)"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qtNameFilter(c.filter), c.expected) << c.filter.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    // Made before the tests and alive until they end, for Qt code that expects an application
    // object; no widgets are created, so the core class is enough.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
