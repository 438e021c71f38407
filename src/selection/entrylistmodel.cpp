#include "selection/entrylistmodel.h"

#include "base/filebytes.h"

#include <algorithm>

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

bool EntryListModel::append(QStringList shown, QStringList full)
{
    return insert(rowCount(), std::move(shown), std::move(full));
}

bool EntryListModel::insert(int row, QStringList shown, QStringList full)
{
    Q_ASSERT(shown.size() == full.size());
    const qsizetype fits = room();
    const bool cut = shown.size() > fits;
    if (cut) {
        shown.resize(fits);
        full.resize(fits);
    }
    if (!shown.isEmpty()) {
        const int first = std::clamp(row, 0, rowCount());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(shown.size()) - 1);
        // Whole lists, not one insert per entry: a long list dropped into a long selection stays quick.
        shown_ = shown_.first(first) + shown + shown_.sliced(first);
        full_ = full_.first(first) + full + full_.sliced(first);
        endInsertRows();
    }
    return !cut;
}

bool EntryListModel::addFromFolder(const QString &folder, const QStringList &names)
{
    // The root folder already ends in the separator.
    const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    QStringList full;
    full.reserve(names.size());
    for (const QString &name : names)
        full.append(prefix + name);
    return append(names, std::move(full));
}

void EntryListModel::remove(const std::vector<bool> &flagged)
{
    if (std::find(flagged.cbegin(), flagged.cend(), true) == flagged.cend())
        return;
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

std::vector<bool> EntryListModel::moveUp(std::vector<bool> flagged)
{
    return move(std::move(flagged), -1);
}

std::vector<bool> EntryListModel::moveDown(std::vector<bool> flagged)
{
    return move(std::move(flagged), 1);
}

std::vector<bool> EntryListModel::move(std::vector<bool> flagged, int step)
{
    const int count = std::min<int>(rowCount(), static_cast<int>(flagged.size()));
    int first = count;
    int last = -1;
    // Walking against the direction of the move takes a block of flagged rows along whole; a row that
    // would leave the list stays where it is.
    for (int k = 0; k < count; ++k) {
        const int from = step < 0 ? k : count - 1 - k;
        const int to = from + step;
        if (!flagged[static_cast<std::size_t>(from)] || to < 0 || to >= count)
            continue;
        swapRows(from, to);
        flagged[static_cast<std::size_t>(from)] = false;
        flagged[static_cast<std::size_t>(to)] = true;
        first = std::min(first, std::min(from, to));
        last = std::max(last, std::max(from, to));
    }
    rowsChanged(first, last);
    return flagged;
}

EntryListModel::SongLists EntryListModel::songLists() const
{
    SongLists lists;
    // Either case of the final "d": the dialog's "*.MID" filter lists SONG.MID on a file system that
    // keeps case, and it is as much a MIDI file there as song.mid.
    for (const QString &entry : full_)
        (entry.endsWith(u'd', Qt::CaseInsensitive) ? lists.midi : lists.wav).append(entry);
    return lists;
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
