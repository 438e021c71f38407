// Drives, folder reading and pattern matching, and the file dialogs' filter.

#include "filedialogs.h"
#include "folders.h"
#include "selectiontestsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

QStringList roots(const QList<Volume> &drives)
{
    QStringList paths;
    for (const Volume &drive : drives)
        paths.append(drive.rootPath);
    return paths;
}

TEST(Drives, RootFirstEachOnceSorted)
{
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

TEST(Folders, ReadingSortsCaseInsensitivelyAndLeavesHiddenOut)
{
    QTemporaryDir dir;
    test::touch(dir.path(), {u"b.mid"_s, u"A.MID"_s, u"c.wav"_s, u".hidden.mid"_s, u"a.mid"_s});
    QDir(dir.path()).mkdir(u"Zeta"_s);
    QDir(dir.path()).mkdir(u"alpha"_s);
    QDir(dir.path()).mkdir(u".git"_s);
    const FolderContents contents = readFolder(dir.path());
    EXPECT_EQ(contents.folders, (QStringList{u"alpha"_s, u"Zeta"_s}));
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
    EXPECT_FALSE(isReadableFolder(QString()));
}

TEST(Folders, PatternsMatchCaseInsensitively)
{
    const QStringList names{u"a.mid"_s, u"B.MID"_s, u"c.Mid"_s, u"d.wav"_s, u"E.WAV"_s, u"f.midi"_s, u"g.txt"_s,
                            u"mid"_s};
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
}

TEST(FileDialogFilter, BecomesQtNameFilters)
{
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
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
