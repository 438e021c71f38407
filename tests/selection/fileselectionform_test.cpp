// The selection dialog: layout, list operations, OK and Cancel, list files through the buttons, folder
// navigation and its fall-backs, the start-up list.

#include "selection/entrylistmodel.h"
#include "selection/filedialogs.h"
#include "selection/listfile.h"
#include "selection/startuplist.h"
#include "selectiontestsupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <set>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::test;

namespace {

// Defined ahead of the messages that copy it: namespace-scope objects in one source file are
// initialised in the order of their definitions, so moving it below them would have them copy an
// unconstructed string.
const QString kError = u"Error"_s;
const Message kDriveNotAvailable{u"Drive not available"_s, kError};
const Message kBadFile{u"Bad File"_s, kError};
const Message kNotAList{u"This is not a Tombolix Save List"_s, u"Error loading list"_s};
const Message kFileDoesNotExist{u"File does not exist"_s, kError};
// The first line a list file must carry, compared with regard to case: the lower-case variant in
// the load cases is turned down as not being a list.
const QByteArray kHeader = "Tombolix Save List\r\n";

// The bytes of a list file: the header, then one item per line, each closed by CR LF. It serves
// both as input for loading and as the exact content expected from Save List, so a change to the
// written format has to be made here too.
QByteArray listBytes(const QStringList &entries)
{
    QByteArray bytes = kHeader;
    for (const QString &entry : entries)
        bytes += listItemBytes(entry) + "\r\n";
    return bytes;
}

// Five digits with leading zeros make the name order equal the number order, so the result can be
// compared directly with a sorted file listing. numbered(u"f", 5) runs from f00000.mid to
// f00004.mid; without the padding, f10 would sort before f2.
QStringList numbered(const QString &prefix, int count, const QString &suffix = u".mid"_s)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(prefix + QString::number(i).rightJustified(5, u'0') + suffix);
    return names;
}

class SelectionDialog : public InTemporaryFolder {
protected:
    // The dialog goes first, while the engine, state and sinks it was built with still exist. If
    // it has already deleted itself after closing, the guarded pointer is null and the delete does
    // nothing.
    void TearDown() override
    {
        delete form_.data();
        InTemporaryFolder::TearDown();
    }

    // Puts a file with the given raw bytes into the temporary folder and returns its full path.
    // The bytes go in as they are, so malformed lists can be made as well as valid ones.
    QString listFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir_.filePath(name);
        writeBytes(path, bytes);
        return path;
    }

    // Destroys the dialog opened before, so a reference from an earlier call dangles once this one
    // runs. The form has no parent and the fixture deletes it. The drive callback reads `volumes_`
    // when it is called, so set that list, the song lists and the previous folder before opening.
    FileSelectionForm &open()
    {
        delete form_.data();
        form_ = new FileSelectionForm(rig_.engine, state_, messages_, dialogs_, nullptr, [this] { return volumes_; });
        return *form_;
    }

    // Looks a child up by object name and type; a wrong name or a wrong type both give null. It
    // uses EXPECT because a fatal assertion cannot be used in a function that returns a value, so
    // the caller still gets the null pointer.
    template <typename T> T *control(const char *name)
    {
        T *widget = form_->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QPushButton *button(const char *name) { return control<QPushButton>(name); }
    QListView *selectedFiles() { return control<QListView>("SelectedFiles"); }
    QListView *fileList() { return control<QListView>("FileList"); }
    // Asks `isHidden`, not `isVisible`: most tests do not show the dialog, and a child of an
    // unshown window is not visible whatever its own state. It also checks that both buttons
    // agree, so one answer stands for the pair.
    bool moveButtonsShown()
    {
        const bool up = !button("MoveUp")->isHidden();
        EXPECT_EQ(up, !button("MoveDown")->isHidden());
        return up;
    }

    // Replaces the view's selection with exactly these rows. The set hands them over in ascending
    // order, whatever order the test wrote them in.
    static void select(QListView *view, const std::set<int> &rows)
    {
        view->selectionModel()->clearSelection();
        for (int row : rows)
            view->selectionModel()->select(view->model()->index(row, 0), QItemSelectionModel::Select);
    }
    // Qt promises no order for `selectedRows`, so the rows go into a set that can be compared
    // directly.
    static std::set<int> selected(QListView *view)
    {
        std::set<int> rows;
        for (const QModelIndex &index : view->selectionModel()->selectedRows())
            rows.insert(index.row());
        return rows;
    }

    // Replaces the selection with `entries`, as loaded from a list file (full paths shown).
    void loadEntries(const QStringList &entries)
    {
        // Loading appends to what is there, so the selection is emptied first.
        button("RemoveAllButton")->click();
        form_->LoadSavedFile(listFile(u"seed.tb"_s, listBytes(entries)));
    }

    // A dialog with WA_DeleteOnClose is deleted through a posted event, and no event loop runs in
    // these tests. Sending the pending deletions by hand destroys a closed dialog now, after which
    // `form_` is null.
    void closeAndFlush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    ListOrderRig rig_;
    // Shared by successive dialogs: the entry count and the folder to return to on the next
    // opening.
    SelectionState state_;
    RecordingMessages messages_;
    // Each file dialog uses up one entry of `answers`; with none left it behaves as cancelled.
    // Several tests press a button a second time without a new answer for just that.
    ScriptedFileDialogs dialogs_;
    QList<Volume> volumes_;
    // A guarded pointer, since the dialog can delete itself after OK, Cancel or closing. It
    // becomes null then, which tests use as proof that the dialog is gone.
    QPointer<FileSelectionForm> form_;
};

// --- Layout -------------------------------------------------------------------------------------------

TEST_F(SelectionDialog, LaysOutTheControlsAtFifteenTwipsPerPixel)
{
    FileSelectionForm &form = open();
    EXPECT_EQ(form.windowTitle(), u"Select Files"_s);
    // Sizes and positions are in pixels. At fifteen twips to the pixel, 563 by 432 corresponds to
    // 8445 by 6480 twips.
    EXPECT_EQ(form.size(), QSize(563, 432));
    // Equal minimum and maximum sizes are what make the window non-resizable.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.pos(), QPoint(111, 65));
    EXPECT_FALSE(form.isModal());
    // The tests that wait for `form_` to become null after closing depend on this attribute.
    EXPECT_TRUE(form.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(form.windowIcon().isNull());

    // The empty captions belong to controls that are not buttons; the text check further down
    // skips these, so the empty value is a filler and not an expectation.
    const struct {
        const char *name;
        QRect geometry;
        QString caption;
    } controls[] = {
        {"DeviceCombo", {216, 4, 213, 21}, {}},   {"FileList", {12, 48, 257, 160}, {}},
        {"DirList", {292, 48, 261, 107}, {}},     {"CurrentDrive", {292, 186, 261, 21}, {}},
        {"AddButton", {44, 232, 85, 29}, u"Add"_s}, {"AddAllButton", {152, 232, 85, 29}, u"Add All"_s},
        {"RemoveButton", {324, 232, 85, 29}, u"Remove"_s}, {"RemoveAllButton", {436, 232, 85, 29}, u"Remove All"_s},
        {"SelectedFiles", {12, 284, 497, 113}, {}}, {"MoveUp", {516, 296, 41, 41}, u"Up"_s},
        {"MoveDown", {516, 344, 41, 41}, u"Down"_s}, {"LoadButton", {12, 404, 81, 25}, u"Load List"_s},
        {"SaveButton", {108, 404, 81, 25}, u"Save List"_s}, {"OKButton", {376, 404, 81, 25}, u"OK"_s},
        {"CancelButton", {472, 404, 81, 25}, u"Cancel"_s},
    };
    for (const auto &c : controls) {
        // Looked up as a plain QWidget because the table mixes lists, combo boxes and buttons.
        QWidget *widget = control<QWidget>(c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
        if (auto *push = qobject_cast<QPushButton *>(widget)) {
            EXPECT_EQ(push->text(), c.caption) << c.name;
        }
    }
    const struct {
        const char *name;
        QPoint position;
        QString caption;
    } labels[] = {
        {"Label1", {8, 32}, u"File Listing"_s},
        {"Label2", {288, 32}, u"Directory Listing"_s}, {"Label4", {288, 170}, u"Drive"_s},
        {"Label3", {4, 268}, u"Selected Files"_s},
    };
    // Only position and text are compared. A label's size follows the font of the machine, so it
    // is left out.
    for (const auto &l : labels) {
        QLabel *label = control<QLabel>(l.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->pos(), l.position) << l.name;
        EXPECT_EQ(label->text(), l.caption) << l.name;
    }

    // "Current Device:" sits at 136, 8, or further left where the font is too wide to end before the list.
    QLabel *device = control<QLabel>("Label5");
    auto *combo = control<QComboBox>("DeviceCombo");
    EXPECT_EQ(device->text(), u"Current Device:"_s);
    EXPECT_EQ(device->y(), 8);
    EXPECT_LE(device->x(), 136);
    EXPECT_LT(device->geometry().right(), combo->x());
    // The gap between x = 136 and the combo box at 216, less a margin of 4, is 76 pixels. A label
    // that needs at most 76 must stay at 136, and a wider one must have moved; the comparison
    // checks both directions.
    EXPECT_EQ(device->x() == 136, device->sizeHint().width() <= 216 - 4 - 136);
    // The seeded three first; the entries for every sound file follow them.
    ASSERT_EQ(combo->count(), 5);
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(combo->itemText(0), u"MIDI Sequencer (*.MID)"_s);
    EXPECT_EQ(combo->itemText(1), u"WAV Sounds (*.WAV)"_s);
    EXPECT_EQ(combo->itemText(2), u"Both MIDI and WAV (*.MID; *.WAV)"_s);
    EXPECT_EQ(fileList()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(selectedFiles()->selectionMode(), QAbstractItemView::ExtendedSelection);
    // The engine's song lists are empty here, so the dialog opens without entries and both move
    // buttons start hidden.
    EXPECT_TRUE(button("MoveUp")->isHidden());
    EXPECT_TRUE(button("MoveDown")->isHidden());
}

TEST_F(SelectionDialog, FocusStartsOnTheFileListAndMovesInOrder)
{
    FileSelectionForm &form = open();
    // The tab order differs from the layout order: OK comes before the device list, and Cancel
    // before the Add and Remove buttons. Inserting a control into the chain means extending this
    // list at the same place.
    const QStringList expected{u"FileList"_s,     u"DirList"_s,         u"CurrentDrive"_s, u"OKButton"_s,
                               u"DeviceCombo"_s,  u"CancelButton"_s,    u"AddButton"_s,    u"AddAllButton"_s,
                               u"RemoveButton"_s, u"RemoveAllButton"_s, u"SelectedFiles"_s, u"LoadButton"_s,
                               u"SaveButton"_s,   u"MoveUp"_s,          u"MoveDown"_s};
    QStringList order;
    QWidget *widget = fileList();
    // The focus chain is a ring that also passes through widgets not listed above, which are
    // skipped. The walk ends back at the file list; the size bound ends it as well if names keep
    // repeating without reaching the start.
    do {
        if (expected.contains(widget->objectName()))
            order.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != fileList() && order.size() <= expected.size());
    EXPECT_EQ(order, expected);

    form.show();
    EXPECT_EQ(form.focusWidget(), fileList());
}

// --- Opening ------------------------------------------------------------------------------------------

TEST_F(SelectionDialog, StartsFromTheSongListsMidiFirst)
{
    // The engine keeps two lists while the dialog shows one. Opening puts the MIDI songs before
    // the WAV songs, each in its own order.
    rig_.engine.setSongLists({u"/m/one.mid"_s, u"/m/two.mid"_s}, {u"/w/three.wav"_s});
    state_.TotalFileCount = 99; // whatever an earlier opening left
    FileSelectionForm &form = open();
    const QStringList expected{u"/m/one.mid"_s, u"/m/two.mid"_s, u"/w/three.wav"_s};
    EXPECT_EQ(form.SelectedFiles(), expected);
    EXPECT_EQ(form.CompleteFileList(), expected);
    // Two MIDI songs and one WAV song: the count is set anew from the lists, not added to the 99
    // left in the shared state.
    EXPECT_EQ(state_.TotalFileCount, 3);
    EXPECT_TRUE(moveButtonsShown());

    // A single entry has nothing to trade places with, so the move buttons stay hidden on opening.
    // With the three entries above they were shown.
    rig_.engine.setSongLists({}, {u"/w/only.wav"_s});
    open();
    EXPECT_EQ(state_.TotalFileCount, 1);
    EXPECT_FALSE(moveButtonsShown());
}

TEST_F(SelectionDialog, DeviceMarksPickTheFilterEntry)
{
    // The marks are looked at in a fixed order: MIDI wins over everything, then WAV, and whatever
    // is left gives the entry for both. So all four set gives entry 0, WAV with Either gives entry
    // 1, and no mark at all gives entry 2.
    const struct {
        bool midi, wav, either, both;
        int entry;
        QString pattern;
    } cases[] = {
        {true, false, false, false, 0, u"*.MID"_s},       {false, true, false, false, 1, u"*.WAV"_s},
        {false, false, true, false, 2, u"*.MID;*.WAV"_s}, {false, false, false, true, 2, u"*.MID;*.WAV"_s},
        {false, false, false, false, 2, u"*.MID;*.WAV"_s}, {true, true, true, true, 0, u"*.MID"_s},
        {false, true, true, false, 1, u"*.WAV"_s},
    };
    for (const auto &c : cases) {
        // Taken as a whole and written back, so the engine's other options keep their values while
        // the marks change.
        Options options = rig_.engine.options();
        options.MIDIDeviceSelect = c.midi;
        options.WAVDeviceSelect = c.wav;
        options.EitherDeviceSelect = c.either;
        options.BothDevicesSelect = c.both;
        rig_.engine.setOptions(options);
        FileSelectionForm &form = open();
        EXPECT_EQ(control<QComboBox>("DeviceCombo")->currentIndex(), c.entry);
        EXPECT_EQ(form.fileListPattern(), c.pattern);
    }
}

// --- Add, Add All, Remove, Remove All, Up, Down --------------------------------------------------------

TEST_F(SelectionDialog, AddTakesTheSelectedFilesInListOrder)
{
    const QString songs = folder(u"songs"_s, {u"c.mid"_s, u"a.mid"_s, u"b.MID"_s, u"x.wav"_s});
    // Pressing Add with nothing selected is a valid case and leaves the selection empty. One added
    // file keeps the move buttons hidden; from two on they appear.
    const struct {
        std::set<int> rows;
        QStringList shown;
        bool moveButtons;
    } cases[] = {
        {{}, {}, false},
        {{1}, {u"b.MID"_s}, false},
        {{2, 0}, {u"a.mid"_s, u"c.mid"_s}, true},
        {{0, 1, 2}, {u"a.mid"_s, u"b.MID"_s, u"c.mid"_s}, true},
    };
    for (const auto &c : cases) {
        // Each case starts from an empty selection: no case presses OK, so the engine's song lists
        // stay empty and a fresh dialog has nothing to show.
        FileSelectionForm &form = open();
        ASSERT_TRUE(form.setDirListPath(songs));
        // x.wav is missing because the dialog opened with the MIDI filter. The row numbers in the
        // table refer to this listing.
        ASSERT_EQ(form.fileListNames(), (QStringList{u"a.mid"_s, u"b.MID"_s, u"c.mid"_s}));
        select(fileList(), c.rows);
        button("AddButton")->click();
        EXPECT_EQ(form.SelectedFiles(), c.shown);
        // An entry has two faces: the bare name that is shown, and the folder with the name that
        // is played and saved. Both lists must keep the same length and order.
        QStringList full;
        for (const QString &name : c.shown)
            full.append(songs + u'/' + name);
        EXPECT_EQ(form.CompleteFileList(), full);
        EXPECT_EQ(state_.TotalFileCount, c.shown.size());
        EXPECT_EQ(moveButtonsShown(), c.moveButtons);
    }
}

TEST_F(SelectionDialog, AddNeverHidesAndAllowsDuplicates)
{
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(folder(u"s"_s, {u"a.mid"_s, u"b.mid"_s})));
    select(fileList(), {0, 1});
    button("AddButton")->click();
    ASSERT_TRUE(moveButtonsShown());
    // The row is one of the file list, where adding takes nothing away. The same a.mid can
    // therefore be added again and becomes a third entry.
    select(fileList(), {0});
    button("AddButton")->click();
    EXPECT_EQ(form.SelectedFiles(), (QStringList{u"a.mid"_s, u"b.mid"_s, u"a.mid"_s}));
    EXPECT_TRUE(moveButtonsShown());
}

TEST_F(SelectionDialog, AddFromTheRootDoesNotDoubleTheSeparator)
{
    // The process id keeps the name apart from files of other test runs going on at the same time,
    // since the root folder is shared by the whole machine.
    const QString name = u"tombolix-selection-test-%1.mid"_s.arg(QCoreApplication::applicationPid());
    QFile file(u"/"_s + name);
    if (!file.open(QIODevice::WriteOnly))
        GTEST_SKIP() << "the root folder is not writable here";
    file.close();
    // Removes the file however the test ends. A failed ASSERT returns from the function at once,
    // which would skip a plain removal at the bottom.
    const auto cleanup = qScopeGuard([&file] { file.remove(); });
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(u"/"_s));
    EXPECT_EQ(form.fileListPath(), u"/"_s);
    // The root holds other entries as well, so the row is found by name instead of being assumed.
    select(fileList(), {static_cast<int>(form.fileListNames().indexOf(name))});
    button("AddButton")->click();
    EXPECT_EQ(form.CompleteFileList(), QStringList{u"/"_s + name});
    EXPECT_EQ(form.SelectedFiles(), QStringList{name});
}

TEST_F(SelectionDialog, AddAllTakesEveryListedFile)
{
    const QString songs = folder(u"songs"_s, {u"b.mid"_s, u"a.mid"_s, u"c.wav"_s});
    FileSelectionForm &form = open(); // MIDI mode: only the MIDI files are listed
    ASSERT_TRUE(form.setDirListPath(songs));
    // Selects b.mid alone to show that Add All pays no heed to the selection in the file list:
    // a.mid is added too.
    select(fileList(), {1});
    button("AddAllButton")->click();
    EXPECT_EQ(form.SelectedFiles(), (QStringList{u"a.mid"_s, u"b.mid"_s}));
    EXPECT_EQ(form.CompleteFileList(), (QStringList{songs + u"/a.mid"_s, songs + u"/b.mid"_s}));
    EXPECT_EQ(state_.TotalFileCount, 2);

    // On an empty folder with an empty selection, the move buttons show with nothing to move.
    FileSelectionForm &empty = open();
    // Opening again destroyed the dialog behind `form`, so from here on only `empty` may be used.
    ASSERT_TRUE(empty.setDirListPath(folder(u"empty"_s)));
    button("AddAllButton")->click();
    EXPECT_EQ(state_.TotalFileCount, 0);
    EXPECT_TRUE(moveButtonsShown());
}

TEST_F(SelectionDialog, AddAllTakesAFolderOfTwentyThousandFiles)
{
    // Well above a screenful but below the limit of 32767, so the whole folder is taken. Names
    // count from zero, which makes song19999.mid the last one.
    const QStringList names = numbered(u"song"_s, 20000);
    const QString big = folder(u"big"_s, names);
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(big));
    ASSERT_EQ(form.fileListNames().size(), 20000);
    button("AddAllButton")->click();
    EXPECT_EQ(state_.TotalFileCount, 20000);
    EXPECT_EQ(form.SelectedFiles(), names);
    EXPECT_EQ(form.CompleteFileList().back(), big + u"/song19999.mid"_s);
}

TEST_F(SelectionDialog, RemoveTakesEverySelectedEntry)
{
    // The last column follows from what remains: two or more entries keep the move buttons, one or
    // none hides them. Pressing Remove with nothing selected changes neither the entries nor the
    // buttons.
    const struct {
        int count;
        std::set<int> rows;
        QStringList left;
        bool moveButtons;
    } cases[] = {
        {5, {2, 3}, {u"/0"_s, u"/1"_s, u"/4"_s}, true},
        {5, {0, 2, 4}, {u"/1"_s, u"/3"_s}, true},
        {5, {0, 1, 2, 3, 4}, {}, false},
        {3, {}, {u"/0"_s, u"/1"_s, u"/2"_s}, true},
        {2, {1}, {u"/0"_s}, false},
    };
    for (const auto &c : cases) {
        FileSelectionForm &form = open();
        QStringList entries;
        for (int i = 0; i < c.count; ++i)
            entries.append(u'/' + QString::number(i));
        loadEntries(entries);
        button("LoadButton")->click(); // cancelled: only shows the move buttons for what is there
        // The rows are those before the removal. For {0, 2, 4} out of five, /1 and /3 must stay,
        // which goes wrong if rows are deleted from the top without allowing for the shift.
        select(selectedFiles(), c.rows);
        button("RemoveButton")->click();
        EXPECT_EQ(form.CompleteFileList(), c.left);
        EXPECT_EQ(form.SelectedFiles(), c.left);
        EXPECT_EQ(state_.TotalFileCount, c.left.size());
        EXPECT_EQ(moveButtonsShown(), c.moveButtons);
    }
}

TEST_F(SelectionDialog, RemoveAllEmptiesTheSelection)
{
    // Songs of both kinds are loaded, so the button has to clear MIDI and WAV entries alike.
    rig_.engine.setSongLists({u"/a.mid"_s, u"/b.mid"_s}, {u"/c.wav"_s});
    FileSelectionForm &form = open();
    ASSERT_TRUE(moveButtonsShown());
    button("RemoveAllButton")->click();
    EXPECT_TRUE(form.SelectedFiles().isEmpty());
    EXPECT_TRUE(form.CompleteFileList().isEmpty());
    EXPECT_EQ(state_.TotalFileCount, 0);
    EXPECT_FALSE(moveButtonsShown());
}

TEST_F(SelectionDialog, UpAndDownMoveTheSelectedEntries)
{
    // The same moves as in the model's own test, now through the buttons, so this also covers
    // turning selected rows into flags and the returned flags back into a selection.
    const struct {
        const char *button;
        std::set<int> rows;
        QString order;
        std::set<int> after;
    } cases[] = {
        {"MoveUp", {0, 1}, u"bacd"_s, {0}},      {"MoveUp", {1, 2}, u"bcad"_s, {0, 1}},
        {"MoveUp", {3}, u"abdc"_s, {2}},         {"MoveUp", {0}, u"abcd"_s, {0}},
        {"MoveUp", {0, 3}, u"abdc"_s, {0, 2}},   {"MoveDown", {2, 3}, u"abdc"_s, {3}},
        {"MoveDown", {0}, u"bacd"_s, {1}},       {"MoveDown", {1, 2}, u"adbc"_s, {2, 3}},
        {"MoveDown", {3}, u"abcd"_s, {3}},       {"MoveDown", {0, 3}, u"bacd"_s, {1, 3}},
    };
    const QString songs = folder(u"s"_s, {u"a.mid"_s, u"b.mid"_s, u"c.mid"_s, u"d.mid"_s});
    for (const auto &c : cases) {
        FileSelectionForm &form = open();
        ASSERT_TRUE(form.setDirListPath(songs));
        button("AddAllButton")->click();
        select(selectedFiles(), c.rows);
        button(c.button)->click();
        QStringList shown;
        QStringList full;
        // Expands each letter into its file: b stands for b.mid in the shown list and for the full
        // path in the other.
        for (QChar letter : c.order) {
            shown.append(letter + u".mid"_s);
            full.append(songs + u'/' + letter + u".mid"_s);
        }
        EXPECT_EQ(form.SelectedFiles(), shown) << c.button << ' ' << c.order.toStdString();
        EXPECT_EQ(form.CompleteFileList(), full) << c.button << ' ' << c.order.toStdString();
        // The selection travels with the moved entries, so pressing the button again carries on
        // with the same songs. Up with {0, 3} leaves {0, 2}: the top row cannot rise but stays
        // selected.
        EXPECT_EQ(selected(selectedFiles()), c.after) << c.button << ' ' << c.order.toStdString();
        EXPECT_EQ(state_.TotalFileCount, 4);
    }
}

TEST_F(SelectionDialog, DoubleClicksAddAndRemove)
{
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(folder(u"s"_s, {u"a.mid"_s, u"b.mid"_s})));
    // The only way to get row rectangles for real mouse events is a laid-out view, so here the
    // window must be shown and exposed before the positions are asked for.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QCoreApplication::processEvents(); // the views lay out their rows

    QListView *files = fileList();
    // Row 1 is b.mid. Using the second row shows that the double click takes the row under the
    // pointer and not simply the first.
    const QRect second = files->visualRect(files->model()->index(1, 0));
    // The press before the double click is what a real double click delivers first.
    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(files->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(form.SelectedFiles(), QStringList{u"b.mid"_s});

    // Now the same gesture on the other list, which holds just the b.mid added above; there it
    // removes instead of adding.
    QListView *chosen = selectedFiles();
    const QRect first = chosen->visualRect(chosen->model()->index(0, 0));
    QTest::mouseClick(chosen->viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseDClick(chosen->viewport(), Qt::LeftButton, {}, first.center());
    EXPECT_TRUE(form.SelectedFiles().isEmpty());
    EXPECT_EQ(state_.TotalFileCount, 0);
}

// --- ParseFileList, OK and Cancel ----------------------------------------------------------------------

TEST_F(SelectionDialog, ParseFileListSplitsOnAFinalDOfEitherCase)
{
    FileSelectionForm &form = open();
    loadEntries({u"/a.mid"_s, u"/b.MID"_s, u"/c.wav"_s, u"/d.Mid"_s, u"/e.rmid"_s, u"/f.mid "_s, u"/g.WAV"_s,
                 u"/h.mid"_s});
    // Set after the dialog has taken its entries, so these songs are known to the engine alone.
    // They must be gone afterwards: ParseFileList replaces both lists and does not append to them.
    rig_.engine.setSongLists({u"/stale.mid"_s}, {u"/stale.wav"_s});
    form.ParseFileList();
    EXPECT_EQ(rig_.engine.SelectedMIDIFileList(),
              (QStringList{u"/a.mid"_s, u"/b.MID"_s, u"/d.Mid"_s, u"/e.rmid"_s, u"/h.mid"_s}));
    EXPECT_EQ(rig_.engine.SelectedWAVFileList(), (QStringList{u"/c.wav"_s, u"/f.mid "_s, u"/g.WAV"_s}));
}

// The four device marks of the options on their own, so that a table row can be written and
// compared as a unit. The order is MIDI, WAV, Either, Both.
struct Marks {
    bool midi, wav, either, both;
    bool operator==(const Marks &) const = default;
};

Marks marksOf(const Options &o) { return {o.MIDIDeviceSelect, o.WAVDeviceSelect, o.EitherDeviceSelect, o.BothDevicesSelect}; }

// Starts from the engine's current options, so everything besides the four marks is preserved.
void setMarks(Engine &engine, Marks marks)
{
    Options o = engine.options();
    o.MIDIDeviceSelect = marks.midi;
    o.WAVDeviceSelect = marks.wav;
    o.EitherDeviceSelect = marks.either;
    o.BothDevicesSelect = marks.both;
    engine.setOptions(o);
}

// Lets GoogleTest print a failing comparison in readable form: MIDI and Both set appear as "M1 W0
// E0 B1". It has to sit in the same namespace as Marks to be found by the lookup GoogleTest relies
// on.
std::ostream &operator<<(std::ostream &os, const Marks &m)
{
    return os << "M" << m.midi << " W" << m.wav << " E" << m.either << " B" << m.both;
}

TEST_F(SelectionDialog, OkWithoutChangesKeepsOrSettlesTheDeviceMarks)
{
    // Short names that let the table read as a grid: X is a set mark, o a clear one.
    constexpr bool o = false;
    constexpr bool X = true;
    // Every combination of the four marks, and what OK leaves when the entry is the one chosen on opening.
    const struct {
        // What OK leaves follows the entry picked on opening. With MIDI set, only MIDI survives;
        // without it, WAV does the same. With neither, Either and Both stay as they were, and if
        // those are clear too, Either is set: {o, o, o, o} becomes {o, o, X, o}.
        Marks before;
        Marks after;
    } cases[] = {
        {{o, o, o, o}, {o, o, X, o}}, {{o, o, o, X}, {o, o, o, X}}, {{o, o, X, o}, {o, o, X, o}},
        {{o, o, X, X}, {o, o, X, X}}, {{o, X, o, o}, {o, X, o, o}}, {{o, X, o, X}, {o, X, o, o}},
        {{o, X, X, o}, {o, X, o, o}}, {{o, X, X, X}, {o, X, o, o}}, {{X, o, o, o}, {X, o, o, o}},
        {{X, o, o, X}, {X, o, o, o}}, {{X, o, X, o}, {X, o, o, o}}, {{X, o, X, X}, {X, o, o, o}},
        {{X, X, o, o}, {X, o, o, o}}, {{X, X, o, X}, {X, o, o, o}}, {{X, X, X, o}, {X, o, o, o}},
        {{X, X, X, X}, {X, o, o, o}},
    };
    for (const auto &c : cases) {
        setMarks(rig_.engine, c.before);
        open();
        button("OKButton")->click();
        EXPECT_EQ(marksOf(rig_.engine.options()), c.after) << "from " << c.before;
        // OK only schedules the dialog's deletion; flushing completes it before the next case
        // opens another.
        closeAndFlush();
    }
}

TEST_F(SelectionDialog, OkAppliesTheChosenEntry)
{
    constexpr bool o = false;
    constexpr bool X = true;
    // Entries 0 and 1 leave their own mark and clear the other three. Entry 2 clears MIDI and WAV
    // but keeps Either and Both, setting Either just when both are clear: {X, o, o, X} gives {o,
    // o, o, X}, while {X, o, o, o} gives {o, o, X, o}.
    const struct {
        Marks before;
        int entry;
        Marks after;
    } cases[] = {
        {{X, o, o, o}, 1, {o, X, o, o}}, {{o, o, X, X}, 1, {o, X, o, o}}, {{o, X, X, X}, 0, {X, o, o, o}},
        {{X, o, o, o}, 2, {o, o, X, o}}, {{X, o, o, X}, 2, {o, o, o, X}}, {{o, X, X, X}, 2, {o, o, X, X}},
        {{X, X, o, o}, 2, {o, o, X, o}}, {{o, X, X, o}, 2, {o, o, X, o}},
    };
    for (const auto &c : cases) {
        setMarks(rig_.engine, c.before);
        open();
        // Each row picks an entry other than the one its marks select on opening. QComboBox
        // reports no change of index when the current one is set again, so a row without a
        // difference would not exercise the change.
        control<QComboBox>("DeviceCombo")->setCurrentIndex(c.entry);
        button("OKButton")->click();
        EXPECT_EQ(marksOf(rig_.engine.options()), c.after) << "from " << c.before << " entry " << c.entry;
        closeAndFlush();
    }
}

TEST_F(SelectionDialog, OkHandsOverTheListsAndKeepsPlaying)
{
    Options options = rig_.engine.options();
    // With random play off the play order is the list order, which makes the order checks after OK
    // predictable.
    options.RandomPlay = false;
    rig_.engine.setOptions(options);
    rig_.engine.setSongLists({u"/old/a.mid"_s, u"/old/b.mid"_s}, {});
    // The play orders have to exist before playing starts; setting the song lists alone is
    // followed by this call here.
    rig_.engine.CreateSongLists();
    rig_.engine.StartPlaying();
    ASSERT_TRUE(rig_.engine.isPlaying());
    // Taken after the start, so the log already holds whatever starting sent. Any command that OK
    // caused would make it longer than this copy.
    const QStringList commandsBefore = rig_.log;
    const qint16 positionBefore = rig_.engine.MIDIPosition();

    const QString songs = folder(u"songs"_s, {u"x.mid"_s, u"y.wav"_s, u"z.mid"_s});
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(songs));
    // The entry for both kinds is needed for Add All to take y.wav along; with the MIDI filter it
    // would not be listed.
    control<QComboBox>("DeviceCombo")->setCurrentIndex(2);
    button("AddAllButton")->click();
    button("OKButton")->click();

    // OK hands over the whole selection: the two old songs the dialog opened with, then the added
    // ones. That makes four MIDI songs, hence index 3 in the order check below.
    EXPECT_EQ(rig_.engine.SelectedMIDIFileList(),
              (QStringList{u"/old/a.mid"_s, u"/old/b.mid"_s, songs + u"/x.mid"_s, songs + u"/z.mid"_s}));
    EXPECT_EQ(rig_.engine.SelectedWAVFileList(), QStringList{songs + u"/y.wav"_s});
    // The play orders were rebuilt for the new lengths (in list order: Random Play is off).
    EXPECT_EQ(rig_.engine.order(Kind::MIDI)[3], 3);
    EXPECT_EQ(rig_.engine.order(Kind::WAV)[0], 0);
    // OK is the point at which the folder shown is stored for the next opening.
    EXPECT_EQ(state_.PrevFilePath, songs);
    EXPECT_TRUE(rig_.engine.isPlaying());
    EXPECT_EQ(rig_.log, commandsBefore);
    EXPECT_EQ(rig_.engine.MIDIPosition(), positionBefore);
    EXPECT_TRUE(rig_.engine.options().EitherDeviceSelect);
    closeAndFlush();
    EXPECT_TRUE(form_.isNull());
}

TEST_F(SelectionDialog, CancelAndClosingChangeNothing)
{
    // Both ways out are tried after the same edits. The Cancel button and closing the window must
    // be equally free of effects.
    for (const bool viaButton : {true, false}) {
        rig_.engine.setSongLists({u"/a.mid"_s}, {u"/b.wav"_s});
        setMarks(rig_.engine, {true, false, false, false});
        state_.PrevFilePath.clear();
        FileSelectionForm &form = open();
        // Changes the folder, the entries and the filter, so each kind of edit is pending when the
        // dialog is left.
        ASSERT_TRUE(form.setDirListPath(folder(u"s"_s, {u"c.mid"_s})));
        button("AddAllButton")->click();
        control<QComboBox>("DeviceCombo")->setCurrentIndex(1);
        if (viaButton)
            button("CancelButton")->click();
        else
            form.close();
        EXPECT_EQ(rig_.engine.SelectedMIDIFileList(), QStringList{u"/a.mid"_s});
        EXPECT_EQ(rig_.engine.SelectedWAVFileList(), QStringList{u"/b.wav"_s});
        EXPECT_EQ(marksOf(rig_.engine.options()), (Marks{true, false, false, false}));
        // Browsing alone does not store a folder; leaving without OK keeps the empty one.
        EXPECT_TRUE(state_.PrevFilePath.isEmpty());
        closeAndFlush();
        EXPECT_TRUE(form_.isNull());
    }
}

// --- List files through the buttons -------------------------------------------------------------------

TEST_F(SelectionDialog, SaveAndLoadRoundTrip)
{
    // Names that test the list format: commas, which also separate items, blanks at either end,
    // which a reader could trim, and characters outside ASCII. All must come back unchanged.
    const QStringList entries{u"/music/plain.mid"_s,   u"/music/with, comma.mid"_s, u" /leading blank.wav"_s,
                              u"/trailing blank.wav "_s, u"/m\u00fasica/\u266b.mid"_s, u"/a,b,c/d.WAV"_s};
    FileSelectionForm &form = open();
    loadEntries(entries);
    // Confirms that the seed loaded intact, so a later difference can be put down to saving.
    ASSERT_EQ(form.CompleteFileList(), entries);

    const QString path = dir_.filePath(u"saved.tb"_s);
    // One save uses up one answer; the spare is thrown away when the script is replaced further
    // down.
    dialogs_.answers = {path, path};
    button("SaveButton")->click();
    ASSERT_TRUE(messages_.shown.isEmpty());
    EXPECT_TRUE(readBytes(path).startsWith(kHeader));
    EXPECT_TRUE(readBytes(path).endsWith("\r\n"));

    // Now with the songs added from a folder (bare names shown), saved, emptied and loaded again.
    ASSERT_TRUE(form.setDirListPath(folder(u"comma, folder"_s, {u"x.mid"_s})));
    button("AddAllButton")->click();
    // Seven entries: the six loaded ones and x.mid, whose folder name holds a comma as well.
    const QStringList whole = form.CompleteFileList();
    dialogs_.answers = {path};
    button("SaveButton")->click();
    // Without emptying first, the load would append a second copy of every entry.
    button("RemoveAllButton")->click();
    dialogs_.answers = {path};
    button("LoadButton")->click();
    EXPECT_EQ(form.CompleteFileList(), whole);
    EXPECT_EQ(form.SelectedFiles(), whole); // all full paths now
    EXPECT_EQ(state_.TotalFileCount, whole.size());
    EXPECT_TRUE(moveButtonsShown());
    EXPECT_TRUE(messages_.shown.isEmpty());

    // Two saves and one load. The index 2 used below is the load.
    ASSERT_EQ(dialogs_.calls.size(), 3);
    EXPECT_EQ(dialogs_.calls[0].kind, u"save"_s);
    EXPECT_EQ(dialogs_.calls[0].title, u"Save List"_s);
    EXPECT_EQ(dialogs_.calls[2].kind, u"open"_s);
    EXPECT_EQ(dialogs_.calls[2].title, u"Load a Saved List"_s);
    EXPECT_EQ(dialogs_.calls[2].filter, u"Tombolix List Files (*.tb)|*.tb|All Files (*.*)|*.*"_s);
}

TEST(DefaultExtension, IsAddedOnlyToANameWithoutOne)
{
    // A dot in the last part of the path counts as an extension, even in "v1.2 mix" or at the very
    // end as in "mix.". Dots in a folder name do not count, nor does the leading dot of ".hidden".
    // An empty name and a path ending in a slash have no file name to extend and stay as they are.
    const std::pair<QString, QString> cases[] = {
        {u"/lists/My Mix"_s, u"/lists/My Mix.tb"_s},
        {u"My Mix"_s, u"My Mix.tb"_s},
        {u"/lists/mix.tb"_s, u"/lists/mix.tb"_s},
        {u"/lists/mix.TB"_s, u"/lists/mix.TB"_s},
        {u"/lists/mix.txt"_s, u"/lists/mix.txt"_s},
        {u"/lists/mix."_s, u"/lists/mix."_s},
        {u"/lists/v1.2 mix"_s, u"/lists/v1.2 mix"_s},
        {u"/dotted.folder/mix"_s, u"/dotted.folder/mix.tb"_s},
        {u"/lists/.hidden"_s, u"/lists/.hidden.tb"_s},
        {u"/lists/"_s, u"/lists/"_s},
        {QString(), QString()},
    };
    for (const auto &[typed, saved] : cases)
        EXPECT_EQ(withDefaultExtension(typed, u"tb"_s), saved) << typed.toStdString();
}

TEST_F(SelectionDialog, SaveListAddsTheListExtensionToANameTypedWithoutOne)
{
    FileSelectionForm &form = open();
    loadEntries({u"/music/a.mid"_s});
    ASSERT_EQ(form.CompleteFileList().size(), 1);
    const struct {
        QString typed;
        QString written;
    } cases[] = {
        {u"My Mix"_s, u"My Mix.tb"_s},
        {u"kept.list"_s, u"kept.list"_s},
        {u"already.tb"_s, u"already.tb"_s},
    };
    for (const auto &c : cases) {
        // The scripted answer is the name as typed, without anything a system dialog might append,
        // so the extension must come from the dialog's own code.
        dialogs_.answers = {dir_.filePath(c.typed)};
        button("SaveButton")->click();
        EXPECT_TRUE(readBytes(dir_.filePath(c.written)).startsWith(kHeader)) << c.typed.toStdString();
        // Where an extension was added, no second file may exist under the bare name.
        if (c.typed != c.written) {
            EXPECT_FALSE(QFile::exists(dir_.filePath(c.typed))) << c.typed.toStdString();
        }
    }
    EXPECT_TRUE(messages_.shown.isEmpty());
}

TEST_F(SelectionDialog, LoadAppendsBehindWhatIsThere)
{
    // One song on opening keeps the move buttons hidden; the loaded one makes two, and the buttons
    // appear.
    rig_.engine.setSongLists({u"/first.mid"_s}, {});
    FileSelectionForm &form = open();
    ASSERT_FALSE(moveButtonsShown());
    dialogs_.answers = {listFile(u"l.tb"_s, listBytes({u"/second.wav"_s}))};
    button("LoadButton")->click();
    EXPECT_EQ(form.SelectedFiles(), (QStringList{u"/first.mid"_s, u"/second.wav"_s}));
    EXPECT_EQ(state_.TotalFileCount, 2);
    EXPECT_TRUE(moveButtonsShown());
}

TEST_F(SelectionDialog, CancelledFileDialogsDoNothing)
{
    FileSelectionForm &form = open();
    const QString list = listFile(u"l.tb"_s, listBytes({u"/a.mid"_s}));
    dialogs_.answers = {list};
    button("LoadButton")->click();
    ASSERT_EQ(state_.TotalFileCount, 1);
    button("LoadButton")->click(); // cancelled: the last list is not loaded again
    EXPECT_EQ(form.CompleteFileList(), QStringList{u"/a.mid"_s});
    EXPECT_EQ(state_.TotalFileCount, 1);

    const QString saved = dir_.filePath(u"saved.tb"_s);
    dialogs_.answers = {saved};
    button("SaveButton")->click();
    const QByteArray first = readBytes(saved);
    // Compares the whole file, so this pins down the written format byte for byte.
    ASSERT_EQ(first, listBytes({u"/a.mid"_s}));
    // The selection now differs from the saved file. Had the cancelled save written after all, the
    // file would hold the header alone and the comparison would notice.
    button("RemoveAllButton")->click();
    button("SaveButton")->click(); // cancelled: the file saved before stays as it was
    EXPECT_EQ(readBytes(saved), first);
    EXPECT_TRUE(messages_.shown.isEmpty());
}

TEST_F(SelectionDialog, LoadMessagesLeaveOrCountTheSelection)
{
    // Failures at the header add nothing. The last row fails later: two good items are read, the
    // line of 5000 characters stops the load, and the two stay while /never.mid is not reached.
    // That stop is reported with the same text as a missing file.
    const struct {
        const char *name;
        // A null array and an empty one are different here: QByteArray("") writes a file of no
        // bytes, QByteArray() leaves the file missing. The garbage row gives its length, 12,
        // because it contains a zero byte at which a plain literal would end.
        QByteArray bytes; // nothing written when null
        Message message;
        QStringList added;
    } cases[] = {
        {"empty", QByteArray(""), kBadFile, {}},
        {"lower-case header", "tombolix save list\r\n/x.mid\r\n", kNotAList, {}},
        {"binary garbage", QByteArray("\x7f" "ELF\x02\x01\x01\x00,\"\r\n", 12), kNotAList, {}},
        {"only commas", ",,,,,,\r\n,,,", kNotAList, {}},
        {"only quotes", "\"\"\"\"\"\"", kNotAList, {}},
        {"missing", QByteArray(), kFileDoesNotExist, {}},
        {"broken part-way", kHeader + "/ok1.mid\r\n/ok2.wav\r\n" + QByteArray(5000, 'x') + "\r\n/never.mid\r\n",
         kFileDoesNotExist, {u"/ok1.mid"_s, u"/ok2.wav"_s}},
    };
    for (const auto &c : cases) {
        rig_.engine.setSongLists({u"/kept.mid"_s}, {});
        FileSelectionForm &form = open();
        // Cleared after opening, so only messages from the load are counted.
        messages_.shown.clear();
        const QString path = dir_.filePath(QString::fromLatin1(c.name));
        if (!c.bytes.isNull()) {
            ASSERT_TRUE(writeBytes(path, c.bytes));
        }
        form.LoadSavedFile(path);
        EXPECT_EQ(messages_.shown, QList<Message>{c.message}) << c.name;
        // Whatever goes wrong, the entry present before the load stays in front.
        EXPECT_EQ(form.CompleteFileList(), QStringList{u"/kept.mid"_s} + c.added) << c.name;
        EXPECT_EQ(form.SelectedFiles(), form.CompleteFileList()) << c.name;
        EXPECT_EQ(state_.TotalFileCount, 1 + c.added.size()) << c.name;
    }
}

TEST_F(SelectionDialog, LoadingAFolderOrAListOfFoldersNeverBreaks)
{
    FileSelectionForm &form = open();
    // A folder cannot be read as a list, and the user gets the same message as for a missing file.
    form.LoadSavedFile(dir_.path());
    EXPECT_EQ(messages_.shown, QList<Message>{kFileDoesNotExist});
    messages_.shown.clear();

    // Entries naming folders or missing files are only paths: they load like any other.
    const QStringList odd{dir_.path(), dir_.filePath(u"missing.mid"_s), u"/"_s};
    form.LoadSavedFile(listFile(u"odd.tb"_s, listBytes(odd)));
    EXPECT_TRUE(messages_.shown.isEmpty());
    // Loading does not look at the disk for the entries, so a folder, a missing file and the root
    // are all kept as written.
    EXPECT_EQ(form.CompleteFileList(), odd);
}

TEST_F(SelectionDialog, SaveFailuresAreReported)
{
    FileSelectionForm &form = open();
    loadEntries({u"/a.mid"_s});
    // The parent folders do not exist, so the file cannot be created there.
    const QString unwritable = dir_.filePath(u"no/such/folder/list.tb"_s);
    dialogs_.answers = {unwritable};
    button("SaveButton")->click();
    // Fatal, because the lines below index into the list and would read past its end if no message
    // had arrived.
    ASSERT_EQ(messages_.shown.size(), 1);
    // Only the beginning is fixed; the rest of the text is left open.
    EXPECT_TRUE(messages_.shown[0].text.startsWith(u"The list could not be saved to "_s + unwritable));
    EXPECT_EQ(messages_.shown[0].title, kError);
    EXPECT_FALSE(QFile::exists(unwritable));

    // A double quote cannot be written so that it reads back: refused, the old file left whole.
    messages_.shown.clear();
    const QString path = listFile(u"old.tb"_s, listBytes({u"/old.mid"_s}));
    // Written by hand with the quotes inside an unquoted item, where reading keeps them as
    // ordinary characters. That is how an entry gets into the selection which saving then refuses.
    form.LoadSavedFile(listFile(u"quoted.tb"_s, kHeader + "/say \"hi\".mid\r\n"));
    ASSERT_TRUE(form.CompleteFileList().back().contains(u'"'));
    dialogs_.answers = {path};
    button("SaveButton")->click();
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_TRUE(messages_.shown[0].text.contains(u"double quote"_s));
    EXPECT_EQ(messages_.shown[0].title, kError);
    // The refusal must come before the target is touched: the earlier list is still there in full.
    EXPECT_EQ(readBytes(path), listBytes({u"/old.mid"_s}));
}

TEST_F(SelectionDialog, TheSelectionStopsAt32767)
{
    FileSelectionForm &form = open();
    // Two below the limit, reached without a message, so what follows is down to the next
    // additions.
    loadEntries(numbered(u"/l/"_s, 32765));
    ASSERT_EQ(state_.TotalFileCount, 32765);
    ASSERT_TRUE(messages_.shown.isEmpty());

    ASSERT_TRUE(form.setDirListPath(folder(u"five"_s, numbered(u"f"_s, 5))));
    // Five files are offered and two fit. f00000 and f00001 are taken in list order and land at
    // positions 32765 and 32766; one message covers the three left out.
    button("AddAllButton")->click();
    EXPECT_EQ(state_.TotalFileCount, 32767);
    EXPECT_EQ(form.CompleteFileList().size(), 32767);
    EXPECT_EQ(form.SelectedFiles().mid(32765), (QStringList{u"f00000.mid"_s, u"f00001.mid"_s}));
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_TRUE(messages_.shown[0].text.contains(u"32767"_s));
    // Kept whole so that the later cases can demand the very same text and title.
    const Message full = messages_.shown[0];

    // Full: Add and Load add nothing more and say so again; the count stays.
    messages_.shown.clear();
    select(fileList(), {0});
    button("AddButton")->click();
    form.LoadSavedFile(listFile(u"more.tb"_s, listBytes({u"/more.mid"_s})));
    // One message for the Add and one for the load, even though each offered just a single entry.
    EXPECT_EQ(messages_.shown, (QList<Message>{full, full}));
    EXPECT_EQ(state_.TotalFileCount, 32767);

    // A load that does not fit keeps what fits.
    messages_.shown.clear();
    select(selectedFiles(), {0, 1, 2});
    // Takes the count down to 32764, leaving room for three of the ten: /t/00000 to /t/00002, the
    // last of which is checked below.
    button("RemoveButton")->click();
    form.LoadSavedFile(listFile(u"ten.tb"_s, listBytes(numbered(u"/t/"_s, 10))));
    EXPECT_EQ(messages_.shown, QList<Message>{full});
    EXPECT_EQ(state_.TotalFileCount, 32767);
    EXPECT_EQ(form.CompleteFileList().back(), u"/t/00002.mid"_s);

    // Song lists longer together than the selection can hold open with what fits.
    messages_.shown.clear();
    // Together 40000 songs. Each list fits by itself, so the limit must apply to the sum, and the
    // message already comes while the dialog opens.
    rig_.engine.setSongLists(numbered(u"/m/"_s, 20000), numbered(u"/w/"_s, 20000, u".wav"_s));
    FileSelectionForm &reopened = open();
    EXPECT_EQ(messages_.shown, QList<Message>{full});
    EXPECT_EQ(state_.TotalFileCount, 32767);
    EXPECT_EQ(reopened.CompleteFileList().size(), 32767);
}

// --- Folder navigation --------------------------------------------------------------------------------

TEST_F(SelectionDialog, FirstUseShowsTheWorkingFolder)
{
    // Folder and file are made before opening, because the dialog reads the disk as it opens.
    folder(u"sub"_s);
    touch(dir_.path(), {u"here.mid"_s});
    FileSelectionForm &form = open();
    EXPECT_TRUE(messages_.shown.isEmpty());
    EXPECT_EQ(form.dirListPath(), dir_.path());
    EXPECT_EQ(form.fileListPath(), dir_.path());
    EXPECT_EQ(form.fileListNames(), QStringList{u"here.mid"_s});
    // No drives are set in this test, and the root is still named as the current one.
    EXPECT_EQ(form.currentDrive(), u"/"_s);

    // The folder list shows the way down from the root, then the subfolders.
    auto *dirs = control<QTreeWidget>("DirList");
    // The current item stands for the folder shown. It carries the full path as item data, while
    // its text is just the last part of the name.
    QTreeWidgetItem *item = dirs->currentItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->data(0, Qt::UserRole).toString(), dir_.path());
    ASSERT_EQ(item->childCount(), 1);
    EXPECT_EQ(item->child(0)->text(0), u"sub"_s);
    EXPECT_EQ(dirs->topLevelItem(0)->text(0), u"/"_s);
}

TEST_F(SelectionDialog, RestoresThePreviousFolderOnItsDrive)
{
    const QString usb = folder(u"usb"_s);
    const QString songs = folder(u"usb/songs"_s, {u"a.mid"_s});
    // The songs folder lies below both drives, as "/" contains everything. The deeper root has to
    // win, so the drive shown must be the stick and not "/".
    volumes_ = {{u"/"_s, {}}, {usb, u"STICK"_s}};
    state_.PrevFilePath = songs;
    FileSelectionForm &form = open();
    EXPECT_TRUE(messages_.shown.isEmpty());
    EXPECT_EQ(form.fileListPath(), songs);
    EXPECT_EQ(form.currentDrive(), usb);
    EXPECT_EQ(form.fileListNames(), QStringList{u"a.mid"_s});
}

// The fall-backs themselves are the navigator's (foldernavigator_test.cpp); here the dialog shows them.
TEST_F(SelectionDialog, AnUnreachablePreviousFolderShowsDriveCAndIsKept)
{
    const QString work = folder(u"work"_s);
    // Moves the working folder away from the fixture's own, so that ending up there can be told
    // from any other fall-back.
    ASSERT_TRUE(QDir::setCurrent(work));
    // The parent exists and the last part does not: the dialog goes to the working folder and not
    // to the nearest folder still there.
    const QString previous = folder(u"old"_s) + u"/missing"_s;
    state_.PrevFilePath = previous;
    FileSelectionForm &form = open();
    EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable});
    EXPECT_EQ(form.currentDrive(), u"/"_s);
    EXPECT_EQ(form.dirListPath(), work);
    EXPECT_EQ(form.fileListPath(), work);
    // The stored folder survives the failed restore, so a drive that comes back later can still be
    // returned to.
    EXPECT_EQ(state_.PrevFilePath, previous);
}

TEST_F(SelectionDialog, ChangingTheDrive)
{
    const QString usb = folder(u"usb"_s, {u"root.mid"_s});
    const QString dead = folder(u"dead"_s);
    const QString songs = folder(u"songs"_s, {u"a.mid"_s});
    // Ordinary temporary folders play the part of mounted drives, which lets a test take one away
    // later.
    volumes_ = {{u"/"_s, {}}, {usb, {}}, {dead, {}}};
    FileSelectionForm &form = open();
    auto *drives = control<QComboBox>("CurrentDrive");
    ASSERT_EQ(form.drives().size(), 3);
    ASSERT_TRUE(form.setDirListPath(songs));

    // A readable drive: its root (the working folder is not on it).
    form.CurrentDriveChanged(static_cast<int>(form.drives().indexOf(Volume{usb, {}})));
    EXPECT_TRUE(messages_.shown.isEmpty());
    EXPECT_EQ(form.dirListPath(), usb);
    EXPECT_EQ(form.fileListNames(), QStringList{u"root.mid"_s});
    EXPECT_EQ(form.currentDrive(), usb);

    // An unreadable one: the message, then back to the drive of the folder shown, at its current folder.
    ASSERT_TRUE(form.setDirListPath(songs));
    // Removed after opening, so the drive is still in the list but can no longer be read.
    ASSERT_TRUE(QDir(dead).removeRecursively());
    const int deadIndex = static_cast<int>(form.drives().indexOf(Volume{dead, {}}));
    // Setting the index in code does not emit `activated`, which Qt sends for a choice by the
    // user, so the signal is sent by hand. The index is set first because the combo box would
    // already show the new drive at that moment.
    drives->setCurrentIndex(deadIndex);
    Q_EMIT drives->activated(deadIndex);
    EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable});
    EXPECT_EQ(form.currentDrive(), u"/"_s);
    // The combo box has to go back too; otherwise it would name a drive whose folders are not
    // shown.
    EXPECT_EQ(drives->currentIndex(), 0);
    EXPECT_EQ(form.dirListPath(), dir_.path()); // the working folder, on "/"
}

TEST_F(SelectionDialog, FolderListMovesTheFileList)
{
    const QString top = folder(u"top"_s);
    folder(u"top/inner"_s, {u"deep.mid"_s});
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(top));
    auto *dirs = control<QTreeWidget>("DirList");
    QTreeWidgetItem *inner = dirs->currentItem()->child(0);
    ASSERT_NE(inner, nullptr);
    // Stands for the user opening the folder in the tree. The file list must follow the item to
    // its full path.
    Q_EMIT dirs->itemActivated(inner, 0);
    EXPECT_EQ(form.fileListPath(), top + u"/inner"_s);
    EXPECT_EQ(form.fileListNames(), QStringList{u"deep.mid"_s});

    // A folder that went away meanwhile: said so, and the lists stay where they are.
    ASSERT_TRUE(form.setDirListPath(top));
    // The tree is not told, so the item for the vanished folder is still there to be activated.
    ASSERT_TRUE(QDir(top + u"/inner"_s).removeRecursively());
    Q_EMIT dirs->itemActivated(dirs->currentItem()->child(0), 0);
    ASSERT_EQ(messages_.shown.size(), 1);
    EXPECT_EQ(messages_.shown[0].title, kError);
    EXPECT_EQ(form.fileListPath(), top);
}

TEST_F(SelectionDialog, FilterEntriesListTheirFilesAndKeepTheSelection)
{
    const QString songs = folder(u"songs"_s, {u"a.mid"_s, u"B.MID"_s, u"c.wav"_s, u"D.WAV"_s, u"e.txt"_s});
    FileSelectionForm &form = open();
    ASSERT_TRUE(form.setDirListPath(songs));
    select(fileList(), {0});
    button("AddButton")->click();
    auto *combo = control<QComboBox>("DeviceCombo");
    // Names sort without regard to case, so B.MID follows a.mid, and e.txt shows under no entry.
    // Entry 0 comes last because the dialog opens on it; only after another entry is choosing it a
    // change.
    const struct {
        int entry;
        QStringList names;
    } cases[] = {
        {1, {u"c.wav"_s, u"D.WAV"_s}},
        {2, {u"a.mid"_s, u"B.MID"_s, u"c.wav"_s, u"D.WAV"_s}},
        {0, {u"a.mid"_s, u"B.MID"_s}},
    };
    for (const auto &c : cases) {
        combo->setCurrentIndex(c.entry);
        EXPECT_EQ(form.fileListNames(), c.names) << c.entry;
        // Changing the filter affects what can be added, not what was added: a.mid stays even
        // while only WAV files are listed.
        EXPECT_EQ(form.SelectedFiles(), QStringList{u"a.mid"_s});
    }
    // An index outside the table changes nothing.
    form.DeviceComboClicked(7);
    EXPECT_EQ(form.fileListPattern(), u"*.MID"_s);
}

// --- The start-up list --------------------------------------------------------------------------------

TEST(StartupListName, JoinsTheArgumentsWithSingleBlanks)
{
    // The first argument is the program itself and is dropped. The rest is joined again, so an
    // unquoted path that the shell split at its blank becomes one name: "/lists/my" and "list.tb"
    // give "/lists/my list.tb". Quotes that arrive as part of an argument are kept.
    const struct {
        QStringList arguments;
        QString name;
    } cases[] = {
        {{u"tombolix"_s}, QString()},
        {{u"tombolix"_s, u"/lists/my list.tb"_s}, u"/lists/my list.tb"_s},
        {{u"tombolix"_s, u"/lists/my"_s, u"list.tb"_s}, u"/lists/my list.tb"_s},
        {{u"tombolix"_s, u"\"/q.tb\""_s}, u"\"/q.tb\""_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(startupListName(c.arguments), c.name);
}

TEST_F(SelectionDialog, StartupListFillsTheSongListsAndStartsNothing)
{
    setMarks(rig_.engine, {false, false, false, true});
    const Options options = rig_.engine.options();
    // An existing folder, so restoring it gives no message and the list of messages can be
    // expected empty.
    state_.PrevFilePath = folder(u"prev"_s);
    // SONG.MID as a case-keeping file system lists it is a MIDI song all the same.
    const QString list =
        listFile(u"start.tb"_s, listBytes({u"/a.mid"_s, u"/b.wav"_s, u"/c.mid"_s, u"/SONG.MID"_s, u"/E.WAV"_s}));
    loadStartupList(rig_.engine, state_, messages_, list, [this] { return volumes_; });
    EXPECT_EQ(rig_.engine.SelectedMIDIFileList(), (QStringList{u"/a.mid"_s, u"/c.mid"_s, u"/SONG.MID"_s}));
    EXPECT_EQ(rig_.engine.SelectedWAVFileList(), (QStringList{u"/b.wav"_s, u"/E.WAV"_s}));
    // Shows that the play orders were built as well, so playing can begin without a visit to the
    // dialog.
    EXPECT_EQ(rig_.engine.order(Kind::MIDI)[1], 1);
    EXPECT_EQ(state_.TotalFileCount, 5);
    EXPECT_EQ(state_.PrevFilePath, dir_.filePath(u"prev"_s));
    // Compares the complete options: unlike OK, loading at start-up has no filter entry to apply.
    EXPECT_EQ(rig_.engine.options(), options);
    EXPECT_FALSE(rig_.engine.isPlaying());
    // An empty command log is the stricter half of "starts nothing": no command at all may have
    // gone out.
    EXPECT_TRUE(rig_.log.isEmpty());
    EXPECT_TRUE(messages_.shown.isEmpty());
}

TEST_F(SelectionDialog, StartupListMessages)
{
    // A missing file: said so, and empty song lists.
    loadStartupList(rig_.engine, state_, messages_, dir_.filePath(u"missing list.tb"_s),
                    [this] { return volumes_; });
    EXPECT_EQ(messages_.shown, QList<Message>{kFileDoesNotExist});
    EXPECT_TRUE(rig_.engine.SelectedMIDIFileList().isEmpty());
    EXPECT_TRUE(rig_.engine.SelectedWAVFileList().isEmpty());

    // A previous folder gone: that is said first, then the list still loads.
    messages_.shown.clear();
    // With a previous folder that does not exist, the restore fails before the list is read, but
    // this must not stop the load.
    state_.PrevFilePath = dir_.filePath(u"gone"_s);
    const QString list = listFile(u"ok.tb"_s, listBytes({u"/x.mid"_s}));
    loadStartupList(rig_.engine, state_, messages_, list, [this] { return volumes_; });
    // Exactly one message, so the load that followed raised none of its own.
    EXPECT_EQ(messages_.shown, QList<Message>{kDriveNotAvailable});
    EXPECT_EQ(rig_.engine.SelectedMIDIFileList(), QStringList{u"/x.mid"_s});

    // No name: nothing at all happens.
    messages_.shown.clear();
    // An empty name means that no list was given. The previous folder is still missing here, so
    // the lack of a message shows that not even the restore is tried, and the song lists from the
    // load above remain.
    loadStartupList(rig_.engine, state_, messages_, QString(), [this] { return volumes_; });
    EXPECT_TRUE(messages_.shown.isEmpty());
    EXPECT_EQ(rig_.engine.SelectedMIDIFileList(), QStringList{u"/x.mid"_s});
}

TEST_F(SelectionDialog, StartupListBuildsNoDialog)
{
    // Counts the selection dialogs alive whenever the user is told something during the load.
    struct DialogsAtMessage final : MessageSink {
        QList<qsizetype> dialogs;
        void showMessage(const QString &, const QString &) override
        {
            // `allWidgets` also lists hidden and parentless widgets, so a dialog that was built
            // but not shown would be counted too.
            qsizetype count = 0;
            for (QWidget *widget : QApplication::allWidgets())
                count += qobject_cast<FileSelectionForm *>(widget) != nullptr ? 1 : 0;
            dialogs.append(count);
        }
    } sink;
    state_.PrevFilePath = dir_.filePath(u"gone"_s);
    // Both the previous folder and the list are missing, which forces a message from each of the
    // two steps and so gives two moments to count at.
    loadStartupList(rig_.engine, state_, sink, dir_.filePath(u"missing.tb"_s), [this] { return volumes_; });
    // "Drive not available" from the folder restore, then "File does not exist"; no dialog behind either.
    EXPECT_EQ(sink.dialogs, (QList<qsizetype>{0, 0}));
}

} // namespace

// A main of its own is needed because widgets can only be created once a QApplication exists, and
// it must outlive every test. Qt takes its own options out of the arguments first, and GoogleTest
// then reads what is left.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
