// The main window over the real selection: the start-up list and the "Select Files" dialog.

#include "shellfakes.h"

#include "shell/dialogselection.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

// ASSERT_TRUE leaves only this helper when the file cannot be opened; the calling test goes on.
// The file is closed, and so flushed, when QFile goes out of scope.
void writeText(const QString &path, const QByteArray &text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(DialogSelection, StartupListFillsTheSongListsBeforeTheWindowShows) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mid = dir.filePath(u"one.mid"_s);
    const QString wav = dir.filePath(u"two.wav"_s);
    const QString mid2 = dir.filePath(u"three.mid"_s);
    for (const QString &song : {mid, wav, mid2})
        writeText(song, "x");
    // A name with blanks arrives as several arguments joined back together.
    const QString list = dir.filePath(u"my songs.tb"_s);
    // A save list is one heading line and then one path per line. encodeName() gives the bytes the
    // file system uses, so the names also match where the temporary folder has characters outside
    // ASCII.
    writeText(list, "Tombolix Save List\n" + QFile::encodeName(mid) + "\n" + QFile::encodeName(wav) + "\n" +
                        QFile::encodeName(mid2) + "\n");

    Rig rig;
    rig.realSelection = std::make_unique<DialogSelection>();
    rig.build(list, [](Rig &) {});
    const Engine &engine = rig.form->engine();
    // The mixed list is split by kind and each part keeps its order in the file: "one.mid" and
    // "three.mid" stay in sequence although "two.wav" stood between them.
    EXPECT_EQ(engine.SelectedMIDIFileList(), (QStringList{mid, mid2}));
    EXPECT_EQ(engine.SelectedWAVFileList(), QStringList{wav});
    EXPECT_TRUE(rig.messages.shown.empty());
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(rig.form->windowTitle(), u"Tombolix"_s);
    // Random Play is on: the play orders are built, shuffled or not, over both songs.
    std::vector<qint16> slots(engine.order(Kind::MIDI).begin(), engine.order(Kind::MIDI).begin() + 2);
    // Sorting takes the shuffle out of the check: 0, 1 and 1, 0 both pass, while a repeated or
    // absent song, such as 0, 0, does not.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<qint16>{0, 1}));
}

// One list cannot be found and the other lacks the heading line. Each must give exactly one
// message with its own text and title, and leave both song lists empty.
TEST(DialogSelection, BrokenStartupListsAreReportedAndTheWindowStillStarts) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notAList = dir.filePath(u"notes.txt"_s);
    writeText(notAList, "shopping\n");
    struct Case {
        QString fileName;
        Message message;
    };
    const Case cases[] = {
        {dir.filePath(u"missing.tb"_s), {u"File does not exist"_s, u"Error"_s}},
        {notAList, {u"This is not a Tombolix Save List"_s, u"Error loading list"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName.toStdString());
        Rig rig;
        rig.realSelection = std::make_unique<DialogSelection>();
        rig.build(c.fileName, [](Rig &) {});
        ASSERT_EQ(rig.messages.shown.size(), 1u);
        EXPECT_EQ(rig.messages.shown[0], c.message);
        EXPECT_TRUE(rig.form->engine().SelectedMIDIFileList().isEmpty());
        EXPECT_TRUE(rig.form->engine().SelectedWAVFileList().isEmpty());
    }
}

TEST(DialogSelection, SelectFilesOpensOneModelessDialogThatGoesWithTheWindow) {
    Rig rig;
    rig.realSelection = std::make_unique<DialogSelection>();
    rig.build();
    rig.form->show();
    auto *selectFiles = rig.form->findChild<QAction *>(u"SelectFiles"_s);
    ASSERT_NE(selectFiles, nullptr);
    selectFiles->trigger();
    // The second trigger meets a dialog that is already open and must not make another, hence the
    // exact count of 1 below.
    selectFiles->trigger();
    const auto dialogs = rig.form->findChildren<FileSelectionForm *>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());
    EXPECT_FALSE(dialogs[0]->isModal());

    // The dialog has no close of its own in this test, so it can only be hidden by the exit, which
    // must also end the program once and not twice.
    rig.form->findChild<QAction *>(u"Exit"_s)->trigger();
    EXPECT_FALSE(dialogs[0]->isVisible());
    EXPECT_EQ(rig.ended, 1);
}

TEST(DialogSelection, SongsDroppedOnTheWindowBecomeTheSelectionAsAfterOk) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mid = dir.filePath(u"one.mid"_s);
    const QString wav = dir.filePath(u"two.wav"_s);
    const QString txt = dir.filePath(u"notes.txt"_s);
    for (const QString &file : {mid, wav, txt})
        writeText(file, "x");

    Rig rig;
    rig.realSelection = std::make_unique<DialogSelection>();
    rig.build();
    Engine &engine = rig.form->engine();
    // Old songs of both kinds go in first, so the checks after the drop can tell a replaced
    // selection from one that was added to.
    engine.setSongLists({u"/old/a.mid"_s}, {u"/old/b.wav"_s});
    // Both mode: both kinds are songs. A dialog left open is closed, as its selection is no longer ours.
    rig.form->findChild<QAction *>(u"BothDevicesSelect"_s)->trigger();
    rig.form->findChild<QAction *>(u"SelectFiles"_s)->trigger();
    // A QPointer, because the drop is expected to delete the dialog and a plain pointer could not
    // show that.
    QPointer<FileSelectionForm> dialog = rig.form->findChild<FileSelectionForm *>();
    ASSERT_TRUE(dialog);

    // Sends the two events a real drop brings, in their order. sendEvent() returns after the
    // window has handled the event, so data can live on the stack here.
    auto drop = [&](const QList<QUrl> &urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(rig.form.get(), &enter);
        // Holds for every drop in this test, even the one with only a text file: the window takes
        // the drag first and sorts out the songs at the drop.
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(rig.form.get(), &event);
    };
    drop({QUrl::fromLocalFile(mid), QUrl::fromLocalFile(txt), QUrl::fromLocalFile(wav)});
    // The closed dialog is deleted through a posted event, so that event has to be delivered
    // before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog);
    // Split as OK splits, and nothing starts.
    EXPECT_EQ(engine.SelectedMIDIFileList(), QStringList{mid});
    EXPECT_EQ(engine.SelectedWAVFileList(), QStringList{wav});
    EXPECT_FALSE(engine.isPlaying());
    // The drop held two songs and one text file, yet a single message is expected for all of it.
    ASSERT_EQ(rig.messages.shown.size(), 1u);
    EXPECT_EQ(rig.messages.shown[0].title, u"Tombolix"_s);

    // A drop with no song in it leaves the selection alone.
    rig.messages.shown.clear();
    drop({QUrl::fromLocalFile(txt)});
    // The MIDI list is still the one from the first drop, so a drop without songs neither empties
    // nor replaces it. The message list was cleared before, so the 1 below belongs to this drop.
    EXPECT_EQ(engine.SelectedMIDIFileList(), QStringList{mid});
    EXPECT_EQ(rig.messages.shown.size(), 1u);
}

TEST(DialogSelection, AListHandedOverClosesAnOpenDialog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mid = dir.filePath(u"one.mid"_s);
    writeText(mid, "x");
    const QString list = dir.filePath(u"handed.tb"_s);
    writeText(list, "Tombolix Save List\n" + QFile::encodeName(mid) + "\n");

    Rig rig;
    rig.realSelection = std::make_unique<DialogSelection>();
    rig.build();
    // This old song must be gone at the end. The last check compares the whole list, so a handed
    // list that was merely appended would fail.
    rig.form->engine().setSongLists({u"/old/a.mid"_s}, {});
    rig.form->findChild<QAction *>(u"SelectFiles"_s)->trigger();
    QPointer<FileSelectionForm> dialog = rig.form->findChild<FileSelectionForm *>();
    ASSERT_TRUE(dialog);
    // Called directly, as the receiver of a handed list would, so the test needs no second program
    // and no bus.
    rig.form->loadHandedList(list);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Its OK would have handed back the selection it opened with.
    EXPECT_FALSE(dialog);
    EXPECT_EQ(rig.form->engine().SelectedMIDIFileList(), QStringList{mid});
}

} // namespace
} // namespace tombolix::test
