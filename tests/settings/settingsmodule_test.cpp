// The settings procedures against a store file in a temporary folder.

#include "settings/regedit4.h"
#include "settings/settingsmodule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <optional>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

// N counts the NUL that the compiler adds to a literal, so N - 1 drops that one and keeps those
// written out: bytes("1\0") is two bytes, '1' and NUL. Building the array from a plain char
// pointer would stop at the first NUL and lose it.
template <qsizetype N> QByteArray bytes(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

// The first 12 bytes are "REGEDIT4", its line end and a blank line. Tests cut there with left(12)
// and mid(12) to put other text between header and section, so a change to this start means
// changing those numbers too.
const QByteArray kConfigSection =
    bytes("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n");

// The first-run test compares the whole file with these bytes, so order and spelling both count.
// Defaults stand without a leading blank ("1"), while values stored at exit have one (" 1"); that
// is how tests tell a seeded value from a saved one.
const QByteArray kFirstRunValues = bytes("\"File Path\"=\"\"\r\n"
                                         "\"Repeat Play\"=\"1\"\r\n"
                                         "\"Random Play\"=\"1\"\r\n"
                                         "\"Reshuffle\"=\"1\"\r\n"
                                         "\"Save Settings\"=\"1\"\r\n"
                                         "\"MIDI Device\"=\"1\"\r\n"
                                         "\"WAV Device\"=\"0\"\r\n"
                                         "\"Either Device\"=\"0\"\r\n"
                                         "\"Both Device\"=\"0\"\r\n"
                                         "\r\n");

// Same names and same order as kFirstRunValues. The unwritable-store test builds its expected
// messages from this list one by one, so the order matters here as well.
const QStringList kConfigValueNames = {u"File Path"_s,  u"Repeat Play"_s,   u"Random Play"_s,
                                       u"Reshuffle"_s,  u"Save Settings"_s, u"MIDI Device"_s,
                                       u"WAV Device"_s, u"Either Device"_s, u"Both Device"_s};

// The opposite of every default, so a test sees which marks LoadSettings really set.
Options notDefaults() {
    Options o;
    o.RepeatPlay = o.RandomPlay = o.Reshuffle = o.SaveSettings = o.MIDIDeviceSelect = false;
    o.WAVDeviceSelect = o.EitherDeviceSelect = o.BothDevicesSelect = true;
    o.SongNotifications = false;
    o.NowPlayingBar = false;
    o.RememberSelection = false;
    o.SoundFont = u"/left/over.sf2"_s;
    return o;
}

// What a load from an empty store must give. SoundFont is not assigned, so it stays as Options
// itself starts out.
Options defaults() {
    Options o;
    o.RepeatPlay = o.RandomPlay = o.Reshuffle = o.SaveSettings = o.MIDIDeviceSelect = true;
    o.WAVDeviceSelect = o.EitherDeviceSelect = o.BothDevicesSelect = false;
    o.SongNotifications = true;
    o.NowPlayingBar = true;
    o.RememberSelection = true;
    return o;
}

// A file that is missing or cannot be opened gives the same empty array as an empty file, so tests
// that care about absence ask QFile::exists instead.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, since most store paths lie in a subfolder that a new temporary
// folder lacks. ASSERT needs a function returning void, and a failure here leaves only this
// helper: the calling test is marked failed but runs on.
void writeFile(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
}

// The stored data of a "Current Config" value as the file holds it, NUL included.
std::optional<QByteArray> storedConfig(const QString &path, const QString &name) {
    // Parses the file anew on each call, so the answer is what has reached the disk and not what a
    // RegistryStore may hold in memory. A missing key and a missing value both give nullopt, which
    // differs from a stored empty text, whose data is a single NUL.
    const regedit4::Document document = regedit4::parse(readFile(path));
    const regedit4::Key *key = document.key(kConfigKey.toString());
    const regedit4::Value *value = key ? key->value(name) : nullptr;
    if (!value)
        return std::nullopt;
    return value->data;
}

// Collects debug output while alive.
class MessageCapture {
public:
    // The list is shared by all instances, so it is emptied before the handler goes in; otherwise
    // lines from an earlier capture would count for this one.
    MessageCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(&MessageCapture::handle);
    }
    // Runs on an early return from a failed ASSERT too, so the process-wide handler does not
    // outlive the test. Nested captures must end in reverse order, as scopes do, for the right
    // handler to come back.
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    // Static because Qt takes a plain function pointer as handler, which has no object to reach.
    static QStringList &lines() {
        static QStringList captured;
        return captured;
    }

private:
    // Takes messages of every type, so a test expecting an empty list also fails on a warning from
    // Qt itself.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text) { lines().append(text); }
    QtMessageHandler previous_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty folder that is
// deleted afterwards.
class SettingsTest : public ::testing::Test {
protected:
    // The subfolder does not exist at first. A test that loads without calling writeFile therefore
    // also needs the store to create it.
    QString storePath() const { return dir_.filePath(u"Quillmoor/Tombolix.reg"_s); }
    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------------------------------

struct OnOffCase {
    const char *label;
    QString name;
    std::optional<QByteArray> line; // the value's line in the file, or absent
    // The mark expected after loading. The test presets the opposite, so a load that leaves the
    // mark alone fails.
    bool on;
    std::optional<QByteArray> storedAfter; // the value's data once LoadSettings has run, or absent
};

TEST_F(SettingsTest, OnOffValuesReadAndReplaceAsStored) {
    // The rows put the limit at three bytes of data, NUL included. " 1" and 31,00,00 have three
    // and are read and kept; "yes" and 30,00,30,00 have four and are replaced by the default. That
    // is why the latter reads as on although its first character is 0. "-1" fits and reads as off.
    const OnOffCase cases[] = {
        {"absent, default on", u"Random Play"_s, std::nullopt, true, bytes("1\0")},
        {"absent, default off", u"WAV Device"_s, std::nullopt, false, bytes("0\0")},
        {"exit form on", u"Random Play"_s, bytes("\"Random Play\"=\" 1\""), true, bytes(" 1\0")},
        {"default form on", u"WAV Device"_s, bytes("\"WAV Device\"=\"1\""), true, bytes("1\0")},
        {"exit form off", u"Random Play"_s, bytes("\"Random Play\"=\" 0\""), false, bytes(" 0\0")},
        {"default form off", u"Random Play"_s, bytes("\"Random Play\"=\"0\""), false, bytes("0\0")},
        {"minus one", u"Random Play"_s, bytes("\"Random Play\"=\"-1\""), false, bytes("-1\0")},
        {"empty", u"Random Play"_s, bytes("\"Random Play\"=\"\""), false, bytes("\0")},
        {"three characters, default on", u"Random Play"_s, bytes("\"Random Play\"=\"yes\""), true,
         bytes("1\0")},
        {"three characters, default off", u"WAV Device"_s, bytes("\"WAV Device\"=\" 1 \""), false,
         bytes("0\0")},
        {"NUL inside the room", u"WAV Device"_s, bytes("\"WAV Device\"=hex(1):31,00,00"), true,
         bytes("1\0\0")},
        {"NUL beyond the room", u"Random Play"_s, bytes("\"Random Play\"=hex(1):30,00,30,00"), true,
         bytes("1\0")},
        {"name in other case", u"Random Play"_s, bytes("\"RANDOM PLAY\"=\"0\""), false, bytes("0\0")},
        // The added value reads as the seeded ones do, but its absence is not written down.
        {"added, absent, default on and not written", u"Song Notifications"_s, std::nullopt, true,
         std::nullopt},
        {"added, exit form off", u"Song Notifications"_s, bytes("\"Song Notifications\"=\" 0\""), false,
         bytes(" 0\0")},
        {"added, exit form on", u"Song Notifications"_s, bytes("\"Song Notifications\"=\" 1\""), true,
         bytes(" 1\0")},
        {"added, three characters, default on", u"Song Notifications"_s,
         bytes("\"Song Notifications\"=\"off\""), true, bytes("1\0")},
        {"bar, absent, shown and not written", u"Now Playing Bar"_s, std::nullopt, true, std::nullopt},
        {"bar, exit form off", u"Now Playing Bar"_s, bytes("\"Now Playing Bar\"=\" 0\""), false,
         bytes(" 0\0")},
        {"bar, exit form on", u"Now Playing Bar"_s, bytes("\"Now Playing Bar\"=\" 1\""), true,
         bytes(" 1\0")},
        {"bar, default form off", u"Now Playing Bar"_s, bytes("\"Now Playing Bar\"=\"0\""), false,
         bytes("0\0")},
        {"Remember Selection absent: on, and not written", u"Remember Selection"_s, std::nullopt, true,
         std::nullopt},
        {"Remember Selection off", u"Remember Selection"_s, bytes("\"Remember Selection\"=\" 0\""), false,
         bytes(" 0\0")},
        {"Remember Selection on", u"Remember Selection"_s, bytes("\"Remember Selection\"=\" 1\""), true,
         bytes(" 1\0")},
    };
    for (const OnOffCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own folder, so no value from an earlier row can answer for this one.
        // Without a line no file exists at all, and the load itself decides what gets written.
        QTemporaryDir dir;
        const QString path = dir.filePath(u"Quillmoor/Tombolix.reg"_s);
        if (c.line)
            writeFile(path, kConfigSection + *c.line + "\r\n");
        RegistryStore store(path);
        Options options;
        options.RandomPlay = options.WAVDeviceSelect = options.SongNotifications = options.NowPlayingBar =
            options.RememberSelection = !c.on;
        QString prev = u"unchanged"_s;
        LoadSettings(store, options, prev);
        // The last arm takes any name not listed above it, so a row for another value needs its
        // own arm here, and its mark in the preset above, or it would be checked against
        // SongNotifications.
        const bool read = c.name == u"Random Play"_s          ? options.RandomPlay
                          : c.name == u"WAV Device"_s         ? options.WAVDeviceSelect
                          : c.name == u"Now Playing Bar"_s    ? options.NowPlayingBar
                          : c.name == u"Remember Selection"_s ? options.RememberSelection
                                                              : options.SongNotifications;
        EXPECT_EQ(read, c.on);
        // Comparing optionals covers absence too: the seeded values must have been written, the
        // added ones must not. The lookup uses the row's name, so the row stored as "RANDOM PLAY"
        // also needs names to match regardless of case.
        EXPECT_EQ(storedConfig(path, c.name), c.storedAfter);
    }
}

struct PathCase {
    const char *label;
    std::optional<QByteArray> line;
    QString expected;
    // Not optional, unlike in OnOffCase: File Path is one of the seeded values, so after a load it
    // is there even if the file lacked it.
    QByteArray storedAfter;
};

TEST_F(SettingsTest, FilePathReadWithRoomForTheLongestPath) {
    // "/music/" has 7 bytes, so 293 more make 300. The other two stand on either side of the
    // limit: 1 + 4095 = 4096 is the longest path kept, 1 + 4096 = 4097 is one too many.
    const QByteArray path300 = "/music/" + QByteArray(293, 'a');
    const QByteArray path4096 = "/" + QByteArray(4095, 'b');
    const QByteArray path4097 = "/" + QByteArray(4096, 'c');
    const PathCase cases[] = {
        {"absent", std::nullopt, QString(), bytes("\0")},
        {"300 characters, kept", "\"File Path\"=\"" + path300 + '"', QString::fromUtf8(path300),
         path300 + '\0'},
        {"4096 characters, kept", "\"File Path\"=\"" + path4096 + '"', QString::fromUtf8(path4096),
         path4096 + '\0'},
        {"4097 characters, replaced by the empty default", "\"File Path\"=\"" + path4097 + '"', QString(),
         bytes("\0")},
        {"escaped backslash and quotes", bytes("\"File Path\"=\"/music/a\\\\b \\\"live\\\"\""),
         u"/music/a\\b \"live\""_s, bytes("/music/a\\b \"live\"\0")},
        {"hex(1) with a tab", bytes("\"File Path\"=hex(1):2f,61,09,62,00"), u"/a\tb"_s, bytes("/a\tb\0")},
        {"cut at the first NUL", bytes("\"File Path\"=hex(1):2f,61,00,62,00"), u"/a"_s, bytes("/a\0b\0")},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"Quillmoor/Tombolix.reg"_s);
        if (c.line)
            writeFile(path, kConfigSection + *c.line + "\r\n");
        RegistryStore store(path);
        Options options;
        // A load that finds no path must clear this text, not leave it, so the rows expecting an
        // empty path cannot pass by accident.
        QString prev = u"unchanged"_s;
        LoadSettings(store, options, prev);
        EXPECT_EQ(prev, c.expected);
        // Reading may shorten a path without touching the file: 2f,61,00,62,00 reads as "/a", yet
        // all five bytes stay stored. Only the path that is too long is replaced, by a lone NUL.
        EXPECT_EQ(storedConfig(path, u"File Path"_s), c.storedAfter);
    }
}

TEST_F(SettingsTest, PathsRoundTripThroughTheFile) {
    // The rows cover three ways of writing a text: backslash and quotes are escaped, ë goes out as
    // its two UTF-8 bytes, and a line feed, which would break the line, turns the whole value into
    // a hex(1) list ending in 00.
    struct {
        QString path;
        QByteArray line; // how the file shows it
    } const cases[] = {
        {u"/music/a\\b \"live\""_s, bytes("\"File Path\"=\"/music/a\\\\b \\\"live\\\"\"\r\n")},
        {u"/home/zoë/Musik"_s, "\"File Path\"=\"/home/zo\xc3\xab/Musik\"\r\n"},
        {u"/odd\nname"_s, bytes("\"File Path\"=hex(1):2f,6f,64,64,0a,6e,61,6d,65,00\r\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QTemporaryDir dir;
        RegistryStore store(dir.filePath(u"Tombolix.reg"_s));
        Options options;
        QString prev;
        // The first load creates the key. StoreSettings writes nothing while the key is missing,
        // so without this call the checks below would find no file.
        LoadSettings(store, options, prev);
        StoreSettings(store, options, c.path);
        EXPECT_TRUE(readFile(store.filePath()).contains(c.line)) << readFile(store.filePath()).toStdString();
        // prev is still empty from the first load, so it can match the row's path only if this
        // load sets it.
        LoadSettings(store, options, prev);
        EXPECT_EQ(prev, c.path);
    }
}

// The chosen SoundFont is stored after the seeded values, as the bytes of its path; the system's
// default is stored as an empty text.
TEST_F(SettingsTest, SoundFontChoiceRoundTripsBesideTheSeededValues) {
    struct {
        QString path;
        QByteArray line; // how the file shows it
    } const cases[] = {
        {u"/usr/share/sounds/sf2/FluidR3_GM.sf2"_s, bytes("\"SoundFont\"=\"/usr/share/sounds/sf2/FluidR3_GM.sf2\"\r\n")},
        {u"/home/zoë/Grand \"Piano\".sf3"_s,
         "\"SoundFont\"=\"/home/zo\xc3\xab/Grand \\\"Piano\\\".sf3\"\r\n"},
        {QString(), bytes("\"SoundFont\"=\"\"\r\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QTemporaryDir dir;
        RegistryStore store(dir.filePath(u"Tombolix.reg"_s));
        Options options;
        QString prev;
        LoadSettings(store, options, prev);
        options.SoundFont = c.path;
        ASSERT_TRUE(StoreSettings(store, options, prev));
        const QByteArray file = readFile(store.filePath());
        // One string across both lines, so SoundFont must come directly after Song Notifications.
        // The " 1" comes from the default just loaded, now in exit form.
        const QByteArray expected = QByteArray("\"Song Notifications\"=\" 1\"\r\n") + c.line;
        EXPECT_TRUE(file.contains(expected)) << file.toStdString();
        // notDefaults() presets a left-over SoundFont, so the row with an empty path shows that a
        // stored empty text clears the choice.
        Options read = notDefaults();
        LoadSettings(store, read, prev);
        EXPECT_EQ(read.SoundFont, c.path);
        EXPECT_EQ(readFile(store.filePath()), file) << "reading it writes nothing";
    }
}

TEST_F(SettingsTest, FirstRunWritesDefaultsAndSecondRunStampsTheVersion) {
    MessageCapture messages;
    RegistryStore store(storePath());

    Options options = notDefaults();
    QString prev = u"/left/over"_s;
    // Stamping comes before loading, as at a program start. The version goes into a key that only
    // the load brings into being, so on the first run this must do nothing, not even create the
    // file.
    StampVersion(store, "1.6");
    EXPECT_FALSE(QFile::exists(storePath())) << "the version key does not exist before the first load";
    LoadSettings(store, options, prev);
    EXPECT_EQ(options, defaults());
    EXPECT_EQ(prev, QString());
    // Compared as a whole file, which also shows that the added values, such as Song
    // Notifications, are not written by a load.
    const QByteArray firstRun = kConfigSection + kFirstRunValues;
    EXPECT_EQ(readFile(storePath()), firstRun);

    // Set back to the wrong marks, so the second load has to read the stored values and cannot
    // pass on what the first left behind.
    options = notDefaults();
    StampVersion(store, "1.6");
    LoadSettings(store, options, prev);
    EXPECT_EQ(options, defaults());
    // The version's section now stands before the config section, its subkey. mid(12) drops the
    // header from the earlier content because the new text already begins with one.
    EXPECT_EQ(readFile(storePath()),
              bytes("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix]\r\n\"Version\"=\"1."
                    "6\"\r\n\r\n") +
                  firstRun.mid(12));
    EXPECT_TRUE(messages.lines().isEmpty()) << messages.lines().join(u'\n').toStdString();
}

TEST_F(SettingsTest, ExitWithSaveSettingsOnWritesEveryValue) {
    RegistryStore store(storePath());
    Options options;
    QString prev;
    // Needed for its side effect: it creates the key that StoreSettings requires.
    LoadSettings(store, options, prev);

    Options chosen = defaults();
    chosen.RandomPlay = false;
    chosen.Reshuffle = false;
    chosen.MIDIDeviceSelect = false;
    chosen.EitherDeviceSelect = true;
    chosen.SongNotifications = false;
    chosen.NowPlayingBar = false;
    chosen.RememberSelection = false;
    StoreSettings(store, chosen, u"/home/me/Music"_s);

    // The path is stored as it is, while the marks below take a leading blank.
    EXPECT_EQ(storedConfig(storePath(), u"File Path"_s), bytes("/home/me/Music\0"));
    EXPECT_EQ(storedConfig(storePath(), u"Repeat Play"_s), bytes(" 1\0"));
    EXPECT_EQ(storedConfig(storePath(), u"Random Play"_s), bytes(" 0\0"));
    EXPECT_EQ(storedConfig(storePath(), u"Either Device"_s), bytes(" 1\0"));
    EXPECT_EQ(storedConfig(storePath(), u"Both Device"_s), bytes(" 0\0"));
    // The added value follows the nine seeded ones, in their exit form.
    EXPECT_TRUE(readFile(storePath()).contains("\"Both Device\"=\" 0\"\r\n\"Song Notifications\"=\" 0\"\r\n"))
        << readFile(storePath()).toStdString();
    // The test sets no volume, so " 100" is what Options starts with. The two lines are searched
    // as one string, which fixes their order as well.
    EXPECT_TRUE(readFile(storePath()).contains("\"Volume\"=\" 100\"\r\n\"Now Playing Bar\"=\" 0\"\r\n"))
        << readFile(storePath()).toStdString();
    EXPECT_EQ(storedConfig(storePath(), u"Remember Selection"_s), bytes(" 0\0"));

    // Starts from marks opposite to the defaults, so those in chosen that are still at their
    // default must also come from the store.
    Options read = notDefaults();
    LoadSettings(store, read, prev);
    EXPECT_EQ(read, chosen);
    EXPECT_EQ(prev, u"/home/me/Music"_s);
}

TEST_F(SettingsTest, ExitWithSaveSettingsOffChangesOnlyThatValue) {
    RegistryStore store(storePath());
    Options options;
    QString prev;
    LoadSettings(store, options, prev);
    // Differs from the defaults in three marks, so a flag store that rewrote the defaults would
    // show up in the comparison below.
    Options saved = defaults();
    saved.Reshuffle = false;
    saved.WAVDeviceSelect = true;
    saved.MIDIDeviceSelect = false;
    StoreSettings(store, saved, u"/music"_s);

    // The nine seeded names plus two of the added ones.
    const QStringList names = kConfigValueNames + QStringList{kSongNotificationsName.toString(),
                                                              kRememberSelectionName.toString()};
    QMap<QString, std::optional<QByteArray>> before;
    for (const QString &name : names)
        before[name] = storedConfig(storePath(), name);
    // Makes sure there is something to compare: a value absent before and after would give nullopt
    // both times and pass the loop unnoticed.
    ASSERT_EQ(before[kSongNotificationsName.toString()], bytes(" 1\0"));

    Options changed = notDefaults(); // every other mark differs, and must not reach the store
    changed.SaveSettings = false;
    StoreSaveSettingsFlag(store, changed);
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // Wrapping the bytes in std::optional gives both arms of the choice one type. Save
        // Settings must change to " 0"; each other value must equal what was noted before.
        EXPECT_EQ(storedConfig(storePath(), name),
                  name == u"Save Settings"_s ? std::optional(bytes(" 0\0")) : before[name]);
    }

    Options read;
    LoadSettings(store, read, prev);
    Options expected = saved;
    expected.SaveSettings = false;
    EXPECT_EQ(read, expected);
    EXPECT_EQ(prev, u"/music"_s);
}

TEST_F(SettingsTest, ExitWithoutTheKeyWritesNothing) {
    RegistryStore store(storePath());
    // No load has run, so the key does not exist. Both exit procedures must leave it that way
    // instead of creating it with a partial set of values.
    StoreSettings(store, defaults(), u"/music"_s);
    StoreSaveSettingsFlag(store, defaults());
    EXPECT_FALSE(QFile::exists(storePath()));
}

TEST_F(SettingsTest, InconsistentDeviceMarksAreRestoredAsTheyAre) {
    // Marks in the order MIDI, WAV, Either, Both. No row has exactly one set: they have two, none,
    // four and two. A load that tidied them up to a single choice would fail.
    const std::array<bool, 4> cases[] = {{true, false, false, true},
                                         {false, false, false, false},
                                         {true, true, true, true},
                                         {false, true, true, false}};
    // One store serves all rows, so each store call must also clear marks that the row before had
    // set.
    RegistryStore store(storePath());
    Options options;
    QString prev;
    LoadSettings(store, options, prev);
    for (const auto &marks : cases) {
        Options chosen = defaults();
        chosen.MIDIDeviceSelect = marks[0];
        chosen.WAVDeviceSelect = marks[1];
        chosen.EitherDeviceSelect = marks[2];
        chosen.BothDevicesSelect = marks[3];
        StoreSettings(store, chosen, QString());
        Options read = notDefaults();
        LoadSettings(store, read, prev);
        EXPECT_EQ(read, chosen) << marks[0] << marks[1] << marks[2] << marks[3];
    }
}

// A whole file as found on disk, with the two marks and the path that must still be read from it.
struct DamageCase {
    const char *label;
    QByteArray text;
    bool randomPlay;
    bool wavDevice;
    QString filePath;
};

TEST_F(SettingsTest, DamagedFileIsReadAsFarAsSoundAndKept) {
    QByteArray binary;
    // 37 is odd, so i * 37 modulo 256 meets each byte value once in every 256 steps; 600 bytes
    // therefore hold each at least twice, line ends, quotes and NUL included. The sequence is the
    // same on every run.
    for (int i = 0; i < 600; ++i)
        binary.append(char((i * 37) & 0xff));
    const QByteArray allNine = kConfigSection + kFirstRunValues;
    // Sound lines count even near damage. A value without its closing quote falls back to its
    // default, and a value after a broken section header is not taken for the config key. A
    // cut-off second File Path leaves the first, "/m", in force, but where Random Play stands
    // twice and both lines are sound, the later " 0" wins.
    const DamageCase cases[] = {
        {"garbage line",
         kConfigSection + "\"Random Play\"=\" 0\"\r\n&&%% garbage\r\n\"WAV Device\"=\" 1\"\r\n", false, true,
         QString()},
        {"value cut off", kConfigSection + "\"Random Play\"=\" 0\"\r\n\"WAV Device\"=\" 1", false, false,
         QString()},
        {"section header cut off",
         kConfigSection +
             "\"Random Play\"=\" 0\"\r\n[HKEY_LOCAL_MACHINE\\Software\\Quill\r\n\"WAV Device\"=\" 1\"\r\n",
         false, false, QString()},
        {"hex list cut off", kConfigSection + "\"File Path\"=\"/m\"\r\n\"File Path\"=hex(1):2f,61,\\\r\n",
         true, false, u"/m"_s},
        {"binary", binary, true, false, QString()},
        {"plain text", bytes("hello\nthis is not a registry file\n"), true, false, QString()},
        {"not REGEDIT4",
         "Windows Registry Editor Version 5.00\r\n\r\n" + kConfigSection.mid(12) +
             "\"Random Play\"=\" 0\"\r\n\"WAV Device\"=\" 1\"\r\n",
         false, true, QString()},
        {"all values present, one bad line", allNine + "\"Random Play\"=\" 0\"\r\nnonsense\r\n", false, false,
         QString()},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"Tombolix.reg"_s);
        const QString bad = path + u".bad"_s;
        writeFile(path, c.text);
        RegistryStore store(path);
        Options options = notDefaults();
        QString prev = u"unchanged"_s;
        LoadSettings(store, options, prev);
        EXPECT_EQ(options.RandomPlay, c.randomPlay);
        EXPECT_EQ(options.WAVDeviceSelect, c.wavDevice);
        EXPECT_EQ(options.Reshuffle, true);
        EXPECT_EQ(prev, c.filePath);
        // Whether a load rewrites the file depends on the row: with all nine values present it has
        // no default to add. The rule holds either way: once the file differs from the damaged
        // text, a copy must exist, and while it does not, there must be none.
        if (readFile(path) != c.text)
            EXPECT_EQ(readFile(bad), c.text) << "overwritten without keeping the damaged file";
        else
            EXPECT_FALSE(QFile::exists(bad));

        StoreSettings(store, options, prev);
        // Storing rewrites the file, so from here on each row must have its copy, even if the load
        // left the file alone.
        EXPECT_EQ(readFile(bad), c.text);
        EXPECT_FALSE(regedit4::parse(readFile(path)).damaged);
        Options again = notDefaults();
        LoadSettings(store, again, prev);
        EXPECT_EQ(again, options);
        EXPECT_EQ(readFile(bad), c.text) << "a sound file must not replace the kept copy";
    }
}

TEST_F(SettingsTest, CommentsWrittenByHandSurviveEveryRewrite) {
    // Three comments in three kinds of place: between header and section, directly above a value,
    // and at the very end after a blank line.
    const QByteArray text = kConfigSection.left(12) + "; settings for the party machine\r\n" +
                            kConfigSection.mid(12) + "; keep shuffle off, the DJ wants order\r\n" +
                            "\"Random Play\"=\" 0\"\r\n\r\n; last line, by hand\r\n";
    writeFile(storePath(), text);
    RegistryStore store(storePath());
    Options options;
    QString prev;
    LoadSettings(store, options, prev); // writes the eight missing defaults
    EXPECT_FALSE(options.RandomPlay);
    options.WAVDeviceSelect = true;
    ASSERT_TRUE(StoreSettings(store, options, u"/music"_s));
    ASSERT_TRUE(StoreSaveSettingsFlag(store, options));

    const QByteArray after = readFile(storePath());
    // Expects the text exactly once, so both a lost and a doubled comment fail, then returns its
    // offset for the order checks below.
    const auto at = [&](const char *line) {
        EXPECT_EQ(after.count(line), 1) << line;
        return after.indexOf(line);
    };
    const qsizetype top = at("; settings for the party machine\r\n");
    const qsizetype header = at("[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n");
    // Comment and value are searched as one string, because the comment explains that value and
    // must stay right above it.
    const qsizetype why = at("; keep shuffle off, the DJ wants order\r\n\"Random Play\"=\" 0\"\r\n");
    const qsizetype wav = at("\"WAV Device\"=\" 1\"\r\n");
    const qsizetype last = at("; last line, by hand\r\n");
    EXPECT_LT(top, header);
    EXPECT_LT(header, why);
    EXPECT_LT(why, wav);
    // WAV Device was missing and got added by the load, yet it must land before the closing
    // comment.
    EXPECT_LT(wav, last);
    EXPECT_FALSE(regedit4::parse(after).damaged);
    // Comments do not count as damage, so no copy is put aside.
    EXPECT_FALSE(QFile::exists(storePath() + u".bad"_s));
}

TEST_F(SettingsTest, FileBeyondTheSizeCapIsReadUpToItAndKeptAside) {
    // 2 MiB of blank lines between two values: the second lies past the 1 MiB that are read.
    const QByteArray text = kConfigSection + "\"Random Play\"=\" 0\"\r\n" + QByteArray(2 * 1024 * 1024, '\n') +
                            "\"WAV Device\"=\" 1\"\r\n";
    writeFile(storePath(), text);
    RegistryStore store(storePath());
    Options options = notDefaults();
    QString prev;
    LoadSettings(store, options, prev);
    EXPECT_FALSE(options.RandomPlay);
    EXPECT_FALSE(options.WAVDeviceSelect) << "read past the cap";
    // The copy holds the entire file, including the part that the store did not read.
    EXPECT_EQ(readFile(storePath() + u".bad"_s), text);
    // The defaults the load wrote went in the part read; the value past it is still in the file, in its key.
    const QByteArray after = readFile(storePath());
    EXPECT_TRUE(after.endsWith("\"WAV Device\"=\" 1\"\r\n")) << "the part past the cap was not kept";
    // parse gets the whole content here, beyond what the store reads. WAV Device then stands
    // twice, as the default written by the load and as the old line at the end, and the later one
    // counts.
    const regedit4::Document whole = regedit4::parse(after);
    const regedit4::Key *config = whole.key(kConfigKey.toString());
    // ASSERT and not EXPECT, because the lines after it follow the pointer.
    ASSERT_NE(config, nullptr);
    ASSERT_NE(config->value(u"WAV Device"_s), nullptr);
    // Length 3 takes in the literal's own NUL: blank, '1', NUL.
    EXPECT_EQ(config->value(u"WAV Device"_s)->data, QByteArray(" 1", 3));
    // A second store on the same path stands for the next start of the program. The file is still
    // over the cap, but the copy must remain the first one.
    RegistryStore again(storePath());
    Options reread = notDefaults();
    LoadSettings(again, reread, prev);
    EXPECT_FALSE(reread.RandomPlay) << "the values the load wrote are not read back";
    EXPECT_EQ(readFile(storePath() + u".bad"_s), text) << "a later start replaced the first copy";
}

TEST_F(SettingsTest, UnwritableStoreRunsOnDefaultsAndSaysWhyOnTheDebugOutput) {
    // One line per seeded value, in seeding order. Absent added values are not written by a load,
    // so they cause no message.
    QStringList expectedLines;
    for (const QString &name : kConfigValueNames)
        expectedLines.append(u"Error setting"_s + name + u" value"_s);

    struct {
        const char *label;
        QString path;
    } cases[] = {
        {"folder is a file", dir_.filePath(u"blocker/Quillmoor/Tombolix.reg"_s)},
        {"store is a folder", dir_.filePath(u"folder/Quillmoor/Tombolix.reg"_s)},
        {"store is a pipe", dir_.filePath(u"pipe/Quillmoor/Tombolix.reg"_s)},
    };
    QDir().mkpath(dir_.filePath(u"pipe/Quillmoor"_s));
    // The index must stay on the pipe's row if rows are moved. Opening a pipe for reading normally
    // waits for a writer, and there is none here, so a store that simply opened the path would
    // hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(cases[2].path).constData(), 0600), 0);
    // A plain file where a parent folder would have to be, so the store's folder cannot be
    // created.
    writeFile(dir_.filePath(u"blocker"_s), "not a folder");
    QDir().mkpath(dir_.filePath(u"folder/Quillmoor/Tombolix.reg"_s));

    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        RegistryStore store(c.path);
        // A new capture for each row, which empties the list; otherwise the second row would also
        // see the nine lines of the first.
        MessageCapture messages;
        Options options = notDefaults();
        QString prev = u"unchanged"_s;
        StampVersion(store, "1.6");
        LoadSettings(store, options, prev);
        EXPECT_EQ(options, defaults());
        EXPECT_EQ(prev, QString());
        EXPECT_EQ(messages.lines(), expectedLines);
        StoreSettings(store, options, u"/music"_s);
        StoreSaveSettingsFlag(store, options);
        EXPECT_EQ(messages.lines(), expectedLines) << "exit stays silent";
        // The path must not have become a regular file: a folder or pipe stays what it was, and
        // below the blocking file nothing can exist.
        EXPECT_FALSE(QFileInfo(c.path).isFile()) << "what stood there is left in place";
    }
}

TEST_F(SettingsTest, ReadOnlyFolderKeepsItsFileAndReadsIt) {
    const QString folder = dir_.filePath(u"Quillmoor"_s);
    const QByteArray text = kConfigSection + "\"Random Play\"=\" 0\"\r\n";
    writeFile(storePath(), text);
    // Read and execute without write: the file inside can still be opened, but no entry can be
    // created, renamed or removed in the folder.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QFile probe(folder + u"/probe"_s);
    // Root may write regardless of permissions, and then the test would prove nothing. The probe
    // finds out by trying, and write permission is given back before skipping so that the
    // temporary folder can be removed.
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "permissions do not bind this user (root)";
    }

    RegistryStore store(storePath());
    MessageCapture messages;
    Options options = notDefaults();
    QString prev;
    LoadSettings(store, options, prev);
    Options expected = defaults();
    expected.RandomPlay = false;
    EXPECT_EQ(options, expected);
    // Nine seeded values less Random Play, which the file already has, leave eight defaults that
    // cannot be written.
    EXPECT_EQ(messages.lines().size(), 8);
    StoreSettings(store, defaults(), u"/music"_s);
    // The folder is closed, but the file has its own permissions, so this also shows that the
    // store does not write over it in place.
    EXPECT_EQ(readFile(storePath()), text);
    // Without write permission on the folder, QTemporaryDir could not delete the file in it.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

namespace tombolix {
namespace {

// The volume beside the seeded values: what is stored reads back as a share of full volume; anything
// that is not a percentage from 0 to 100 reads as full volume, and reading writes nothing.
TEST(VolumeSetting, ReadsThePercentageStored) {
    struct Case {
        const char *stored; // null: absent
        double read;
    };
    // 0 is a valid volume and must not be taken for a missing one. Values outside the range are
    // not clamped: "-5" gives full volume, not silence.
    const Case cases[] = {
        {nullptr, 1.0}, {" 100", 1.0}, {" 50", 0.5}, {" 37.5", 0.375}, {"0", 0.0},
        {" 101", 1.0},  {"-5", 1.0},   {"loud", 1.0}, {"", 1.0},        {" 12345678901234", 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        QTemporaryDir dir;
        RegistryStore store(dir.filePath(u"Tombolix.reg"_s));
        RegistryKey key;
        // Creates the key directly instead of through LoadSettings, so it holds no value but the
        // one the row sets.
        ASSERT_EQ(store.createKey(kConfigKey.toString(), key), RegStatus::Success);
        if (c.stored)
            store.setStringValue(key, kVolumeName.toString(), QByteArray(c.stored));
        EXPECT_DOUBLE_EQ(ReadAddedVolumeSetting(key, kVolumeName.toString(), 1.0), c.read);
        QByteArray after(64, 'X');
        qsizetype size = 0;
        // The status alone answers whether the value exists. The volume cannot tell, since an
        // absent value and " 100" both read as 1.0.
        const bool present = store.queryValue(key, kVolumeName.toString(), after, size) == RegStatus::Success;
        EXPECT_EQ(present, c.stored != nullptr) << "reading wrote the value";
    }
    // Stored in the seeded values' number form, a blank first.
    const std::pair<double, QByteArray> forms[] = {{0.0, " 0"}, {0.25, " 25"}, {0.333, " 33.3"}, {1.0, " 100"}};
    // 0.333 must come out as " 33.3", so a fraction of a percent survives, while whole percentages
    // carry no decimal point.
    for (const auto &[volume, text] : forms)
        EXPECT_EQ(VolumeText(volume), text);
}

} // namespace
} // namespace tombolix
