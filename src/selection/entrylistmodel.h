#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <vector>

namespace tombolix {

// The selection: what `SelectedFiles` shows and, row for row, the full paths of `CompleteFileList`.
// The two lists change only together, so they can never differ in length or order. Every edit of the
// selection (Add, Add All, Remove, Remove All, Up, Down, the split on OK) lives here; the dialog only
// turns its views' selections into rows and back. UI thread only.
class EntryListModel final : public QAbstractListModel {
public:
    // The count is a signed 16-bit number: the selection holds no more than this.
    static constexpr int kMaxEntries = 32767;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QStringList &shown() const { return shown_; }
    const QStringList &full() const { return full_; }
    // How many more entries fit.
    qsizetype room() const { return kMaxEntries - shown_.size(); }

    // Appends entries (`shown` and `full` of the same length) as far as they fit. False when some were
    // left out because the selection is full.
    bool append(QStringList shown, QStringList full);
    // The same at `row` (clamped to the list): the entries there and after it move down.
    bool insert(int row, QStringList shown, QStringList full);
    // Appends files of `folder`: each shows its bare name and keeps folder + name as its full path.
    bool addFromFolder(const QString &folder, const QStringList &names);
    // Removes the rows whose flag is set. Removing them all at once gives what removing them one by one,
    // looking at the same index again after each removal, gives.
    void remove(const std::vector<bool> &flagged);
    void clear();
    // Up and Down: every flagged row changes places with the row above (Up, top to bottom) or below
    // (Down, bottom to top). Returns the flags moved with their rows: what is selected afterwards.
    std::vector<bool> moveUp(std::vector<bool> flagged);
    std::vector<bool> moveDown(std::vector<bool> flagged);

    // The engine's two song lists: an entry ending in a lower-case "d" is MIDI, any other WAV.
    struct SongLists {
        QStringList midi;
        QStringList wav;
    };
    SongLists songLists() const;

private:
    std::vector<bool> move(std::vector<bool> flagged, int step);
    void swapRows(int a, int b);
    void rowsChanged(int first, int last);

    QStringList shown_;
    QStringList full_;
};

} // namespace tombolix
