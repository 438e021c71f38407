#include "entrylistmodel.h"

#include "filebytes.h"

namespace tombolix {

int EntryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant EntryListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= shown_.size())
        return {};
    // On screen only: the names themselves keep their bytes.
    if (role == Qt::DisplayRole)
        return shownPath(shown_.at(index.row()));
    if (role == Qt::ToolTipRole)
        return shownPath(full_.at(index.row()));
    return {};
}

void EntryListModel::append(const QStringList &shown, const QStringList &full)
{
    Q_ASSERT(shown.size() == full.size());
    if (shown.isEmpty())
        return;
    const int first = static_cast<int>(shown_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(shown.size()) - 1);
    shown_.append(shown);
    full_.append(full);
    endInsertRows();
}

void EntryListModel::removeFlagged(const std::vector<bool> &flagged)
{
    // One reset instead of a signal per removed row: removing thousands stays quick.
    beginResetModel();
    QStringList shown;
    QStringList full;
    for (qsizetype i = 0; i < shown_.size(); ++i) {
        if (static_cast<std::size_t>(i) < flagged.size() && flagged[static_cast<std::size_t>(i)])
            continue;
        shown.append(shown_.at(i));
        full.append(full_.at(i));
    }
    shown_ = std::move(shown);
    full_ = std::move(full);
    endResetModel();
}

void EntryListModel::clear()
{
    beginResetModel();
    shown_.clear();
    full_.clear();
    endResetModel();
}

void EntryListModel::swapRows(int a, int b)
{
    shown_.swapItemsAt(a, b);
    full_.swapItemsAt(a, b);
}

void EntryListModel::rowsChanged(int first, int last)
{
    if (first <= last)
        Q_EMIT dataChanged(index(first), index(last));
}

} // namespace tombolix
