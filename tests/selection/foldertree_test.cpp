// The folder tree as accessibility clients see it: its children are its shown rows and nothing else (no
// header), each row keeps its interface while it stays, and the row the user is on is the focused one.

#include "selection/foldertree.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

// A tree as the selection dialog fills it: the way down from the root, one level each, then the
// subfolders of the last.
class FolderTreeAccess : public ::testing::Test {
protected:
    // After this the shown rows are 0 "/", 1 "home", 2 "me", 3 "Ballads" and 4 "Marches"; the
    // tests below address rows by these numbers, so a change to the names or their order here
    // moves every index they use.
    void SetUp() override
    {
        window_ = std::make_unique<QWidget>();
        // The window owns the tree as its QObject parent, so tree_ is only a borrowed pointer and
        // dangles as soon as window_ is reset.
        tree_ = new FolderTree(window_.get());
        tree_->setHeaderHidden(true);
        tree_->setGeometry(0, 0, 200, 400);
        fill({u"home"_s, u"me"_s}, {u"Ballads"_s, u"Marches"_s});
        window_->resize(200, 400);
        window_->show();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // window that was not shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // Resetting an empty pointer does nothing, so a test may destroy the window itself, as the
    // interface lifetime test does.
    void TearDown() override { window_.reset(); }

    // Builds a single chain from "/" down through `way`, moving `current` one level on for each
    // part, then hangs the subfolders side by side under the last one. With {"home", "me"} the
    // subfolders become children of "me". An empty `way` would put them under "/".
    void fill(const QStringList &way, const QStringList &subfolders)
    {
        // Deletes the old items, so current_ and any item pointer a test still holds are stale
        // until the end of this call.
        tree_->clear();
        auto *current = new QTreeWidgetItem(QStringList{u"/"_s});
        tree_->addTopLevelItem(current);
        for (const QString &part : way) {
            auto *child = new QTreeWidgetItem(QStringList{part});
            current->addChild(child);
            current = child;
        }
        for (const QString &name : subfolders)
            current->addChild(new QTreeWidgetItem(QStringList{name}));
        // Has to come after the items are in place: new items start collapsed, and rows below a
        // collapsed one are not shown and so would not count as children.
        tree_->expandAll();
        current_ = current;
    }

    // The interface belongs to Qt's accessibility cache; callers must not delete it.
    QAccessibleInterface *access() const { return QAccessible::queryAccessibleInterface(tree_); }

    // Reads the names and at the same time checks that the tree view and the table view of each
    // row agree, so every call is a test in itself. The checks are EXPECT ones because gtest's
    // ASSERT macros can return only from a void function.
    QStringList childNames() const
    {
        QStringList names;
        QAccessibleInterface *tree = access();
        for (int i = 0; i < tree->childCount(); ++i) {
            QAccessibleInterface *row = tree->child(i);
            // A missing row becomes a placeholder naming its position, so the caller's list
            // comparison fails readably instead of the loop dereferencing null.
            if (row == nullptr) {
                names.append(u"<none at %1>"_s.arg(i));
                continue;
            }
            names.append(row->text(QAccessible::Name));
            EXPECT_EQ(row->role(), QAccessible::TreeItem) << names.last().toStdString();
            EXPECT_EQ(tree->indexOfChild(row), i) << names.last().toStdString();
            EXPECT_EQ(row->parent(), tree) << names.last().toStdString();
            // The same rows read as the one column of a table without a header.
            EXPECT_EQ(tree->tableInterface()->cellAt(i, 0), row) << names.last().toStdString();
            const QAccessibleTableCellInterface *cell = row->tableCellInterface();
            EXPECT_NE(cell, nullptr) << names.last().toStdString();
            // EXPECT_NE does not leave the loop, so the null case has to be skipped by hand before
            // the cell is used.
            if (cell == nullptr)
                continue;
            EXPECT_EQ(cell->rowIndex(), i) << names.last().toStdString();
            EXPECT_EQ(cell->columnIndex(), 0);
            EXPECT_TRUE(cell->columnHeaderCells().isEmpty());
            EXPECT_EQ(cell->table(), tree);
        }
        EXPECT_EQ(tree->tableInterface()->rowCount(), tree->childCount());
        EXPECT_EQ(tree->tableInterface()->columnCount(), 1);
        // Column 1 lies just past the only column and must give no cell, not the row again.
        EXPECT_EQ(tree->tableInterface()->cellAt(0, 1), nullptr);
        EXPECT_EQ(tree->tableInterface()->columnDescription(0), QString());
        return names;
    }

    std::unique_ptr<QWidget> window_;
    FolderTree *tree_ = nullptr;
    // The last folder of the way down and parent of the subfolders; each fill() replaces it.
    QTreeWidgetItem *current_ = nullptr;
};

TEST_F(FolderTreeAccess, IsATreeOfItsShownRowsAloneWhateverChangesThem)
{
    ASSERT_EQ(access()->role(), QAccessible::Tree);
    const QStringList all{u"/"_s, u"home"_s, u"me"_s, u"Ballads"_s, u"Marches"_s};
    // One step: what to do to the tree, given the tree and its "me" row, and the names that must
    // be shown afterwards.
    struct Case {
        const char *what;
        std::function<void(FolderTree &, QTreeWidgetItem &)> change;
        QStringList expected;
    };
    // The steps run in this order on one tree, each starting from what the last one left. Taking
    // out "Ballads" still expects "Waltzes" because the step before added it, so steps cannot be
    // reordered or dropped singly.
    const std::vector<Case> cases = {
        {"as filled", [](FolderTree &, QTreeWidgetItem &) {}, all},
        {"a level collapsed",
         [](FolderTree &tree, QTreeWidgetItem &me) { tree.collapseItem(me.parent()); },
         {u"/"_s, u"home"_s}},
        {"expanded again", [](FolderTree &tree, QTreeWidgetItem &me) { tree.expandItem(me.parent()); }, all},
        {"all collapsed", [](FolderTree &tree, QTreeWidgetItem &) { tree.collapseAll(); }, {u"/"_s}},
        {"all expanded", [](FolderTree &tree, QTreeWidgetItem &) { tree.expandAll(); }, all},
        {"a row added",
         [](FolderTree &, QTreeWidgetItem &me) { me.addChild(new QTreeWidgetItem({u"Waltzes"_s})); },
         all + QStringList{u"Waltzes"_s}},
        {"a row taken out",
         [](FolderTree &, QTreeWidgetItem &me) { delete me.child(0); },
         {u"/"_s, u"home"_s, u"me"_s, u"Marches"_s, u"Waltzes"_s}},
    };
    for (const Case &c : cases) {
        c.change(*tree_, *current_);
        EXPECT_EQ(childNames(), c.expected) << c.what;
    }
    // Nothing but rows, and no header by any role.
    for (int i = 0; i < access()->childCount(); ++i) {
        EXPECT_NE(access()->child(i)->role(), QAccessible::ColumnHeader);
        EXPECT_NE(access()->child(i)->role(), QAccessible::RowHeader);
    }
    // The valid indexes run from 0 to childCount() - 1, so both neighbours of that range must give
    // null.
    EXPECT_EQ(access()->child(access()->childCount()), nullptr);
    EXPECT_EQ(access()->child(-1), nullptr);
}

TEST_F(FolderTreeAccess, KeepsARowsInterfaceWhileTheRowStaysAndDropsItWhenTheRowsGo)
{
    QAccessibleInterface *marches = access()->child(4);
    ASSERT_NE(marches, nullptr);
    // The id is kept because the pointer itself may not be touched once the interface is deleted;
    // looking up the id of a deleted interface gives null.
    const QAccessible::Id id = QAccessible::uniqueId(marches);
    EXPECT_EQ(access()->child(4), marches);

    // A row added above moves it down, as itself.
    current_->insertChild(0, new QTreeWidgetItem({u"Anthems"_s}));
    // "Anthems" takes row 3 and pushes "Ballads" to 4 and "Marches" to 5, where the very same
    // interface object must now be found.
    EXPECT_EQ(access()->child(5), marches);
    EXPECT_EQ(access()->indexOfChild(marches), 5);
    EXPECT_EQ(marches->text(QAccessible::Name), u"Marches"_s);

    // Filled afresh: the old rows' interfaces are gone, the new ones read the new rows.
    fill({u"srv"_s}, {u"Hymns"_s});
    // From here on `marches` must not be used; only its id is looked up.
    EXPECT_EQ(childNames(), (QStringList{u"/"_s, u"srv"_s, u"Hymns"_s}));
    EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);

    // Gone with the tree.
    const QAccessible::Id hymns = QAccessible::uniqueId(access()->child(2));
    // Shows the id is live first, so the null after the window is gone can only come from the
    // tree's destruction.
    ASSERT_NE(QAccessible::accessibleInterface(hymns), nullptr);
    window_.reset();
    EXPECT_EQ(QAccessible::accessibleInterface(hymns), nullptr);
}

// The events that tell a screen reader of the move need a live accessibility bridge, which the offscreen
// platform has not: accessibility_test hears them over AT-SPI.
TEST_F(FolderTreeAccess, TheRowTheUserIsOnIsTheFocusedChild)
{
    // A widget holds the keyboard focus only while its window is active, so the activation is
    // awaited before hasFocus() is asked.
    window_->activateWindow();
    tree_->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    ASSERT_TRUE(tree_->hasFocus());
    tree_->setCurrentItem(current_);

    // "me" is expanded, so one step down from row 2 lands on its first child, "Ballads", at row 3.
    QTest::keyClick(tree_, Qt::Key_Down);
    ASSERT_EQ(tree_->currentItem()->text(0), u"Ballads"_s);
    QAccessibleInterface *ballads = access()->child(3);
    ASSERT_NE(ballads, nullptr);
    EXPECT_EQ(ballads->text(QAccessible::Name), u"Ballads"_s);
    EXPECT_TRUE(ballads->state().focused);
    EXPECT_TRUE(ballads->state().selected);
    EXPECT_EQ(access()->focusChild(), ballads);
    EXPECT_EQ(access()->tableInterface()->selectedRows(), QList<int>{3});
    EXPECT_EQ(access()->tableInterface()->selectedCells(), QList<QAccessibleInterface *>{ballads});
    EXPECT_TRUE(ballads->tableCellInterface()->isSelected());
    // Row 2 was current until the key press, so both states have to leave it as they reach row 3.
    EXPECT_FALSE(access()->child(2)->state().focused);
    EXPECT_FALSE(access()->child(2)->state().selected);

    // The current row of a tree the focus has left is not focused.
    tree_->clearFocus();
    EXPECT_FALSE(ballads->state().focused);
}

TEST_F(FolderTreeAccess, SelectsRowsAsTheTreeDoes)
{
    QAccessibleTableInterface *table = access()->tableInterface();
    ASSERT_EQ(tree_->selectionMode(), QAbstractItemView::SingleSelection);
    // With single selection the second call replaces the first: after rows 1 and 4 are selected,
    // only 4 is left.
    EXPECT_TRUE(table->selectRow(1));
    EXPECT_TRUE(table->selectRow(4));
    EXPECT_EQ(table->selectedRows(), QList<int>{4});
    EXPECT_EQ(tree_->selectedItems(), QList<QTreeWidgetItem *>{current_->child(1)});
    EXPECT_TRUE(table->isRowSelected(4));
    EXPECT_TRUE(table->unselectRow(4));
    EXPECT_TRUE(table->selectedRows().isEmpty());
    // Five rows make 4 the last valid index. A column would mean all five rows at once, and is
    // refused under single selection as well.
    EXPECT_FALSE(table->selectRow(5));
    EXPECT_FALSE(table->selectColumn(0));

    tree_->setSelectionMode(QAbstractItemView::NoSelection);
    // Row 4 was unselected above, so an empty result here means that the refused call selected
    // nothing.
    EXPECT_FALSE(table->selectRow(1));
    EXPECT_TRUE(table->selectedRows().isEmpty());
}

TEST_F(FolderTreeAccess, PressingARowActivatesItAsEnterDoes)
{
    QTreeWidgetItem *activated = nullptr;
    QObject::connect(tree_, &QTreeWidget::itemActivated, tree_,
                     [&activated](QTreeWidgetItem *item) { activated = item; });
    QAccessibleInterface *marches = access()->child(4);
    ASSERT_NE(marches->actionInterface(), nullptr);
    ASSERT_EQ(marches->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    // No event loop runs between this call and the checks, so the activation has to be delivered
    // within doAction itself.
    marches->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_NE(activated, nullptr);
    EXPECT_EQ(activated->text(0), u"Marches"_s);
    EXPECT_EQ(tree_->currentItem(), activated);
}

} // namespace
