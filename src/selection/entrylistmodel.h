#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <vector>

namespace tombolix {

// The selection: what `SelectedFiles` shows and, row for row, the full paths of `CompleteFileList`.
// The two lists change only together, so they can never differ in length or order.
class EntryListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QStringList &shown() const { return shown_; }
    const QStringList &full() const { return full_; }

    // Appends entries; `shown` and `full` have the same length.
    void append(const QStringList &shown, const QStringList &full);
    // Keeps the rows whose flag is false.
    void removeFlagged(const std::vector<bool> &flagged);
    void clear();
    // Exchanges two rows of both lists; announce the rows touched afterwards with rowsChanged.
    void swapRows(int a, int b);
    void rowsChanged(int first, int last);

private:
    QStringList shown_;
    QStringList full_;
};

} // namespace tombolix
