/*
 * Runs a modeless dialog in which the user gathers songs from folders, list files and drops, then
 * gives them to the engine. Browsing goes through nav_, which holds the folder, the pattern and
 * the file names read; after a step that may move it, showFolder copies its state into the folder
 * tree, the drive box and the file list. The songs gathered live in entries_, which the add, drop,
 * load, remove and move actions change and the lower list displays. buildControls must run before
 * initialise, which fills the widgets and relies on the signals already connected. Engine options
 * and the remembered folder are written when OK is pressed, with the song lists handed over first.
 */
#include "selection/fileselectionform.h"

#include "base/filebytes.h"
#include "engine/engine.h"
#include "engine/messagesink.h"
#include "selection/devicefilters.h"
#include "selection/dropping.h"
#include "selection/entrylistmodel.h"
#include "selection/entryloading.h"
#include "selection/filedialogs.h"
#include "selection/foldertree.h"
#include "selection/listfile.h"
#include "selection/soundformats.h"
#include "selection/twips.h"

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QItemSelection>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

// Positions and sizes in the layout code are in twips and become pixels here. Labels don't use
// this, because their size comes from their text.
void place(QWidget *widget, int left, int top, int width, int height)
{
    widget->setGeometry(twipRect(left, top, width, height));
}

// The folder's file names as the file system has them, shown readably.
class FileNameModel final : public QStringListModel {
public:
    using QStringListModel::QStringListModel;
    // Only the display role is made readable. stringList() still returns the names as the file
    // system has them, and those are what the add actions need to build paths that exist.
    QVariant data(const QModelIndex &index, int role) const override
    {
        const QVariant value = QStringListModel::data(index, role);
        return role == Qt::DisplayRole ? QVariant(shownPath(value.toString())) : value;
    }
};

} // namespace

// The engine, state, message sink and dialogs are held by reference, so they must outlive the
// form. nav_ asks for the drives while it is constructed, which is why buildControls can already
// fill the drive box from it.
FileSelectionForm::FileSelectionForm(Engine &engine, SelectionState &state, MessageSink &messages,
                                     FileDialogs &dialogs, QWidget *parent, VolumeLister volumes)
    : QDialog(parent), engine_(engine), state_(state), messages_(messages), dialogs_(dialogs),
      nav_(messages, volumes)
{
    setObjectName(u"FileSelectionForm"_s);
    // accept() and reject() also delete the form because of this attribute, so it has to be
    // created with new and not kept on the stack or used after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    // A fixed border with only a close button; as a dialog of the main window it stays off the task bar.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(u"Select Files"_s);
    setWindowIcon(QIcon::fromTheme(u"audio-x-generic"_s, style()->standardIcon(QStyle::SP_DirOpenIcon)));
    setFixedSize(twipSize(8445, 6480));
    move(twipPoint(1665, 975));

    buildControls();
    initialise();
}

FileSelectionForm::~FileSelectionForm() = default;

// Descriptions and patterns alternate, separated by bars. Load and Save pass the same string, so
// both offer the same choices.
QString FileSelectionForm::listFileFilter()
{
    return u"Tombolix List Files (*.tb)|*.tb|All Files (*.*)|*.*"_s;
}

void FileSelectionForm::buildControls()
{
    // The member is taken by reference so that the new widget is stored in the field itself.
    // adjustSize gives the label its real width at once, which the overlap check for the device
    // caption below depends on.
    const auto label = [this](QLabel *&member, const QString &name, const QString &text, int left, int top) {
        member = new QLabel(text, this);
        member->setObjectName(name);
        member->move(twipPoint(left, top));
        member->adjustSize();
    };
    const auto button = [this](QPushButton *&member, const QString &name, const QString &text) {
        member = new QPushButton(text, this);
        member->setObjectName(name);
        // No default button: Enter in a list does not confirm the dialog.
        member->setAutoDefault(false);
    };

    label(Label5_, u"Label5"_s, u"Current Device:"_s, 2040, 120);
    DeviceCombo_ = new QComboBox(this);
    DeviceCombo_->setObjectName(u"DeviceCombo"_s);
    DeviceCombo_->setEditable(false);
    place(DeviceCombo_, 3240, 60, 3195, 315);
    // The caption was measured for a narrower font than most desktops use: where it would run under the
    // drop-down list, it grows to the left instead.
    if (const int room = DeviceCombo_->x() - twipsToPixels(60) - Label5_->x(); Label5_->width() > room)
        Label5_->move(DeviceCombo_->x() - twipsToPixels(60) - Label5_->width(), Label5_->y());

    label(Label1_, u"Label1"_s, u"File Listing"_s, 120, 480);
    files_ = new FileNameModel(this);
    FileList_ = new QListView(this);
    FileList_->setObjectName(u"FileList"_s);
    FileList_->setModel(files_);
    FileList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A string list model marks its items as editable, so without this a double click would open
    // an editor on the name as well as adding the file.
    FileList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FileList_->setUniformItemSizes(true);
    place(FileList_, 180, 720, 3855, 2400);

    label(Label2_, u"Label2"_s, u"Directory Listing"_s, 4320, 480);
    DirList_ = new FolderTree(this);
    DirList_->setObjectName(u"DirList"_s);
    DirList_->setHeaderHidden(true);
    DirList_->setRootIsDecorated(false);
    // The user cannot fold or unfold levels; fillDirList expands the tree itself, and moving about
    // is done by activating an item.
    DirList_->setItemsExpandable(false);
    DirList_->setUniformRowHeights(true);
    DirList_->setIndentation(twipsToPixels(150));
    // Every level on the way is open and stays so: no expand arrows.
    DirList_->setStyleSheet(u"QTreeView::branch { image: none; border-image: none; }"_s);
    place(DirList_, 4380, 720, 3915, 1605);

    label(Label4_, u"Label4"_s, u"Drive"_s, 4320, 2550);
    CurrentDrive_ = new QComboBox(this);
    CurrentDrive_->setObjectName(u"CurrentDrive"_s);
    // Entries are added in the order of nav_.drives(), so a row in the box is also a drive index.
    // showFolder and CurrentDriveChanged both rely on that. A root of /media/usb labelled MUSIC
    // reads "/media/usb [MUSIC]", while the item data keeps the bare root path for currentDrive().
    for (const Volume &drive : nav_.drives()) {
        CurrentDrive_->addItem(drive.label.isEmpty() ? drive.rootPath : drive.rootPath + u" ["_s + drive.label + u']',
                               drive.rootPath);
    }
    place(CurrentDrive_, 4380, 2790, 3915, 315);

    button(AddButton_, u"AddButton"_s, u"Add"_s);
    place(AddButton_, 660, 3480, 1275, 435);
    button(AddAllButton_, u"AddAllButton"_s, u"Add All"_s);
    place(AddAllButton_, 2280, 3480, 1275, 435);
    button(RemoveButton_, u"RemoveButton"_s, u"Remove"_s);
    place(RemoveButton_, 4860, 3480, 1275, 435);
    button(RemoveAllButton_, u"RemoveAllButton"_s, u"Remove All"_s);
    place(RemoveAllButton_, 6540, 3480, 1275, 435);

    label(Label3_, u"Label3"_s, u"Selected Files"_s, 60, 4020);
    entries_ = new EntryListModel(this);
    // TotalFileCount is the number of entries: it follows the model, whatever changed it.
    connect(entries_, &QAbstractItemModel::rowsInserted, this, &FileSelectionForm::syncTotalFileCount);
    connect(entries_, &QAbstractItemModel::rowsRemoved, this, &FileSelectionForm::syncTotalFileCount);
    connect(entries_, &QAbstractItemModel::modelReset, this, &FileSelectionForm::syncTotalFileCount);
    SelectedFiles_ = new QListView(this);
    SelectedFiles_->setObjectName(u"SelectedFiles"_s);
    SelectedFiles_->setModel(entries_);
    SelectedFiles_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SelectedFiles_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SelectedFiles_->setUniformItemSizes(true);
    // Files, folders and list files dropped here join the selection where they fall.
    SelectedFiles_->setAcceptDrops(true);
    SelectedFiles_->viewport()->setAcceptDrops(true);
    // Drag events of a scrolling view arrive at its viewport, so the filter has to sit there and
    // not on the list itself. The filter installed last runs first, so eventFilter decides before
    // the view's own drop handling.
    SelectedFiles_->viewport()->installEventFilter(this);
    place(SelectedFiles_, 180, 4260, 7455, 1695);

    button(MoveUp_, u"MoveUp"_s, u"Up"_s);
    place(MoveUp_, 7740, 4440, 615, 615);
    MoveUp_->hide();
    button(MoveDown_, u"MoveDown"_s, u"Down"_s);
    place(MoveDown_, 7740, 5160, 615, 615);
    MoveDown_->hide();

    button(LoadButton_, u"LoadButton"_s, u"Load List"_s);
    place(LoadButton_, 180, 6060, 1215, 375);
    button(SaveButton_, u"SaveButton"_s, u"Save List"_s);
    place(SaveButton_, 1620, 6060, 1215, 375);
    // CompleteFileList is never shown: the full paths live in entries_ beside what SelectedFiles shows.
    button(OKButton_, u"OKButton"_s, u"OK"_s);
    place(OKButton_, 5640, 6060, 1215, 375);
    button(CancelButton_, u"CancelButton"_s, u"Cancel"_s);
    place(CancelButton_, 7080, 6060, 1215, 375);

    QWidget *const order[] = {FileList_,     DirList_,         CurrentDrive_, OKButton_,   DeviceCombo_,
                              CancelButton_, AddButton_,       AddAllButton_, RemoveButton_, RemoveAllButton_,
                              SelectedFiles_, LoadButton_,     SaveButton_,   MoveUp_,      MoveDown_};
    // Each call puts one control directly after its predecessor, so the pairs have to be linked
    // from first to last for the chain to follow the array.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    FileList_->setFocus();
    // Each list and drop-down is labelled by the caption over it, for screen readers too; a list takes
    // no name from its label, so the lists are given theirs.
    const std::pair<QLabel *, QWidget *> captions[] = {{Label5_, DeviceCombo_}, {Label1_, FileList_},
                                                       {Label2_, DirList_},     {Label4_, CurrentDrive_},
                                                       {Label3_, SelectedFiles_}};
    for (const auto &[caption, control] : captions) {
        caption->setBuddy(control);
        if (qobject_cast<QAbstractItemView *>(control))
            control->setAccessibleName(caption->text());
    }

    // This signal also fires when the program changes the entry, so the pattern follows initialise
    // as well as the user.
    connect(DeviceCombo_, &QComboBox::currentIndexChanged, this, &FileSelectionForm::DeviceComboClicked);
    // activated fires for a choice by the user and not for setCurrentIndex. With
    // currentIndexChanged, the update in showFolder would start another drive change.
    connect(CurrentDrive_, &QComboBox::activated, this, &FileSelectionForm::CurrentDriveChanged);
    connect(DirList_, &QTreeWidget::itemActivated, this, &FileSelectionForm::dirListActivated);
    // The clicked index is dropped: a double click acts on the whole current selection, exactly as
    // the Add button does. The same holds for the double click that removes entries.
    connect(FileList_, &QListView::doubleClicked, this, &FileSelectionForm::AddButtonClicked);
    connect(SelectedFiles_, &QListView::doubleClicked, this, &FileSelectionForm::RemoveButtonClicked);
    connect(AddButton_, &QPushButton::clicked, this, &FileSelectionForm::AddButtonClicked);
    connect(AddAllButton_, &QPushButton::clicked, this, &FileSelectionForm::AddAllButtonClicked);
    connect(RemoveButton_, &QPushButton::clicked, this, &FileSelectionForm::RemoveButtonClicked);
    connect(RemoveAllButton_, &QPushButton::clicked, this, &FileSelectionForm::RemoveAllButtonClicked);
    connect(MoveUp_, &QPushButton::clicked, this, &FileSelectionForm::MoveUpClicked);
    connect(MoveDown_, &QPushButton::clicked, this, &FileSelectionForm::MoveDownClicked);
    connect(LoadButton_, &QPushButton::clicked, this, &FileSelectionForm::LoadButtonClicked);
    connect(SaveButton_, &QPushButton::clicked, this, &FileSelectionForm::SaveButtonClicked);
    connect(OKButton_, &QPushButton::clicked, this, &FileSelectionForm::OKButtonClicked);
    connect(CancelButton_, &QPushButton::clicked, this, &FileSelectionForm::CancelButtonClicked);
}

// The pattern is set before the folder is restored, so the first listing is already filtered.
// restore may show a message, which means one can appear while the form is still being
// constructed.
void FileSelectionForm::initialise()
{
    const Options &options = engine_.options();
    // Adding the first item makes it current and so already runs DeviceComboClicked(0). The file
    // list stays empty then, because nav_ has not read a folder yet.
    for (const DeviceFilter &filter : deviceFilters())
        DeviceCombo_->addItem(filter.text);
    // The seeded entry of the device mode, or the entry for every sound file chosen for that mode last.
    const int entry = filterIndexFor(options);
    // wideEntry is -1 when no wide entry was chosen at the last OK. A remembered entry counts only
    // while it is still the widest one for the current device mode: if 3 was stored but the mode
    // now yields 4 from widestFilterFor, the plain entry of the mode is chosen.
    DeviceCombo_->setCurrentIndex(state_.wideEntry >= 0 && widestFilterFor(entry) == state_.wideEntry ? state_.wideEntry
                                                                                                   : entry);
    // Choosing the entry sets the pattern, also when the entry was current already.
    DeviceComboClicked(DeviceCombo_->currentIndex());

    // Needed even though the model's signals keep the count: if no songs are carried over, no row
    // signal comes, and the count left from an earlier dialog would remain.
    syncTotalFileCount();
    carrySongLists(*entries_, engine_, messages_);
    setMoveButtonsVisible(entryCount() > 1);

    nav_.restore(state_.PrevFilePath);
    showFolder();
}

// --- Folder navigation ----------------------------------------------------------------------------------

int FileSelectionForm::filterIndexFor(const Options &options)
{
    return deviceFilterFor(options);
}

// An index outside the range is clamped, so -1 gives the first entry and one past the end gives
// the last. The filter list must not be empty. filterText follows the same rule.
QString FileSelectionForm::filterPatterns(int index)
{
    return deviceFilters()[std::clamp(index, 0, static_cast<int>(deviceFilters().size()) - 1)].pattern;
}

int FileSelectionForm::filterCount()
{
    return static_cast<int>(deviceFilters().size());
}

QString FileSelectionForm::filterText(int index)
{
    return deviceFilters()[std::clamp(index, 0, filterCount() - 1)].text;
}

QString FileSelectionForm::dropPatterns(int index)
{
    return songPatternsOf(index);
}

// Returning true keeps the event from the view, which would otherwise apply its own drop rules.
// Events of other objects, and other kinds of event on the viewport, go on to the base class.
bool FileSelectionForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != SelectedFiles_->viewport())
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // Drag enter and drag move events both derive from QDropEvent, so one cast serves the two
        // cases. The drag must be accepted here, or Qt sends no drop afterwards.
        auto *drag = static_cast<QDropEvent *>(event);
        if (drag->mimeData()->hasUrls() && mayDrop(drag->mimeData()->urls()))
            drag->acceptProposedAction();
        else
            drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (!drop->mimeData()->hasUrls())
            return true;
        drop->acceptProposedAction();
        // The position is relative to the viewport, which is the coordinate system indexAt expects
        // in dropFiles.
        dropFiles(drop->mimeData()->urls(), drop->position().toPoint());
        return true;
    }
    default:
        return QDialog::eventFilter(watched, event);
    }
}

void FileSelectionForm::dropFiles(const QList<QUrl> &urls, const QPoint &where)
{
    // On an entry: before it; below the last one or on empty space: at the end.
    const QModelIndex at = SelectedFiles_->indexAt(where);
    // The row is worked out before the model changes. With five entries, a drop on row 2 inserts
    // before that entry, and a drop on empty space gives row 5, the end.
    const int row = at.isValid() ? at.row() : entryCount();
    dropEntries(*entries_, row, urls, dropPatterns(DeviceCombo_->currentIndex()), messages_);
    if (entryCount() > 1)
        setMoveButtonsVisible(true);
}

void FileSelectionForm::showFolder()
{
    fillDirList();
    // The drive is derived from the folder actually shown, so the box returns to the right entry
    // when a chosen drive could not be opened.
    CurrentDrive_->setCurrentIndex(static_cast<int>(nav_.drive()));
    refreshFileList();
}

QString FileSelectionForm::currentDrive() const
{
    return CurrentDrive_->currentData().toString();
}

// Fails silently, unlike dirListActivated, where nav_ reports the unreadable folder. On failure
// the widgets are not touched, since nav_ has not moved.
bool FileSelectionForm::setDirListPath(const QString &path)
{
    if (!nav_.setDirListPath(path))
        return false;
    showFolder();
    return true;
}

// showFolder runs whatever the outcome: after a failed change the box still displays the drive the
// user picked and has to be set back. The call may wait up to kReadLimit for each folder it tries.
void FileSelectionForm::CurrentDriveChanged(int index)
{
    nav_.changeDrive(index);
    showFolder();
}

void FileSelectionForm::dirListActivated(QTreeWidgetItem *item)
{
    if (item == nullptr)
        return;
    // The path is read from the item before showFolder, because fillDirList clears the tree and
    // deletes this item. Do not use it after that call. Activating an ancestor goes up, activating
    // a subfolder goes down.
    if (nav_.enterFolder(item->data(0, Qt::UserRole).toString()))
        showFolder();
}

// Rebuilds the tree from scratch. For /home/music with the subfolders a and b, the chain is "/",
// "home" and "music", with a and b below "music", which becomes the current item.
void FileSelectionForm::fillDirList()
{
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // The text is made readable for display, but the path in the user role stays exact, because
    // dirListActivated opens the folder with it. The caller must add the item to the tree, which
    // then owns it.
    const auto makeItem = [](const QString &text, const QString &path, const QIcon &icon) {
        auto *item = new QTreeWidgetItem(QStringList{shownPath(text)});
        item->setData(0, Qt::UserRole, path);
        item->setIcon(0, icon);
        return item;
    };

    DirList_->setUpdatesEnabled(false);
    DirList_->clear();
    // The folder's ancestors from the root, each one level in, then its subfolders.
    QTreeWidgetItem *current = makeItem(u"/"_s, u"/"_s, open);
    DirList_->addTopLevelItem(current);
    QString path;
    const QString &dirPath = nav_.dirPath();
    // Skipping empty parts makes "/" split into nothing, so the root item itself remains the
    // current one.
    const QStringList parts = dirPath.split(u'/', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        // The path starts empty, so the parts of /home/music give /home and then /home/music, each
        // stored with its own item.
        path += u'/' + part;
        QTreeWidgetItem *child = makeItem(part, path, open);
        current->addChild(child);
        current = child;
    }
    // The root already ends in a slash; adding another would give its subfolders paths such as
    // //home.
    const QString prefix = dirPath == u"/" ? dirPath : dirPath + u'/';
    const QStringList &subfolders = nav_.subfolders();
    QList<QTreeWidgetItem *> children;
    children.reserve(subfolders.size());
    for (const QString &name : subfolders)
        children.append(makeItem(name, prefix + name, closed));
    current->addChildren(children);
    // Expansion works on items that are already in the tree, so this has to come after the last
    // children are added.
    DirList_->expandAll();
    DirList_->setCurrentItem(current);
    DirList_->setUpdatesEnabled(true);
    // Show the way down from the root where it fits, and the current folder always.
    DirList_->scrollToTop();
    DirList_->scrollToItem(current, QAbstractItemView::EnsureVisible);
}

// The combo box reports -1 when it has no current entry, and that must not reach the filter list
// as an index. A new pattern does not read the folder again: nav_ keeps the folder's files and
// only the match is repeated.
void FileSelectionForm::DeviceComboClicked(int index)
{
    if (index < 0 || index >= filterCount())
        return;
    nav_.setPattern(deviceFilters()[index].pattern);
    refreshFileList();
}

// Setting the list resets the model, so the selection in the file list is lost, also when the
// names are the same as before.
void FileSelectionForm::refreshFileList()
{
    files_->setStringList(nav_.fileNames());
}

QStringList FileSelectionForm::fileListNames() const
{
    return files_->stringList();
}

// --- The selection --------------------------------------------------------------------------------------

QStringList FileSelectionForm::SelectedFiles() const
{
    return entries_->shown();
}

QStringList FileSelectionForm::CompleteFileList() const
{
    return entries_->full();
}

int FileSelectionForm::entryCount() const
{
    return entries_->rowCount();
}

void FileSelectionForm::syncTotalFileCount()
{
    // The state holds the count as a 16-bit number, which is exact up to 32767 entries.
    state_.TotalFileCount = static_cast<qint16>(entryCount());
}

void FileSelectionForm::AddButtonClicked()
{
    // Read the ranges themselves: asking the selection row by row costs a scan of every range per row.
    const QStringList listed = files_->stringList();
    // One flag per listed row puts the names in list order, whatever order they were clicked in:
    // the ranges 4 to 5 and 1 to 1 give rows 1, 4 and 5. Without a selection the list of names
    // stays empty.
    std::vector<bool> chosen(static_cast<std::size_t>(listed.size()), false);
    const QItemSelection selection = FileList_->selectionModel()->selection();
    for (const QItemSelectionRange &range : selection) {
        for (int row = range.top(); row <= range.bottom(); ++row)
            chosen[static_cast<std::size_t>(row)] = true;
    }
    QStringList names;
    for (qsizetype row = 0; row < listed.size(); ++row) {
        if (chosen[static_cast<std::size_t>(row)])
            names.append(listed.at(row));
    }
    addFolderFiles(*entries_, nav_.dirPath(), names, messages_);
    if (entryCount() > 1)
        setMoveButtonsVisible(true);
}

void FileSelectionForm::AddAllButtonClicked()
{
    // Takes the names as the pattern has filtered them, so files of the folder that are not listed
    // are left out. The selection plays no part.
    addFolderFiles(*entries_, nav_.dirPath(), files_->stringList(), messages_);
    setMoveButtonsVisible(true);
}

// Returns one flag for each entry, with the row as index. This is the form in which remove, moveUp
// and moveDown take the selection.
std::vector<bool> FileSelectionForm::selectedRows() const
{
    std::vector<bool> rows(static_cast<std::size_t>(entries_->rowCount()), false);
    const QItemSelection selection = SelectedFiles_->selectionModel()->selection();
    for (const QItemSelectionRange &range : selection) {
        for (int row = range.top(); row <= range.bottom(); ++row)
            rows[static_cast<std::size_t>(row)] = true;
    }
    return rows;
}

// Turns the flags into as few ranges as possible: for 0, 1, 1, 0, 1 it selects rows 1 to 2 and row
// 4. There must be no more flags than entries, or the indexes built from them would be invalid.
void FileSelectionForm::selectRows(const std::vector<bool> &rows)
{
    QItemSelection selection;
    const int count = static_cast<int>(rows.size());
    for (int row = 0; row < count;) {
        if (!rows[static_cast<std::size_t>(row)]) {
            ++row;
            continue;
        }
        const int first = row;
        while (row < count && rows[static_cast<std::size_t>(row)])
            ++row;
        // The inner loop stops one past the end of the run, so the last selected row is row - 1.
        selection.select(entries_->index(first), entries_->index(row - 1));
    }
    // Clearing first, then selecting into the empty selection, keeps this linear: replacing one selection
    // of many ranges by another in one step compares every range with every other.
    QItemSelectionModel *model = SelectedFiles_->selectionModel();
    model->clearSelection();
    model->select(selection, QItemSelectionModel::Select);
}

void FileSelectionForm::RemoveButtonClicked()
{
    entries_->remove(selectedRows());
    // Tested after the removal, as the counterpart of the checks for more than one entry after
    // adding: a single entry has nowhere to move.
    if (entryCount() < 2)
        setMoveButtonsVisible(false);
}

void FileSelectionForm::RemoveAllButtonClicked()
{
    entries_->clear();
    setMoveButtonsVisible(false);
}

void FileSelectionForm::MoveUpClicked()
{
    // The flags returned mark where the moved entries are now. Selecting them again lets the user
    // click repeatedly to carry the same entries further.
    selectRows(entries_->moveUp(selectedRows()));
}

void FileSelectionForm::MoveDownClicked()
{
    selectRows(entries_->moveDown(selectedRows()));
}

void FileSelectionForm::setMoveButtonsVisible(bool visible)
{
    MoveUp_->setVisible(visible);
    MoveDown_->setVisible(visible);
}

void FileSelectionForm::ParseFileList()
{
    handOver(*entries_, engine_);
}

void FileSelectionForm::OKButtonClicked()
{
    ParseFileList();

    // Works on a copy of the options, so settings other than the four device flags go back to the
    // engine unchanged.
    Options options = engine_.options();
    switch (DeviceCombo_->currentIndex()) {
    case 0:
        options.MIDIDeviceSelect = true;
        options.WAVDeviceSelect = options.EitherDeviceSelect = options.BothDevicesSelect = false;
        break;
    case 1:
    case 3: // every sound file: the WAV device, as entry 1
        options.WAVDeviceSelect = true;
        options.MIDIDeviceSelect = options.EitherDeviceSelect = options.BothDevicesSelect = false;
        break;
    case 2:
    case 4: // MIDI and every sound file: as entry 2
        options.MIDIDeviceSelect = options.WAVDeviceSelect = false;
        // Entry 2 stands for two device modes, so a mode that is already one of them is kept.
        // Coming from BothDevicesSelect it stays set; coming from MIDIDeviceSelect alone,
        // EitherDeviceSelect is switched on.
        if (!options.EitherDeviceSelect && !options.BothDevicesSelect)
            options.EitherDeviceSelect = true;
        break;
    // Without a current entry the device mode stays as it was.
    default:
        break;
    }
    // Unlike the device menu, this changes the mode without stopping what plays.
    engine_.setOptions(options);

    // The next dialog starts from this folder through nav_.restore. A cancelled dialog does not
    // store its folder.
    state_.PrevFilePath = nav_.dirPath();
    // Entries 3 and 4 set the same flags as 1 and 2, so the options alone could not bring them
    // back; the index is remembered beside them. Entries 0 to 2 store -1, which initialise takes
    // as nothing remembered.
    state_.wideEntry = DeviceCombo_->currentIndex() >= 3 ? DeviceCombo_->currentIndex() : -1;
    // The local reference lets the call after accept() run without touching a member of the
    // closing form.
    Engine &engine = engine_;
    accept(); // closes, and deletes the dialog once control returns to the event loop
    engine.CreateSongLists();
}

void FileSelectionForm::CancelButtonClicked()
{
    // Closes without the hand-over, so the engine keeps its options, and the remembered folder and
    // filter entry stay those of the last OK.
    reject();
}

// --- List files -----------------------------------------------------------------------------------------

void FileSelectionForm::LoadSavedFile(const QString &File)
{
    appendListFile(*entries_, File, messages_);
}

void FileSelectionForm::SaveFileList(const QString &path)
{
    using Status = ListWriteResult::Status;
    // Writes the full paths, not the shortened or readable texts of the list, so that the file can
    // be loaded again. Success is silent; the other two results are reported and the form stays
    // open.
    const ListWriteResult result = writeListFile(path, entries_->full());
    const QString shownName = QDir::toNativeSeparators(path);
    switch (result.status) {
    case Status::Saved:
        break;
    case Status::QuoteInPath:
        // Passing both texts in one arg call replaces the markers in a single pass, so a path that
        // itself contains %2 is shown unchanged.
        messages_.showMessage(u"The list could not be saved to %1: the entry %2 contains a double quote (\"), "
                              "which a list file cannot hold."_s.arg(shownName, shownPath(result.offendingEntry)),
                              kErrorTitle);
        break;
    case Status::Failed:
        messages_.showMessage(u"The list could not be saved to %1.\n%2"_s.arg(shownName, result.error), kErrorTitle);
        break;
    }
}

void FileSelectionForm::LoadButtonClicked()
{
    // A cancelled dialog gives an empty name, and then nothing is loaded.
    const QString fileName = dialogs_.showOpen(this, u"Load a Saved List"_s, listFileFilter());
    if (!fileName.isEmpty())
        LoadSavedFile(fileName);
    if (entryCount() > 1)
        setMoveButtonsVisible(true);
}

void FileSelectionForm::SaveButtonClicked()
{
    const QString fileName = dialogs_.showSave(this, u"Save List"_s, listFileFilter());
    // The empty name of a cancelled dialog has to be caught before the extension is applied,
    // because afterwards it might no longer be empty.
    if (!fileName.isEmpty())
        SaveFileList(withDefaultExtension(fileName, u"tb"_s));
}

} // namespace tombolix
