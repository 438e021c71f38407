// Files, folders and list files dropped on the selection dialog's list: what becomes an entry, in what
// order, where it lands, and what the user is told of the rest.

#include "base/filebytes.h"
#include "selection/dropping.h"
#include "selection/entrylistmodel.h"
#include "selection/listfile.h"
#include "selectiontestsupport.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QListView>
#include <QMimeData>
#include <QPointer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::test;

namespace {

// The patterns are upper case while most file names in these tests are lower case, so a match
// shows that case is ignored. A semicolon joins two patterns into one filter.
const QString kMidi = u"*.MID"_s;
const QString kWav = u"*.WAV"_s;
const QString kBoth = u"*.MID;*.WAV"_s;

// The tests compare this text whole with the message shown, so a change of wording in the program
// has to be made here too. A count of 1 has its own sentence; other counts go into the plural one.
QString skippedText(int count)
{
    return count == 1 ? u"1 dropped item is not a song Tombolix can play and was skipped."_s
                      : u"%1 dropped items are not songs Tombolix can play and were skipped."_s.arg(count);
}

// A small collection: a folder of songs with subfolders, loose files, a list file, a folder without songs.
class Dropping : public InTemporaryFolder {
protected:
    // GoogleTest runs only the most derived SetUp, so the base class's has to be called by hand,
    // and first, since the folders made here go into its dir_.
    void SetUp() override
    {
        InTemporaryFolder::SetUp();
        // Names are given out of order, and sub2 is made before sub1, so that a listing in order
        // of creation would not pass for a sorted one. cover.jpg and .hidden.mid must turn up
        // neither as entries nor in the skipped count.
        songs_ = folder(u"songs"_s, {u"b.mid"_s, u"A.MID"_s, u"c.wav"_s, u"cover.jpg"_s, u".hidden.mid"_s});
        folder(u"songs/sub2"_s, {u"e.wav"_s});
        folder(u"songs/sub1"_s, {u"d.mid"_s});
        folder(u"nothing"_s, {u"readme.txt"_s});
        touch(dir_.path(), {u"loose.wav"_s, u"notes.txt"_s});
        // A link back up must not walk the tree again, nor for ever.
        ASSERT_EQ(::symlink("..", QFile::encodeName(songs_ + u"/sub2/up"_s).constData()), 0);
        // Nothing creates /far/x.mid or /far/y.wav: entries of a list file are expected to be
        // taken over without the files being there.
        writeBytes(path(u"list.tb"_s), "Tombolix Save List\r\n" + listItemBytes(u"/far/x.mid"_s) + "\r\n" +
                                           listItemBytes(u"/far/y.wav"_s) + "\r\n");
    }

    QString path(const QString &name) const { return dir_.filePath(name); }
    QUrl url(const QString &name) const { return QUrl::fromLocalFile(path(name)); }

    QString songs_;
    // Messages pile up over the drops of one test, so a test that checks a second drop by itself
    // clears `shown` first.
    RecordingMessages messages_;
};

TEST_F(Dropping, TakesSongsFoldersAndListFilesInDropOrderAndCountsTheRest)
{
    struct Case {
        const char *what;
        QString patterns;
        QList<QUrl> urls;
        QStringList full;  // relative to the test folder, or absolute
        // A dropped file or a folder's song shows its bare name, an entry from a list file its
        // whole path.
        QStringList shown;
        // Counts dropped items, not files within them: the songs folder holds cover.jpg and still
        // counts 0. In the mixed case notes.txt, the folder without songs, the missing gone.mid
        // and the remote address make 4.
        int skipped;
    };
    // The name ends in .mid and would match the pattern, so only its not being a local file can
    // keep it out.
    const QUrl remote(u"https://example.invalid/song.mid"_s);
    const Case cases[] = {
        {"a folder in MIDI mode: its files by name, then its subfolders'",
         kMidi,
         {url(u"songs"_s)},
         {u"songs/A.MID"_s, u"songs/b.mid"_s, u"songs/sub1/d.mid"_s},
         {u"A.MID"_s, u"b.mid"_s, u"d.mid"_s},
         0},
        {"the same folder in Both mode, the link back up passed over",
         kBoth,
         {url(u"songs"_s)},
         {u"songs/A.MID"_s, u"songs/b.mid"_s, u"songs/c.wav"_s, u"songs/sub1/d.mid"_s, u"songs/sub2/e.wav"_s},
         {u"A.MID"_s, u"b.mid"_s, u"c.wav"_s, u"d.mid"_s, u"e.wav"_s},
         0},
        {"files, a list file and things that are no songs, in the order dropped",
         kBoth,
         {url(u"notes.txt"_s), url(u"loose.wav"_s), url(u"list.tb"_s), url(u"nothing"_s), url(u"gone.mid"_s),
          remote, url(u"songs/sub1/d.mid"_s)},
         {u"loose.wav"_s, u"/far/x.mid"_s, u"/far/y.wav"_s, u"songs/sub1/d.mid"_s},
         {u"loose.wav"_s, u"/far/x.mid"_s, u"/far/y.wav"_s, u"d.mid"_s},
         4},
        {"a sound file in MIDI mode is no song there", kMidi, {url(u"loose.wav"_s)}, {}, {}, 1},
        {"WAV mode matches the pattern whatever the case", kWav, {url(u"songs/c.wav"_s)}, {u"songs/c.wav"_s}, {u"c.wav"_s}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        messages_.shown.clear();
        EntryListModel entries;
        const int added = dropEntries(entries, 0, c.urls, c.patterns, messages_);
        QStringList expected;
        for (const QString &entry : c.full)
            expected.append(entry.startsWith(u'/') ? entry : path(entry));
        EXPECT_EQ(entries.full(), expected);
        EXPECT_EQ(entries.shown(), c.shown);
        EXPECT_EQ(added, expected.size());
        if (c.skipped == 0) {
            EXPECT_TRUE(messages_.shown.empty());
        } else {
            // However many items were skipped, they are told in a single message. The assertion
            // also guards the index below.
            ASSERT_EQ(messages_.shown.size(), 1);
            EXPECT_EQ(messages_.shown[0], (Message{skippedText(c.skipped), u"Tombolix"_s}));
        }
    }
}

TEST_F(Dropping, ABrokenListFileIsToldAsLoadListTellsIt)
{
    // The first line is not the header that a list file starts with, so reading it fails.
    writeBytes(path(u"bad.tb"_s), "shopping\r\n");
    EntryListModel entries;
    // The broken list does not end the drop: loose.wav after it still goes in. Nor is the list
    // counted as skipped too, or there would be a second message.
    dropEntries(entries, 0, {url(u"bad.tb"_s), url(u"loose.wav"_s)}, kBoth, messages_);
    EXPECT_EQ(entries.full(), QStringList{path(u"loose.wav"_s)});
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_EQ(messages_.shown[0], (Message{u"This is not a Tombolix Save List"_s, u"Error loading list"_s}));
}

TEST_F(Dropping, LandsAtTheRowAndStopsWhereTheSelectionIsFull)
{
    EntryListModel entries;
    // The shown names come first, the full paths second.
    entries.append({u"x"_s, u"y"_s}, {u"/x"_s, u"/y"_s});
    // Row 1 lies between x and y. Both songs land there in drop order, so the second does not push
    // in ahead of the first.
    dropEntries(entries, 1, {url(u"songs/sub1/d.mid"_s), url(u"loose.wav"_s)}, kBoth, messages_);
    EXPECT_EQ(entries.full(), (QStringList{u"/x"_s, path(u"songs/sub1/d.mid"_s), path(u"loose.wav"_s), u"/y"_s}));

    // Room for one more: the first song of the folder goes in, the rest is said to be left out.
    EntryListModel nearlyFull;
    QStringList many;
    for (int i = 0; i < EntryListModel::kMaxEntries - 1; ++i)
        many.append(u"/s%1.wav"_s.arg(i));
    nearlyFull.append(many, many);
    messages_.shown.clear();
    // The folder offers A.MID, b.mid and sub1/d.mid, but with kMaxEntries - 1 entries present only
    // the first fits, so the call returns 1.
    EXPECT_EQ(dropEntries(nearlyFull, 0, {url(u"songs"_s)}, kMidi, messages_), 1);
    EXPECT_EQ(nearlyFull.full().first(), path(u"songs/A.MID"_s));
    EXPECT_EQ(nearlyFull.rowCount(), EntryListModel::kMaxEntries);
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_TRUE(messages_.shown[0].text.startsWith(u"The selection is full"_s));
}

TEST_F(Dropping, KeepsTheBytesOfANameThatIsNotUtf8)
{
    // In UTF-8 the byte E9 opens a three-byte sequence, and the full stop after it cannot continue
    // one, so the name is not valid UTF-8.
    const QByteArray name = "caf\xe9.mid";
    const QByteArray bytes = QFile::encodeName(dir_.path()) + '/' + name;
    // Created through the system call, which takes the bytes as they are, without a QString in
    // between.
    const int fd = ::open(bytes.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Percent-encoding turns E9 into %E9 and leaves the slashes alone. The result is plain ASCII,
    // so fromLatin1 loses nothing and the URL still carries the original byte.
    const QUrl dropped(u"file://"_s + QString::fromLatin1(bytes.toPercentEncoding("/")));
    EntryListModel entries;
    dropEntries(entries, 0, {dropped}, kMidi, messages_);
    ASSERT_EQ(entries.full().size(), 1);
    EXPECT_EQ(pathBytes(entries.full()[0]), bytes);
    EXPECT_TRUE(messages_.shown.empty());
    // QTemporaryDir cannot name it to remove it.
    ::unlink(bytes.constData());
}

// Through the dialog's own list, as a file manager's drop arrives.
TEST_F(Dropping, TheDialogsListTakesADropWhereItFalls)
{
    ListOrderRig rig;
    SelectionState state;
    ScriptedFileDialogs dialogs;
    // The dialog's list opens with these three entries, MIDI before WAV, which makes three.wav row
    // 2.
    rig.engine.setSongLists({u"/m/one.mid"_s, u"/m/two.mid"_s}, {u"/w/three.wav"_s});
    QPointer<FileSelectionForm> form = new FileSelectionForm(rig.engine, state, messages_, dialogs, nullptr,
                                                             [] { return QList<Volume>(); });
    form->show();
    auto *list = form->findChild<QListView *>(u"SelectedFiles"_s);
    ASSERT_NE(list, nullptr);
    // An item view handles drags on its viewport, and visualRect gives positions in the viewport's
    // coordinates.
    QWidget *target = list->viewport();

    // As a drag arrives: it enters, moves to the spot, drops. True when the list took it.
    auto dropAt = [&](const QPoint &where, const QMimeData &data) {
        QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // A widget that refuses the enter event gets no move or drop from a real drag, so the
        // sequence ends here as well.
        if (!enter.isAccepted())
            return false;
        QDragMoveEvent move(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent drop(QPointF(where), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        return drop.isAccepted();
    };

    // Below the last entry: at the end. The dialog shows MIDI files here, so MIDI files are its songs.
    QMimeData one;
    one.setUrls({url(u"songs/b.mid"_s)});
    // Four pixels under the last row's bottom edge, where no entry lies. The check that follows
    // makes sure the point is still inside the viewport.
    const QPoint belowLast = list->visualRect(list->model()->index(2, 0)).bottomLeft() + QPoint(2, 4);
    ASSERT_LT(belowLast.y(), target->height());
    EXPECT_TRUE(dropAt(belowLast, one));
    EXPECT_EQ(form->CompleteFileList(),
              (QStringList{u"/m/one.mid"_s, u"/m/two.mid"_s, u"/w/three.wav"_s, path(u"songs/b.mid"_s)}));

    // On an entry: before it.
    QMimeData two;
    two.setUrls({url(u"songs/sub1/d.mid"_s), url(u"notes.txt"_s)});
    // Row 1 is two.mid, so d.mid goes in between one.mid and two.mid, while notes.txt is only
    // counted as skipped.
    EXPECT_TRUE(dropAt(list->visualRect(list->model()->index(1, 0)).center(), two));
    EXPECT_EQ(form->CompleteFileList(), (QStringList{u"/m/one.mid"_s, path(u"songs/sub1/d.mid"_s), u"/m/two.mid"_s,
                                                     u"/w/three.wav"_s, path(u"songs/b.mid"_s)}));
    // The dialog's state keeps up with each drop: 3 entries at the start, 1 from the first drop
    // and 1 from the second.
    EXPECT_EQ(state.TotalFileCount, 5);
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_EQ(messages_.shown[0].text, skippedText(1));

    // Text without files is refused.
    QMimeData text;
    text.setText(u"hello"_s);
    EXPECT_FALSE(dropAt(belowLast, text));
    EXPECT_EQ(form->CompleteFileList().size(), 5);
    // Nothing reached the engine before OK.
    EXPECT_EQ(rig.engine.SelectedMIDIFileList(), (QStringList{u"/m/one.mid"_s, u"/m/two.mid"_s}));
    // The QPointer is null if the form is already gone, and deleting null does nothing.
    delete form.data();
}

} // namespace
