// File names that are not UTF-8 (Latin-1 names from old collections) travel as the file system's bytes:
// from the folder listing and the list file to the players and back to the list file.

#include "base/filebytes.h"
#include "decoder/sampledfile.h"
#include "selection/folders.h"
#include "selection/listfile.h"
#include "soundfixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sndfile.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file;
    return openForReading(file, path) ? file.readAll() : QByteArray();
}

TEST(PathBytes, EveryByteSequenceRoundTrips)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        QString decoded; // null: not checked beyond the round trip
    };
    const Case cases[] = {
        {"ASCII", "/music/a.mid", u"/music/a.mid"_s},
        {"UTF-8", "/m\xc3\xbasica/\xe2\x99\xab.mid", u"/m\u00fasica/\u266b.mid"_s},
        {"four-byte UTF-8", "/\xf0\x9f\x8e\xb5.wav", u"/\U0001F3B5.wav"_s},
        {"Latin-1", "/caf\xe9 cr\xe8me.mid", u"/caf\xdce9 cr\xdce8me.mid"_s},
        {"lone continuation byte", "\x80", u"\xdc80"_s},
        {"cut-off sequence at the end", "a\xe2\x99", u"a\xdce2\xdc99"_s},
        {"overlong slash", "\xc0\xaf", u"\xdcc0\xdcaf"_s},
        {"encoded surrogate", "\xed\xb2\x80", u"\xdced\xdcb2\xdc80"_s},
        {"past U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"_s},
        {"every high byte", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = c.bytes;
        if (bytes.isEmpty()) {
            for (int b = 0x80; b <= 0xff; ++b)
                bytes.append(char(b));
        }
        const QString path = pathFromBytes(bytes);
        if (!c.decoded.isNull()) {
            EXPECT_EQ(path, c.decoded);
        }
        EXPECT_EQ(pathBytes(path), bytes);
        // On screen each escaped byte is one replacement character; real characters stay.
        EXPECT_FALSE(shownPath(path).contains(QChar(0xdce9)));
    }
    EXPECT_EQ(shownPath(pathFromBytes("caf\xe9")), u"caf\ufffd"_s);
    EXPECT_EQ(shownPath(u"/\U0001F3B5"_s), u"/\U0001F3B5"_s);
}

class Latin1Names : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        folder_ = pathFromBytes(QFile::encodeName(dir_.path()));
        // A WAV under a plain name, renamed to bytes that no UTF-8 decoder keeps.
        const QString plain = dir_.filePath(u"tone.wav"_s);
        ASSERT_TRUE(tombolix::testing::writeToneFile(plain, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{440.0, 0.5}}, 4410));
        songBytes_ = QFile::encodeName(dir_.path()) + "/Caf\xe9 del Mar.wav";
        ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), songBytes_.constData()), 0);
    }

    // QTemporaryDir removes by decoded names, which miss these files.
    void TearDown() override
    {
        for (const QByteArray &name : {songBytes_, listBytes_})
            ::unlink(name.constData());
    }

    QTemporaryDir dir_;
    QString folder_;
    QByteArray songBytes_;
    QByteArray listBytes_ = QFile::encodeName(dir_.path()) + "/Sch\xf6ne Lieder.tb";
};

TEST_F(Latin1Names, FolderAndListRoundTripByteForByte)
{
    const FolderContents contents = readFolder(folder_);
    ASSERT_EQ(contents.files.size(), 1) << "the Latin-1 name is missing from the folder listing";
    const QString song = folder_ + u'/' + contents.files.front();
    EXPECT_EQ(pathBytes(song), songBytes_);
    EXPECT_TRUE(isPlainFile(song));
    EXPECT_TRUE(matchingNames(contents.files, u"*.WAV"_s) == contents.files);

    // A list named in Latin-1 too, as a start-up list from the command line may be.
    const QString list = pathFromBytes(listBytes_);
    const QString plainList = dir_.filePath(u"plain.tb"_s);
    ASSERT_EQ(writeListFile(plainList, {song, u"/after/it.mid"_s}).status, ListWriteResult::Status::Saved);
    ASSERT_EQ(::rename(QFile::encodeName(plainList).constData(), pathBytes(list).constData()), 0);
    EXPECT_EQ(readAll(list), "Tombolix Save List\r\n" + songBytes_ + "\r\n/after/it.mid\r\n");

    const ListReadResult back = readListFile(list, 32767);
    ASSERT_EQ(back.status, ListReadResult::Status::Loaded);
    ASSERT_EQ(back.entries.size(), 2);
    EXPECT_EQ(pathBytes(back.entries.front()), songBytes_);
    EXPECT_EQ(back.entries.back(), u"/after/it.mid"_s);

    // Saved again, the list is the same bytes: nothing grows into replacement characters.
    ASSERT_EQ(writeListFile(plainList, back.entries).status, ListWriteResult::Status::Saved);
    EXPECT_EQ(readAll(plainList), readAll(list));
}

TEST_F(Latin1Names, TheSongPlaysFromItsName)
{
    const QString song = pathFromBytes(songBytes_);
    auto file = SampledFile::open(song, 44100);
    ASSERT_TRUE(file) << "the player could not open the file by its name";
    std::vector<float> frames(2 * 4410);
    EXPECT_GT(file->read(frames.data(), 4410), 0);
    // The lossy decoding of the same name names no file.
    EXPECT_FALSE(SampledFile::open(QFile::decodeName(songBytes_), 44100));
}

} // namespace
