#pragma once

#include <QAccessible>
#include <QHash>
#include <QModelIndexList>
#include <QTreeWidget>

namespace tombolix {

// The selection dialog's folder list: a tree without a header, told to screen readers as a tree whose
// children are its rows and nothing else (and as a table of one column with no header). Qt's own
// accessible tree counts the header as its first row of children whether it is shown or not (and a
// QTreeView always has one), so screen readers announced a column header nobody can see. This tree
// brings its own accessible interface, and sends the focus and selection events that name a row by
// that interface's numbering. UI thread only.
class FolderTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit FolderTree(QWidget *parent = nullptr);
    ~FolderTree() override;

    // The rows as shown, top to bottom, whatever their level: the accessible children, in order.
    const QModelIndexList &shownRows() const;
    // The position of `index`'s row in shownRows(), -1 when it is not shown.
    int shownRow(const QModelIndex &index) const;
    // Grows whenever rows may have been deleted: what was kept per item must then be let go.
    quint64 removalGeneration() const { return removalGeneration_; }

    // Lives exactly as long as this tree's own part: gone before QTreeWidget's destructor runs, when what
    // screen readers hold of the tree must stop reaching into it.
    const QObject *lifeline() const { return &lifeline_; }

    // What a screen reader's press on a row does: the row becomes current and is activated, as by Enter.
    void activateRow(const QModelIndex &index);

protected:
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
    void updateGeometries() override;

private:
    void tellRow(const QModelIndex &index, QAccessible::Event event);

    QObject lifeline_;
    // Grows whenever shownRows() may have changed.
    quint64 layoutGeneration_ = 0;
    quint64 removalGeneration_ = 0;
    mutable quint64 shownGeneration_ = ~quint64{0};
    mutable QModelIndexList shown_;
    mutable QHash<const QTreeWidgetItem *, int> shownPositions_;
};

} // namespace tombolix
