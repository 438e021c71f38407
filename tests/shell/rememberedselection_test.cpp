// The selection kept between runs: the file written and removed at exit, and what the window loads at
// start-up, over the recorders.

#include "selection/listfile.h"
#include "shell/rememberedselection.h"
#include "shellfakes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

TEST(RememberedSelection, SitsBesideTheSettingsFile)
{
    EXPECT_EQ(rememberedSelectionPath(u"/home/me/.config/Quillmoor/Tombolix.reg"_s),
              u"/home/me/.config/Quillmoor/Tombolix Selection.tb"_s);
}

TEST(RememberedSelection, IsWrittenMidiFirstAndRemovedWhenNotKept)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"not/yet/there/Tombolix Selection.tb"_s);
    const QStringList midi{u"/m/b.mid"_s, u"/m/a, with comma.mid"_s};
    const QStringList wav{u"/w/x.flac"_s, u"/w/\"quoted\".wav"_s, u"/w/y.wav"_s};
    ASSERT_TRUE(storeRememberedSelection(path, midi, wav, true));
    const ListReadResult read = readListFile(path, 100);
    ASSERT_EQ(read.status, ListReadResult::Status::Loaded);
    // In order, MIDI first; the one a list file cannot hold is left out, the rest kept.
    EXPECT_EQ(read.entries, (QStringList{u"/m/b.mid"_s, u"/m/a, with comma.mid"_s, u"/w/x.flac"_s, u"/w/y.wav"_s}));

    // An empty selection is a header alone.
    ASSERT_TRUE(storeRememberedSelection(path, {}, {}, true));
    EXPECT_EQ(readListFile(path, 100).status, ListReadResult::Status::Loaded);
    EXPECT_TRUE(readListFile(path, 100).entries.isEmpty());

    ASSERT_TRUE(storeRememberedSelection(path, midi, wav, false));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(storeRememberedSelection(path, midi, wav, false)) << "nothing to remove is no failure";
}

TEST(RememberedSelection, AFolderThatCannotBeMadeFailsAndLeavesNothing)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(u"file"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath(u"file/Tombolix Selection.tb"_s);
    EXPECT_FALSE(storeRememberedSelection(path, {u"/m/a.mid"_s}, {}, true));
    EXPECT_FALSE(QFile::exists(path));
}

// What the start-up sequence loads: the command line's list, else the kept selection when the mark is on
// and the file is there.
TEST(RememberedSelection, TheStartLoadsItOnlyWithoutACommandLineAndWithTheMarkOn)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath(u"Tombolix Selection.tb"_s);
    const struct {
        const char *what;
        bool fileThere;
        bool mark;
        QString commandLine;
        QStringList loads;
    } cases[] = {
        {"kept and wanted", true, true, {}, {kept}},
        {"the command line wins", true, true, u"/lists/mine.tb"_s, {u"/lists/mine.tb"_s}},
        {"the mark off", true, false, {}, {}},
        {"a first run has none", false, true, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(kept);
        if (c.fileThere) {
            ASSERT_TRUE(storeRememberedSelection(kept, {u"/m/a.mid"_s}, {}, true));
        }
        Rig rig;
        rig.rememberedSelection = kept;
        rig.build(c.commandLine, [&c](Rig &r) {
            Options stored;
            stored.RememberSelection = c.mark;
            r.settings->stored = stored;
        });
        QStringList loads;
        for (const QString &line : rig.log.filter(u"selection.loadStartupList "_s))
            loads.append(line.mid(QStringLiteral("selection.loadStartupList ").size()));
        EXPECT_EQ(loads, c.loads);
        EXPECT_TRUE(rig.messages.shown.isEmpty());
    }
}

// At exit the selection is kept only when the settings are saved, and removed when the mark is off.
TEST(RememberedSelection, TheExitKeepsItWithTheSettings)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath(u"Tombolix Selection.tb"_s);
    const struct {
        const char *what;
        bool saveSettings;
        bool mark;
        bool fileAfter;
    } cases[] = {
        {"saved and kept", true, true, true},
        {"Save Settings off: the earlier file stays as it was", false, true, true},
        {"the mark off: removed", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(storeRememberedSelection(kept, {u"/earlier.mid"_s}, {}, true));
        Rig rig;
        rig.rememberedSelection = kept;
        rig.build(u"/lists/any.tb"_s, [](Rig &) {});
        Options options = rig.form->engine().options();
        options.SaveSettings = c.saveSettings;
        options.RememberSelection = c.mark;
        rig.form->engine().setOptions(options);
        rig.form->engine().setSongLists({u"/m/one.mid"_s}, {u"/w/two.ogg"_s});
        rig.form->runExitSequence();
        EXPECT_EQ(QFile::exists(kept), c.fileAfter);
        if (c.fileAfter) {
            EXPECT_EQ(readListFile(kept, 10).entries,
                      c.saveSettings ? (QStringList{u"/m/one.mid"_s, u"/w/two.ogg"_s}) : QStringList{u"/earlier.mid"_s});
        }
    }
}

} // namespace
} // namespace tombolix::test
