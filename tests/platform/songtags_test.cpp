// Song tags as the window and the media controls name songs: real files written here, read back.

#include "midifixtures.h"
#include "tags/songtags.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "soundfixtures.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <functional>
#include <string>
#include <vector>

using namespace tombolix;
using namespace tombolix::fixtures;
using namespace Qt::StringLiterals;

namespace {

// Builds one track-name event: delta time 0, the meta event bytes 0xff 0x03, the length, then the
// name's bytes as given. The length counts bytes, not characters, and nothing converts the text,
// so a case can pass a lone Latin-1 byte such as 0xe9.
QByteArray trackName(const QByteArray &name)
{
    return vlq(0) + bytes({0xff, 0x03}) + vlq(quint32(name.size())) + name;
}

// One second: an A4 of 960 ticks at 480 ticks per quarter and 120 beats per minute.
QByteArray namedSong(const QByteArray &firstTrackEvents, const QByteArray &secondTrackEvents = {})
{
    const QByteArray notes = program(0, kOrgan) + noteOn(0, 69) + noteOff(960, 69) + endOfTrack(0);
    // Leaving out the second argument gives a null array, hence format 0 with a single track. An
    // empty array that is not null would still take the two-track branch.
    if (secondTrackEvents.isNull())
        return smf(0, 480, {firstTrackEvents + notes});
    // The first track ends at tick 0, so the length comes from the notes in the second: 960 / 480
    // = 2 quarters of 0.5 s, which is the 1000000 microseconds expected below.
    return smf(1, 480, {firstTrackEvents + endOfTrack(0), secondTrackEvents + notes});
}

struct Case {
    std::string name;
    QString file;
    // Writes the file at the path it is given; false when this machine's libsndfile cannot.
    std::function<bool(const QString &)> write;
    QString title;
    QString artist;
    // Length in microseconds, or -1 where no length can be read.
    qint64 lengthMicros;
    QString shown; // what songTitle names it
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SongTagsTable : public ::testing::TestWithParam<Case> {};

TEST_P(SongTagsTable, ReadsTitleArtistAndLength)
{
    const Case &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(c.file);
    // A case with no writer leaves the path without a file, which is how the missing song is
    // tested.
    if (c.write) {
        ASSERT_TRUE(c.write(path)) << "fixture not written";
    }
    const SongTags tags = readSongTags(path);
    // QString compares a null and an empty string as equal, so a case's {} accepts either.
    EXPECT_EQ(tags.title, c.title);
    EXPECT_EQ(tags.artist, c.artist);
    EXPECT_EQ(tags.lengthMicros, c.lengthMicros);
    EXPECT_EQ(songTitle(tags, path), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SongTagsTable,
    ::testing::Values(
        Case{"WavInfo", u"tagged.wav"_s,
             [](const QString &p) {
                 // 24000 frames at 48000 Hz last 0.5 s, hence 500000 below. The artist's \xc3\xa9
                 // is the UTF-8 form of the é expected back.
                 return tombolix::testing::writeTaggedFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 24000, "Morning Tone",
                                    "Ana P\xc3\xa9rez");
             },
             u"Morning Tone"_s, u"Ana Pérez"_s, 500000, u"Morning Tone"_s},
        Case{"FlacVorbisComments", u"tagged.flac"_s,
             [](const QString &p) {
                 return tombolix::testing::writeTaggedFile(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 88200, "River Song",
                                    "The Quills");
             },
             u"River Song"_s, u"The Quills"_s, 2000000, u"River Song"_s},
        Case{"UntaggedWav", u"plain tone.wav"_s,
             [](const QString &p) {
                 // Null title and artist write no tags at all, so the shown name falls back to the
                 // file name, extension and space included.
                 return tombolix::testing::writeTaggedFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 4000, nullptr, nullptr);
             },
             {}, {}, 500000, u"plain tone.wav"_s},
        Case{"MidiTrackName", u"song.mid"_s,
             [](const QString &p) { return writeFile(p, namedSong(trackName("Ballad in A"))); },
             u"Ballad in A"_s, {}, 1000000, u"Ballad in A"_s},
        Case{"MidiNameInTheTempoTrackOfFormat1", u"two.mid"_s,
             [](const QString &p) {
                 // Both tracks carry a name, and the one in the first track must win over the
                 // instrument's.
                 return writeFile(p, namedSong(tempo(0, 500000) + trackName("Suite"), trackName("Violin")));
             },
             u"Suite"_s, {}, 1000000, u"Suite"_s},
        Case{"MidiNamedOnlyInALaterTrack", u"later.mid"_s,
             [](const QString &p) { return writeFile(p, namedSong(tempo(0, 500000), trackName("Violin"))); },
             {}, {}, 1000000, u"later.mid"_s},
        Case{"MidiLatin1NameInRmid", u"wrapped.rmi"_s,
             [](const QString &p) { return writeFile(p, rmid(namedSong(trackName("Caf\xe9")))); },
             u"Café"_s, {}, 1000000, u"Café"_s},
        Case{"MidiNameLongerThanItsTrack", u"cut.mid"_s,
             [](const QString &p) {
                 // The header chunk takes 14 bytes and the track's own header 8, so byte 22 is the
                 // name event's delta time and byte 25, after 0xff 0x03, its length. That goes
                 // from 6 to 127, the largest value a single length byte can hold.
                 QByteArray song = namedSong(trackName("Broken"));
                 song[22 + 3] = char(0x7f); // the name claims more bytes than the track holds
                 return writeFile(p, song);
             },
             {}, {}, -1, u"cut.mid"_s}, // the player refuses it too: no length
        Case{"NotASong", u"notes.txt"_s, [](const QString &p) { return writeFile(p, "just some words\n"); },
             {}, {}, -1, u"notes.txt"_s},
        Case{"Missing", u"gone.wav"_s, nullptr, {}, {}, -1, u"gone.wav"_s}),
    [](const auto &info) { return info.param.name; });

TEST(SongTagCache, ReadsOnAWorkerAndAnswersFromMemoryAfterwards)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"cached.wav"_s);
    ASSERT_TRUE(tombolix::testing::writeTaggedFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 800, "Cached", nullptr));

    SongTagCache cache;
    // The spy is attached before the first request, so the signal cannot be missed.
    QSignalSpy read(&cache, &SongTagCache::tagsRead);
    EXPECT_FALSE(cache.find(path)) << "not read yet: the caller is not made to wait";
    EXPECT_FALSE(cache.find(path)) << "asked twice, read once";
    // Waiting runs the event loop for up to five seconds and returns as soon as the signal
    // arrives.
    ASSERT_TRUE(read.wait(5000));
    EXPECT_EQ(read.count(), 1);
    EXPECT_EQ(read.at(0).at(0).toString(), path);
    ASSERT_TRUE(cache.find(path));
    EXPECT_EQ(cache.find(path)->title, u"Cached"_s);

    // Deleting the file does not change what was read; a cache gone before its reading ends is no fault.
    QFile::remove(path);
    EXPECT_EQ(cache.find(path)->title, u"Cached"_s);
    auto early = std::make_unique<SongTagCache>();
    EXPECT_FALSE(early->find(dir.filePath(u"other.wav"_s)));
    // The cache is destroyed right after its request, when the reading may still be under way.
    // Processing events then delivers whatever was already queued for this thread, so a late
    // answer would show itself inside this test.
    early.reset();
    QCoreApplication::processEvents();
}

} // namespace
