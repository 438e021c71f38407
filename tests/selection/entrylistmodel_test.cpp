// The selection's edits on the entry model itself: Add, Remove, Up, Down, the limit and the split on OK.

#include "selection/entrylistmodel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

// Builds one flag per row, the form `remove`, `moveUp` and `moveDown` take: flags(5, {2, 3}) is 0,
// 0, 1, 1, 0. The rows are not range-checked, so each must be below `count`; indexing a vector
// past its end is undefined.
std::vector<bool> flags(int count, std::initializer_list<int> rows)
{
    std::vector<bool> result(static_cast<std::size_t>(count), false);
    for (int row : rows)
        result[static_cast<std::size_t>(row)] = true;
    return result;
}

// Turns each character into an entry of its own, so u"bacd" becomes four one-letter entries. An
// empty string gives an empty list, which is what removing all rows is compared with.
QStringList letters(const QString &order)
{
    QStringList list;
    for (QChar letter : order)
        list.append(QString(letter));
    return list;
}

TEST(EntryListModel, AddFromAFolderShowsTheNameAndKeepsTheFullPath)
{
    EntryListModel model;
    EXPECT_TRUE(model.addFromFolder(u"/music/songs"_s, {u"a.mid"_s, u"b.wav"_s}));
    EXPECT_TRUE(model.addFromFolder(u"/"_s, {u"root.mid"_s, u"a.mid"_s})); // no doubled separator
    EXPECT_EQ(model.shown(), (QStringList{u"a.mid"_s, u"b.wav"_s, u"root.mid"_s, u"a.mid"_s}));
    EXPECT_EQ(model.full(),
              (QStringList{u"/music/songs/a.mid"_s, u"/music/songs/b.wav"_s, u"/root.mid"_s, u"/a.mid"_s}));
    EXPECT_EQ(model.rowCount(), 4);
}

TEST(EntryListModel, StopsAt32767AndSaysSo)
{
    EntryListModel model;
    QStringList many;
    // Stops two short of the limit, so the three files offered below overrun it by exactly one.
    for (int i = 0; i < EntryListModel::kMaxEntries - 2; ++i)
        many.append(u"/l/"_s + QString::number(i));
    ASSERT_TRUE(model.append(many, many));
    EXPECT_EQ(model.room(), 2);
    // False does not mean that nothing was added: with room for two, 1.mid and 2.mid go in and
    // 3.mid is dropped, as the last full path shows.
    EXPECT_FALSE(model.addFromFolder(u"/f"_s, {u"1.mid"_s, u"2.mid"_s, u"3.mid"_s}));
    EXPECT_EQ(model.rowCount(), EntryListModel::kMaxEntries);
    EXPECT_EQ(model.full().back(), u"/f/2.mid"_s);
    EXPECT_FALSE(model.append({u"/x"_s}, {u"/x"_s}));
    EXPECT_EQ(model.rowCount(), EntryListModel::kMaxEntries);
    EXPECT_TRUE(model.append({}, {})); // nothing to add always fits
}

TEST(EntryListModel, RemoveTakesEveryFlaggedRow)
{
    // The last row passes two flags for three entries: a row beyond the end of the vector counts
    // as unflagged and stays.
    const struct {
        int count;
        std::vector<bool> flagged;
        QString left;
    } cases[] = {
        {5, flags(5, {2, 3}), u"014"_s},   {5, flags(5, {0, 2, 4}), u"13"_s}, {5, flags(5, {0, 1, 2, 3, 4}), {}},
        {3, flags(3, {}), u"012"_s},       {2, flags(2, {1}), u"0"_s},        {3, flags(2, {0}), u"12"_s},
    };
    for (const auto &c : cases) {
        EntryListModel model;
        const QStringList entries = letters(u"01234"_s.left(c.count));
        model.append(entries, entries);
        model.remove(c.flagged);
        EXPECT_EQ(model.shown(), letters(c.left)) << c.left.toStdString();
        EXPECT_EQ(model.full(), letters(c.left)) << c.left.toStdString();
    }
}

TEST(EntryListModel, UpAndDownMoveTheFlaggedRowsAndTheirFlags)
{
    // A flagged row swaps with its neighbour and takes its flag along. Up with {0, 1} on abcd: row
    // 0 has nowhere to go, row 1 swaps with it, giving bacd with row 0 alone flagged. Up with {0,
    // 3} keeps the flag on row 0 and moves d to row 2.
    const struct {
        bool up;
        std::initializer_list<int> rows;
        QString order;
        std::initializer_list<int> after;
    } cases[] = {
        {true, {0, 1}, u"bacd"_s, {0}},      {true, {1, 2}, u"bcad"_s, {0, 1}},  {true, {3}, u"abdc"_s, {2}},
        {true, {0}, u"abcd"_s, {0}},         {true, {0, 3}, u"abdc"_s, {0, 2}},  {false, {2, 3}, u"abdc"_s, {3}},
        {false, {0}, u"bacd"_s, {1}},        {false, {1, 2}, u"adbc"_s, {2, 3}}, {false, {3}, u"abcd"_s, {3}},
        {false, {0, 3}, u"bacd"_s, {1, 3}},
    };
    for (const auto &c : cases) {
        EntryListModel model;
        model.addFromFolder(u"/s"_s, letters(u"abcd"_s));
        // Attached after the fill, so the count covers nothing but the move.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        const std::vector<bool> after = c.up ? model.moveUp(flags(4, c.rows)) : model.moveDown(flags(4, c.rows));
        const std::string name = (c.up ? "up " : "down ") + c.order.toStdString();
        EXPECT_EQ(model.shown(), letters(c.order)) << name;
        QStringList full;
        // The full paths are derived from the expected shown order, so a move that reordered just
        // one of the two lists fails here.
        for (const QString &letter : letters(c.order))
            full.append(u"/s/"_s + letter);
        EXPECT_EQ(model.full(), full) << name;
        EXPECT_EQ(after, flags(4, c.after)) << name;
        // The views hear of a move, and only of one.
        EXPECT_EQ(changed.size(), c.order == u"abcd"_s ? 0 : 1) << name;
    }
}

TEST(EntryListModel, SongListsSplitOnAFinalDOfEitherCase)
{
    EntryListModel model;
    // Only the very last character decides. "/j.D" is MIDI without a real extension, while "/f.mid
    // " ends in a blank and "/l.d/m.wav" has its d in the folder name, so both go to the WAV list.
    const QStringList entries{u"/a.mid"_s, u"/b.MID"_s, u"/c.wav"_s, u"/d.Mid"_s,
                              u"/e.rmid"_s, u"/f.mid "_s, u"/g.WAV"_s, u"/h.mid"_s,
                              u"/i.miD"_s, u"/j.D"_s, u"/k.mid.wav"_s, u"/l.d/m.wav"_s};
    model.append(entries, entries);
    const EntryListModel::SongLists lists = model.songLists();
    EXPECT_EQ(lists.midi, (QStringList{u"/a.mid"_s, u"/b.MID"_s, u"/d.Mid"_s, u"/e.rmid"_s,
                                       u"/h.mid"_s, u"/i.miD"_s, u"/j.D"_s}));
    EXPECT_EQ(lists.wav, (QStringList{u"/c.wav"_s, u"/f.mid "_s, u"/g.WAV"_s, u"/k.mid.wav"_s,
                                      u"/l.d/m.wav"_s}));
}

} // namespace
} // namespace tombolix
