#include "selection/foldertree.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QHash>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWindow>

#include <algorithm>

namespace tombolix {

namespace {

// One row of the folder tree as a screen reader sees it: the cell of the tree's one column in that row.
// It follows its row through insertions above it; once the row is gone it is no longer valid.
class FolderRowAccessible : public QAccessibleInterface,
                            public QAccessibleActionInterface,
                            public QAccessibleTableCellInterface {
public:
    FolderRowAccessible(FolderTree *tree, const QModelIndex &index)
        : tree_(tree), alive_(tree->lifeline()), index_(index)
    {
    }

    bool isValid() const override { return alive_ != nullptr && index_.isValid(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return isValid() ? tree_->window()->windowHandle() : nullptr; }

    QAccessibleInterface *parent() const override
    {
        return alive_ != nullptr ? QAccessible::queryAccessibleInterface(tree_) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
            const QString told = index_.data(Qt::AccessibleTextRole).toString();
            return told.isEmpty() ? index_.data(Qt::DisplayRole).toString() : told;
        }
        case QAccessible::Description:
            return index_.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect shown = tree_->visualRect(index_);
        return shown.isNull() ? QRect()
                              : QRect(tree_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }

    QAccessible::Role role() const override { return QAccessible::TreeItem; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const QWidget *viewport = tree_->viewport();
        const QRect seen(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        if (!tree_->isVisible() || !seen.intersects(rect()))
            state.invisible = true;
        const Qt::ItemFlags flags = index_.flags();
        if (!flags.testFlag(Qt::ItemIsEnabled))
            state.disabled = true;
        if (flags.testFlag(Qt::ItemIsSelectable)) {
            state.selectable = true;
            state.multiSelectable = tree_->selectionMode() == QAbstractItemView::MultiSelection ||
                                    tree_->selectionMode() == QAbstractItemView::ExtendedSelection;
            state.extSelectable = tree_->selectionMode() == QAbstractItemView::ExtendedSelection;
            state.selected = tree_->selectionModel()->isSelected(index_);
        }
        state.focusable = true;
        state.focused = tree_->hasFocus() && tree_->currentIndex() == index_;
        if (tree_->model()->hasChildren(index_)) {
            state.expandable = true;
            state.expanded = tree_->isExpanded(index_);
        }
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        switch (type) {
        case QAccessible::ActionInterface:
            return static_cast<QAccessibleActionInterface *>(this);
        case QAccessible::TableCellInterface:
            return static_cast<QAccessibleTableCellInterface *>(this);
        default:
            return nullptr;
        }
    }

    bool isSelected() const override { return isValid() && tree_->selectionModel()->isSelected(index_); }
    // No header: no cell heads this one.
    QList<QAccessibleInterface *> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override { return isValid() ? tree_->shownRow(index_) : -1; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name == pressAction() && isValid())
            tree_->activateRow(index_);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    const QPersistentModelIndex &index() const { return index_; }

private:
    FolderTree *tree_;
    QPointer<const QObject> alive_;
    QPersistentModelIndex index_;
};

// The folder tree itself: its children are its shown rows, numbered from 0 at the top. The rows'
// interfaces are made when first asked for and kept per item until rows are deleted, so that a screen
// reader meets the same object for the same folder while it stays. As a table it has one column (the
// folder's name, which is all the tree shows), no caption and no header; being one tells AT-SPI clients
// not to keep its children, which change with every folder shown.
class FolderTreeAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit FolderTreeAccessible(FolderTree *tree)
        : QAccessibleWidget(tree, QAccessible::Tree), alive_(tree->lifeline())
    {
    }
    ~FolderTreeAccessible() override { forgetRows(); }

    bool isValid() const override { return alive_ != nullptr && QAccessibleWidget::isValid(); }

    int childCount() const override { return isValid() ? int(tree()->shownRows().size()) : 0; }

    QAccessibleInterface *child(int index) const override
    {
        if (!isValid())
            return nullptr;
        const QModelIndexList &rows = tree()->shownRows();
        return index >= 0 && index < rows.size() ? rowInterface(rows[index]) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *row = dynamic_cast<const FolderRowAccessible *>(child);
        if (!isValid() || row == nullptr || !row->isValid() || row->index().model() != tree()->model())
            return -1;
        return tree()->shownRow(row->index());
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        if (!isValid())
            return nullptr;
        const QWidget *viewport = tree()->viewport();
        const QPoint point = viewport->mapFromGlobal(QPoint(x, y));
        if (!viewport->rect().contains(point))
            return nullptr;
        const QModelIndex index = tree()->indexAt(point);
        return tree()->shownRow(index) >= 0 ? rowInterface(index) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        if (!isValid())
            return nullptr;
        const QModelIndex current = tree()->currentIndex();
        return tree()->shownRow(current) >= 0 ? rowInterface(current) : nullptr;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        return column == 0 ? child(row) : nullptr;
    }
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int columnCount() const override { return 1; }
    int rowCount() const override { return childCount(); }

    int selectedCellCount() const override { return int(selectedRows().size()); }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> cells;
        for (const int row : selectedRows())
            cells.append(child(row));
        return cells;
    }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        if (!isValid())
            return rows;
        for (const QModelIndex &index : tree()->selectionModel()->selectedRows()) {
            if (const int row = tree()->shownRow(index); row >= 0)
                rows.append(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override
    {
        const QModelIndex index = shownIndex(row);
        return index.isValid() && tree()->selectionModel()->isSelected(index);
    }

    bool selectRow(int row) override
    {
        const QModelIndex index = shownIndex(row);
        const QAbstractItemView::SelectionMode mode =
            isValid() ? tree()->selectionMode() : QAbstractItemView::NoSelection;
        if (!index.isValid() || mode == QAbstractItemView::NoSelection)
            return false;
        const QItemSelectionModel::SelectionFlags how = mode == QAbstractItemView::SingleSelection
                                                            ? QItemSelectionModel::ClearAndSelect
                                                            : QItemSelectionModel::Select;
        tree()->selectionModel()->select(index, how | QItemSelectionModel::Rows);
        return true;
    }
    bool unselectRow(int row) override
    {
        const QModelIndex index = shownIndex(row);
        if (!index.isValid())
            return false;
        tree()->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // The rows are counted afresh from the tree whenever they may have changed.
    void modelChange(QAccessibleTableModelChangeEvent *) override {}

private:
    FolderTree *tree() const { return static_cast<FolderTree *>(widget()); }

    QModelIndex shownIndex(int row) const
    {
        if (!isValid())
            return {};
        const QModelIndexList &rows = tree()->shownRows();
        return row >= 0 && row < rows.size() ? rows[row] : QModelIndex();
    }

    QAccessibleInterface *rowInterface(const QModelIndex &index) const
    {
        if (removalGeneration_ != tree()->removalGeneration()) {
            // An item deleted may have left its address to a new one: nothing kept can be trusted.
            forgetRows();
            removalGeneration_ = tree()->removalGeneration();
        }
        const QModelIndex first = index.siblingAtColumn(0);
        const QTreeWidgetItem *item = tree()->itemFromIndex(first);
        auto found = rows_.constFind(item);
        if (found == rows_.constEnd())
            found = rows_.insert(
                item, QAccessible::registerAccessibleInterface(new FolderRowAccessible(tree(), first)));
        return QAccessible::accessibleInterface(found.value());
    }

    void forgetRows() const
    {
        for (const QAccessible::Id id : std::as_const(rows_))
            QAccessible::deleteAccessibleInterface(id);
        rows_.clear();
    }

    QPointer<const QObject> alive_;
    mutable QHash<const QTreeWidgetItem *, QAccessible::Id> rows_;
    mutable quint64 removalGeneration_ = 0;
};

QAccessibleInterface *folderTreeInterface(const QString &className, QObject *object)
{
    auto *tree = qobject_cast<FolderTree *>(object);
    if (tree == nullptr || className != QLatin1StringView(FolderTree::staticMetaObject.className()))
        return nullptr;
    return new FolderTreeAccessible(tree);
}

// Qt asks the factories class by class from the most derived one, so its own is not asked for a tree of
// this class. In place before any such tree exists: an interface asked for while the tree is still being
// built as a QTreeWidget would be Qt's, kept for good.
void installFolderTreeInterface()
{
    QAccessible::installFactory(folderTreeInterface);
}
Q_COREAPP_STARTUP_FUNCTION(installFolderTreeInterface)

} // namespace

FolderTree::FolderTree(QWidget *parent) : QTreeWidget(parent)
{
    const QAbstractItemModel *rows = model();
    const auto laidOut = [this] { ++layoutGeneration_; };
    const auto removed = [this] {
        ++removalGeneration_;
        ++layoutGeneration_;
    };
    connect(rows, &QAbstractItemModel::rowsInserted, this, laidOut);
    connect(rows, &QAbstractItemModel::rowsMoved, this, laidOut);
    connect(rows, &QAbstractItemModel::layoutChanged, this, laidOut);
    connect(rows, &QAbstractItemModel::rowsAboutToBeRemoved, this, removed);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, laidOut);
    connect(rows, &QAbstractItemModel::modelAboutToBeReset, this, removed);
    connect(rows, &QAbstractItemModel::modelReset, this, laidOut);
    connect(this, &QTreeView::expanded, this, laidOut);
    connect(this, &QTreeView::collapsed, this, laidOut);
}

FolderTree::~FolderTree()
{
    // The model goes with the widgets below QTreeWidget, and is reset on the way, after this part of the
    // tree is gone.
    disconnect(model(), nullptr, this, nullptr);
}

const QModelIndexList &FolderTree::shownRows() const
{
    if (shownGeneration_ != layoutGeneration_) {
        shown_.clear();
        shownPositions_.clear();
        for (QModelIndex row = model()->index(0, 0, rootIndex()); row.isValid(); row = indexBelow(row)) {
            shownPositions_.insert(itemFromIndex(row), int(shown_.size()));
            shown_.append(row);
        }
        shownGeneration_ = layoutGeneration_;
    }
    return shown_;
}

int FolderTree::shownRow(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != model())
        return -1;
    shownRows();
    return shownPositions_.value(itemFromIndex(index), -1);
}

void FolderTree::activateRow(const QModelIndex &index)
{
    if (shownRow(index) < 0)
        return;
    setCurrentIndex(index);
    Q_EMIT activated(index);
}

void FolderTree::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    // QTreeView's own would name the row by Qt's numbering, header row included; all else it does is
    // for allColumnsShowFocus, which this tree leaves off.
    Q_ASSERT(!allColumnsShowFocus());
    QAbstractItemView::currentChanged(current, previous);
    // A row made current while the user is elsewhere in the dialog (the folder list refilled after a
    // drive change) is not where the focus is.
    if (hasFocus())
        tellRow(current, QAccessible::Focus);
}

void FolderTree::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    QAbstractItemView::selectionChanged(selected, deselected);
    if (!selected.isEmpty())
        tellRow(selected.indexes().value(0), QAccessible::SelectionAdd);
    if (!deselected.isEmpty())
        tellRow(deselected.indexes().value(0), QAccessible::SelectionRemove);
}

void FolderTree::updateGeometries()
{
    // Reached after every re-layout of the rows, expandAll() included, which sends no signal of its own.
    ++layoutGeneration_;
    QTreeWidget::updateGeometries();
}

void FolderTree::tellRow(const QModelIndex &index, QAccessible::Event event)
{
    if (!QAccessible::isActive())
        return;
    const int row = shownRow(index);
    if (row < 0)
        return;
    QAccessibleEvent told(this, event);
    told.setChild(row);
    QAccessible::updateAccessibility(&told);
}

} // namespace tombolix
