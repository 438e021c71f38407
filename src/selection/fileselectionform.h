#pragma once

#include "selection/foldernavigator.h"
#include "selection/selectionstate.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <vector>

class QComboBox;
class QLabel;
class QListView;
class QPushButton;
class QStringListModel;
class QTreeWidgetItem;
class QPoint;
class QUrl;

namespace tombolix {

class Engine;
class EntryListModel;
class FileDialogs;
class FolderTree;
class MessageSink;
struct Options;

// The "Select Files" dialog: composes the set of songs from folders and list files and, on OK, hands it
// to the engine as its two song lists. Modeless, deletes itself when closed. UI thread only.
class FileSelectionForm : public QDialog {
    Q_OBJECT
public:
    // Initialises from the engine's song lists and restores the folder of `state.PrevFilePath`, which may
    // already report "Drive not available". `volumes` lists the drives to offer (mounted volumes if empty).
    FileSelectionForm(Engine &engine, SelectionState &state, MessageSink &messages, FileDialogs &dialogs,
                      QWidget *parent = nullptr, VolumeLister volumes = {});
    ~FileSelectionForm() override;

    // Appends the entries of a list file to the selection.
    void LoadSavedFile(const QString &File);
    // Splits the selection into the engine's song lists: an entry ending in "d" is MIDI, any other WAV.
    void ParseFileList();

    // What the lists hold now.
    QStringList SelectedFiles() const;
    QStringList CompleteFileList() const;
    // The folder whose files FileList shows ("/" for the root), its pattern and the names it lists.
    QString fileListPath() const { return nav_.dirPath(); }
    QString fileListPattern() const { return nav_.pattern(); }
    QStringList fileListNames() const;
    // The folder DirList shows, and the root of the volume CurrentDrive shows.
    QString dirListPath() const { return nav_.dirPath(); }
    QString currentDrive() const;
    // The drives offered, in the order of the drive list.
    const QList<Volume> &drives() const { return nav_.drives(); }

    // The list files' filter for the file dialogs.
    static QString listFileFilter();
    // The DeviceCombo entry the device mode of `options` chooses, and the file patterns of an entry.
    static int filterIndexFor(const Options &options);
    static QString filterPatterns(int index);
    // How many entries DeviceCombo has, and the text of one.
    static int filterCount();
    static QString filterText(int index);
    // What a drop takes as songs while entry `index` is chosen: every file its device plays, so "WAV
    // Sounds" takes every sound file and "Both MIDI and WAV" every MIDI and sound file.
    static QString dropPatterns(int index);

    // Files, folders and list files dropped on SelectedFiles at `where` (in its viewport): added before
    // the entry there, or at the end.
    void dropFiles(const QList<QUrl> &urls, const QPoint &where);

public Q_SLOTS:
    void AddButtonClicked();
    void AddAllButtonClicked();
    void RemoveButtonClicked();
    void RemoveAllButtonClicked();
    void MoveUpClicked();
    void MoveDownClicked();
    void OKButtonClicked();
    void CancelButtonClicked();
    void LoadButtonClicked();
    void SaveButtonClicked();
    // An entry of DeviceCombo chosen (by the user or by the program): sets the file pattern.
    void DeviceComboClicked(int index);
    // The user picked a drive: DirList moves to it, or back to the drive of the folder still shown.
    void CurrentDriveChanged(int index);
    // Moves DirList, and with it FileList, to `path`. False, changing nothing, when it cannot be read.
    bool setDirListPath(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void initialise();
    // Shows where the navigation stands in the three lists.
    void showFolder();
    void fillDirList();
    void refreshFileList();
    void dirListActivated(QTreeWidgetItem *item);
    std::vector<bool> selectedRows() const;
    void selectRows(const std::vector<bool> &rows);
    void setMoveButtonsVisible(bool visible);
    void SaveFileList(const QString &path);
    int entryCount() const;
    void syncTotalFileCount();

    Engine &engine_;
    SelectionState &state_;
    MessageSink &messages_;
    FileDialogs &dialogs_;

    FolderNavigator nav_;

    EntryListModel *entries_ = nullptr;
    QStringListModel *files_ = nullptr;

    QLabel *Label1_ = nullptr;
    QLabel *Label2_ = nullptr;
    QLabel *Label3_ = nullptr;
    QLabel *Label4_ = nullptr;
    QLabel *Label5_ = nullptr;
    QComboBox *DeviceCombo_ = nullptr;
    QListView *FileList_ = nullptr;
    FolderTree *DirList_ = nullptr;
    QComboBox *CurrentDrive_ = nullptr;
    QPushButton *AddButton_ = nullptr;
    QPushButton *AddAllButton_ = nullptr;
    QPushButton *RemoveButton_ = nullptr;
    QPushButton *RemoveAllButton_ = nullptr;
    QListView *SelectedFiles_ = nullptr;
    QPushButton *MoveUp_ = nullptr;
    QPushButton *MoveDown_ = nullptr;
    QPushButton *LoadButton_ = nullptr;
    QPushButton *SaveButton_ = nullptr;
    QPushButton *OKButton_ = nullptr;
    QPushButton *CancelButton_ = nullptr;
};

} // namespace tombolix
