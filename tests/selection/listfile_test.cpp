// The list file reader and writer against real files in a temporary folder.

#include "filesizelimit.h"
#include "selection/listfile.h"
#include "selectiontestsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace tombolix;
using tombolix::test::readBytes;
using tombolix::test::writeBytes;
using Status = ListReadResult::Status;

namespace {

// One file given as raw bytes, with the status and entries its reading must give. Where the status
// is Failed, `entries` still holds the items read before the failure. The name becomes part of the
// gtest name, so it must be unique and made of letters, digits or underscores.
struct ReadCase {
    const char *name;
    QByteArray bytes;
    Status status;
    QStringList entries;
};

// The header with its CR LF, as the writer puts it out. Cases that end the header in another way
// spell it out themselves.
const QByteArray kHeader = "Tombolix Save List\r\n";

// The parameterised tests run under the suite name Items/ListFileRead, which keeps them apart from
// the plain TESTs that use the bare name further down.
class ListFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ListFileRead, SplitsItems)
{
    const ReadCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"list.tb"_s);
    ASSERT_TRUE(writeBytes(path, c.bytes));
    // The second argument is the room, the most entries the caller can take. It is far above what
    // any case holds, so Full cannot mix into these results.
    const ListReadResult result = readListFile(path, 32767);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.entries, c.entries);
}

// A comma or a line end closes an item, but a line end after the last item adds none:
// "/a,\r\n/b\r\n" gives "/a", an empty item and "/b", not a fourth. Quotes suspend splitting until
// the next quote, and text after that is dropped up to the separator, so "/a"junk,/b gives "/a"
// and "/b". An item of exactly kMaxItemBytes is read; one byte more fails and keeps what came
// before. BinaryGarbage passes its length, 10, because it contains zero bytes that would otherwise
// end the literal early.
INSTANTIATE_TEST_SUITE_P(
    Items, ListFileRead,
    ::testing::Values(
        ReadCase{"HeaderOnly", kHeader, Status::Loaded, {}},
        ReadCase{"HeaderWithoutLineEnd", "Tombolix Save List", Status::Loaded, {}},
        ReadCase{"CrLfLines", kHeader + "/m/a.mid\r\n/w/b.wav\r\n", Status::Loaded, {u"/m/a.mid"_s, u"/w/b.wav"_s}},
        ReadCase{"MissingFinalLineEnd", kHeader + "/m/a.mid\r\n/w/b.wav", Status::Loaded,
                 {u"/m/a.mid"_s, u"/w/b.wav"_s}},
        ReadCase{"LfLines", "Tombolix Save List\n/a\n/b\n", Status::Loaded, {u"/a"_s, u"/b"_s}},
        ReadCase{"CrLines", "Tombolix Save List\r/a\r/b", Status::Loaded, {u"/a"_s, u"/b"_s}},
        ReadCase{"CommaSplitsAPath", kHeader + "/m/a,b.mid\r\n", Status::Loaded, {u"/m/a"_s, u"b.mid"_s}},
        ReadCase{"HeaderEndsAtComma", "Tombolix Save List,/a\r\n", Status::Loaded, {u"/a"_s}},
        ReadCase{"BlanksBeforeAnItemSkipped", kHeader + "   /a\r\n\t/b, /c\r\n", Status::Loaded,
                 {u"/a"_s, u"/b"_s, u"/c"_s}},
        ReadCase{"BlanksInsideKept", kHeader + "/my songs/a b.mid\r\n", Status::Loaded, {u"/my songs/a b.mid"_s}},
        ReadCase{"QuotedKeepsCommaAndBlanks", kHeader + "\"/m/a,b.mid\"\r\n\" /lead\"\r\n", Status::Loaded,
                 {u"/m/a,b.mid"_s, u" /lead"_s}},
        ReadCase{"QuotedRunsAcrossLineEnds", kHeader + "\"/a\r\nb\"\r\n/c\r\n", Status::Loaded,
                 {u"/a\r\nb"_s, u"/c"_s}},
        ReadCase{"TextAfterClosingQuoteDropped", kHeader + "\"/a\"junk,/b\r\n", Status::Loaded, {u"/a"_s, u"/b"_s}},
        ReadCase{"UnclosedQuoteRunsToTheEnd", kHeader + "\"/a,b\r\n", Status::Loaded, {u"/a,b\r\n"_s}},
        ReadCase{"TrailingCommaGivesAnEmptyItem", kHeader + "/a,\r\n/b\r\n", Status::Loaded,
                 {u"/a"_s, QString(), u"/b"_s}},
        ReadCase{"BlankLineGivesAnEmptyItem", kHeader + "/a\r\n\r\n/b", Status::Loaded, {u"/a"_s, QString(), u"/b"_s}},
        ReadCase{"HeaderBlanksBeforeSkipped", " Tombolix Save List\r\n/a", Status::Loaded, {u"/a"_s}},
        ReadCase{"Utf8Path", kHeader + "/m\xc3\xbasica/\xe2\x99\xab.mid\r\n", Status::Loaded,
                 {u"/m\u00fasica/\u266b.mid"_s}},
        ReadCase{"EmptyFile", "", Status::Empty, {}},
        ReadCase{"LowerCaseHeader", "tombolix save list\r\n/a\r\n", Status::NotAList, {}},
        ReadCase{"HeaderWithAnotherWord", "Tombolix Save Lists\r\n/a\r\n", Status::NotAList, {}},
        ReadCase{"OnlyCommas", ",,,,,,,,", Status::NotAList, {}},
        ReadCase{"OnlyQuotes", "\"\"\"\"\"\"", Status::NotAList, {}},
        ReadCase{"OnlyALineEnd", "\r\n", Status::NotAList, {}},
        ReadCase{"BinaryGarbage", QByteArray("\x00\xff\xfe\x01\x80,\"\r\x7f\x00", 10), Status::NotAList, {}},
        ReadCase{"ItemTooLongToBeAPath", kHeader + "/a\r\n" + QByteArray(kMaxItemBytes + 1, 'x') + "\r\n/b\r\n",
                 Status::Failed, {u"/a"_s}},
        ReadCase{"LongestPossiblePath", kHeader + QByteArray(kMaxItemBytes, 'x'), Status::Loaded,
                 {QString(kMaxItemBytes, u'x')}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// Full means that items were left over, not that the room was used up: five items into room for
// five is Loaded, into room for three is Full with the first three.
TEST(ListFileRead, StopsAtTheRoomGiven)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"five.tb"_s);
    ASSERT_TRUE(writeBytes(path, kHeader + "/1\r\n/2\r\n/3\r\n/4\r\n/5\r\n"));

    const ListReadResult cut = readListFile(path, 3);
    EXPECT_EQ(cut.status, Status::Full);
    EXPECT_EQ(cut.entries, (QStringList{u"/1"_s, u"/2"_s, u"/3"_s}));

    const ListReadResult exact = readListFile(path, 5);
    EXPECT_EQ(exact.status, Status::Loaded);
    EXPECT_EQ(exact.entries.size(), 5);

    // Without any room the answer is still Full, since the list does have items, and nothing is
    // returned.
    const ListReadResult none = readListFile(path, 0);
    EXPECT_EQ(none.status, Status::Full);
    EXPECT_TRUE(none.entries.isEmpty());
}

// A missing file, a folder, a pipe and an empty path all have to end in the same Failed status
// with no entries.
TEST(ListFileRead, RefusesWhatIsNotAPlainReadableFile)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(u"pipe"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a pipe with no writer would wait for ever; it must be refused instead.
    for (const QString &path : {dir.filePath(u"missing.tb"_s), dir.path(), fifo, QString()}) {
        const ListReadResult result = readListFile(path, 32767);
        EXPECT_EQ(result.status, Status::Failed) << path.toStdString();
        EXPECT_TRUE(result.entries.isEmpty());
    }
}

// The two bad bytes occur nowhere in valid UTF-8. Only the tail of that entry is compared, which
// leaves open what stands in their place, and the next item shows that reading went on.
TEST(ListFileRead, InvalidUtf8InAPathGivesAnEntryAndReadsOn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"bytes.tb"_s);
    ASSERT_TRUE(writeBytes(path, kHeader + "/m/\xff\xfe bad.mid\r\n/m/good.mid\r\n"));
    const ListReadResult result = readListFile(path, 32767);
    EXPECT_EQ(result.status, Status::Loaded);
    ASSERT_EQ(result.entries.size(), 2);
    EXPECT_TRUE(result.entries[0].endsWith(u" bad.mid"_s));
    EXPECT_EQ(result.entries[1], u"/m/good.mid"_s);
}

TEST(ListFileRead, HundredMegabyteSingleLineEndsEarly)
{
    QTemporaryDir dir;
    // 104,857,600 bytes without a separator. Bare, it lacks the header and is no list; after a
    // header it is an item far beyond kMaxItemBytes, so the read fails but keeps the item before
    // it.
    const QByteArray line(100 * 1024 * 1024, 'a');
    const QString bare = dir.filePath(u"bare.tb"_s);
    ASSERT_TRUE(writeBytes(bare, line));
    EXPECT_EQ(readListFile(bare, 32767).status, Status::NotAList);

    const QString headed = dir.filePath(u"headed.tb"_s);
    ASSERT_TRUE(writeBytes(headed, kHeader + "/first.mid\r\n" + line));
    const ListReadResult result = readListFile(headed, 32767);
    EXPECT_EQ(result.status, Status::Failed);
    EXPECT_EQ(result.entries, QStringList{u"/first.mid"_s});
}

TEST(ListFileRead, RandomBytesNeverCrash)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"noise.tb"_s);
    // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 50; ++round) {
        // bounded(20000) gives 0 to 19999, so the length is 1 to 20000 and the file is never
        // empty.
        QByteArray bytes(1 + random.bounded(20000), '\0');
        for (char &b : bytes)
            b = static_cast<char>(random.bounded(256));
        // Half of the rounds carry the header, so the item splitting itself meets the noise.
        if (round % 2 == 0)
            bytes.prepend(kHeader);
        ASSERT_TRUE(writeBytes(path, bytes));
        const ListReadResult result = readListFile(path, 32767);
        // Only the header is certain to be recognised in these rounds; the noise after it may
        // still load or fail, so no exact status is expected.
        if (round % 2 == 0) {
            EXPECT_NE(result.status, Status::NotAList);
        }
        // An item comes from at most kMaxItemBytes bytes, but each invalid byte can turn into the
        // replacement character, which takes three bytes in UTF-8. Hence the factor of 3.
        for (const QString &entry : result.entries)
            EXPECT_LE(QFile::encodeName(entry).size(), 3 * kMaxItemBytes);
    }
}

// --- Writer -------------------------------------------------------------------------------------------

struct WriteCase {
    // As in ReadCase, the name ends up in the gtest name. `entries` serves twice, as the writer's
    // input and as what reading the file back must give, and `bytes` is the whole file expected.
    const char *name;
    QStringList entries;
    QByteArray bytes;
};

class ListFileWrite : public ::testing::TestWithParam<WriteCase> {};

// Comparing the bytes pins the format itself; reading back pins that writer and reader agree.
// Either could hold without the other.
TEST_P(ListFileWrite, WritesHeaderAndCrLfLines)
{
    const WriteCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"out.tb"_s);
    const ListWriteResult result = writeListFile(path, c.entries);
    ASSERT_EQ(result.status, ListWriteResult::Status::Saved) << result.error.toStdString();
    EXPECT_EQ(readBytes(path), c.bytes);
    // Whatever was written reads back as the same entries.
    const ListReadResult back = readListFile(path, 32767);
    EXPECT_EQ(back.status, Status::Loaded);
    EXPECT_EQ(back.entries, c.entries);
}

// An entry is quoted when it has a comma, a line break, or a blank at either end; unquoted, the
// reader would split at the first two and skip a leading blank. A blank inside, as in "/my
// songs/b.WAV", needs no quotes. An empty entry becomes a blank line, which reads back as an empty
// item.
INSTANTIATE_TEST_SUITE_P(
    Entries, ListFileWrite,
    ::testing::Values(
        WriteCase{"Empty", {}, kHeader},
        WriteCase{"Plain", {u"/m/a.mid"_s, u"/my songs/b.WAV"_s}, kHeader + "/m/a.mid\r\n/my songs/b.WAV\r\n"},
        WriteCase{"Comma", {u"/m/a,b.mid"_s}, kHeader + "\"/m/a,b.mid\"\r\n"},
        WriteCase{"LeadingBlank", {u" /lead.mid"_s, u"\t/tab.wav"_s}, kHeader + "\" /lead.mid\"\r\n\"\t/tab.wav\"\r\n"},
        WriteCase{"TrailingBlank", {u"/trail.mid "_s}, kHeader + "\"/trail.mid \"\r\n"},
        WriteCase{"LineBreakInName", {u"/a\nb.mid"_s, u"/c\rd.wav"_s}, kHeader + "\"/a\nb.mid\"\r\n\"/c\rd.wav\"\r\n"},
        WriteCase{"EmptyEntryInTheMiddle", {u"/a"_s, QString(), u"/b"_s}, kHeader + "/a\r\n\r\n/b\r\n"},
        WriteCase{"Utf8", {u"/m\u00fasica/\u266b.mid"_s}, kHeader + "/m\xc3\xbasica/\xe2\x99\xab.mid\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// The reader ends a quoted item at the next double quote, so the format has no way to hold one in
// a path. The bad entry comes second here, which shows that the good one before it is not written
// either.
TEST(ListFileWrite, RefusesADoubleQuoteAndLeavesTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"old.tb"_s);
    const QByteArray old = kHeader + "/kept.mid\r\n";
    ASSERT_TRUE(writeBytes(path, old));
    const ListWriteResult result = writeListFile(path, {u"/ok.mid"_s, u"/say \"hi\".mid"_s});
    EXPECT_EQ(result.status, ListWriteResult::Status::QuoteInPath);
    EXPECT_EQ(result.offendingEntry, u"/say \"hi\".mid"_s);
    EXPECT_EQ(readBytes(path), old);
}

// The first path lacks its parent folders and the second is itself a folder, which must still be
// there afterwards.
TEST(ListFileWrite, ReportsWhatCannotBeWrittenAndReplacesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"folder"_s));
    for (const QString &path : {dir.filePath(u"no/such/folder/x.tb"_s), dir.filePath(u"folder"_s)}) {
        const ListWriteResult result = writeListFile(path, {u"/a.mid"_s});
        EXPECT_EQ(result.status, ListWriteResult::Status::Failed) << path.toStdString();
        EXPECT_FALSE(result.error.isEmpty());
    }
    EXPECT_TRUE(QFileInfo(dir.filePath(u"folder"_s)).isDir());
}

TEST(ListFileWrite, ReplacesAnExistingFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"list.tb"_s);
    // The old file is 100,020 bytes and the new one 28, so any tail left from writing over it in
    // place would show in the comparison.
    ASSERT_TRUE(writeBytes(path, kHeader + QByteArray(100000, 'z')));
    ASSERT_EQ(writeListFile(path, {u"/n.mid"_s}).status, ListWriteResult::Status::Saved);
    EXPECT_EQ(readBytes(path), kHeader + "/n.mid\r\n");
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{u"list.tb"_s});
}

TEST(ListFileWrite, DiskFillingUpPartWayKeepsTheOldListAndSaysSo)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"list.tb"_s);
    const QByteArray old = kHeader + "/kept/first.mid\r\n/kept/second.wav\r\n";
    ASSERT_TRUE(writeBytes(path, old));
    QStringList entries;
    // Each line is 65 bytes plus the digits of its number, so the list comes to 205,910 bytes with
    // its header. That is just above the largest limit below, 204,800; with fewer or shorter
    // entries the list would fit and that round would report it saved.
    for (int i = 0; i < 3000; ++i)
        entries.append(u"/music/a rather long folder name/another level/song number %1.mid"_s.arg(i));

    // Limits that cut the list inside its first chunk, between chunks and in the last one.
    for (const rlim_t limit : {rlim_t(100), rlim_t(116 * 1024), rlim_t(200 * 1024)}) {
        SCOPED_TRACE(limit);
        // The callback reports through its return value, which comes back as exitCode: 0 stands
        // for a refusal that gives its reason.
        const int exitCode = tombolix::testing::runWithFileSizeLimit(limit, [&] {
            const ListWriteResult result = writeListFile(path, entries);
            if (result.status == ListWriteResult::Status::Saved)
                return 1;
            return result.error.isEmpty() ? 2 : 0;
        });
        EXPECT_EQ(exitCode, 0) << "1: reported saved, 2: failed without a reason";
        EXPECT_EQ(readBytes(path), old);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{u"list.tb"_s});
    }
    // Without the limit the same list saves whole.
    ASSERT_EQ(writeListFile(path, entries).status, ListWriteResult::Status::Saved);
    EXPECT_EQ(readListFile(path, 32767).entries, entries);
}

} // namespace

// The application object is built before the first test and outlives the last one; no event loop
// is run.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
