// The REGEDIT4 store on its own: the text forms, hand-written files, the lock and concurrent writers.

#include "filesizelimit.h"
#include "settings/regedit4.h"
#include "settings/registrystore.h"
#include "settings/settingsmodule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tombolix;

namespace {

// Tests RegistryStore through its own calls and through the file it leaves, which the tests read
// back with regedit4::parse. Text forms, hand-written input and handle rules need one process; for
// the lock and concurrency tests this program starts itself again as a writer, and main() sends
// those children to runWriter or runSettingsStorer. A child reports its number of failed
// operations as its exit code, and the parent then judges the file. bytes() drops just the
// literal's own terminator, so bytes("abc\0") is four bytes long, with the NUL that stored text
// carries.
template <qsizetype N> QByteArray bytes(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

// One key for all tests of the store. The hand-written file spells it in another case, which must
// find the same key.
const QString kTestKey = u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Test"_s;

// A missing file and an empty one both give an empty array, so callers that care ask QFile::exists
// as well.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT here leaves just this helper; the calling test is marked as failed but goes on.
void writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
}

// Looks at the file itself rather than asking the store, so a wrong file cannot hide behind what
// the store returns. The value is copied into the result because the pointers lead into
// `document`, which ends with this function. A missing key and a missing value both give nullopt.
std::optional<regedit4::Value> storedValue(const QString &path, const QString &keyPath, const QString &name) {
    const regedit4::Document document = regedit4::parse(readFile(path));
    const regedit4::Key *key = document.key(keyPath);
    const regedit4::Value *value = key ? key->value(name) : nullptr;
    return value ? std::optional(*value) : std::nullopt;
}

// Writes `rounds` values named <prefix>-<n> into one key, each in its own create-and-set operation, as a
// second instance would. Returns the number of failed operations.
int runWriter(const QString &path, const QString &prefix, int rounds) {
    int failures = 0;
    for (int n = 0; n < rounds; ++n) {
        RegistryStore store(path);
        RegistryKey key;
        // The first step that fails skips the rest, so a round counts as one failure at most.
        // "Last" has the same name for each writer and is overwritten again and again, which adds
        // one value to the key in total.
        if (store.createKey(kTestKey, key) != RegStatus::Success ||
            store.setStringValue(key, prefix + u'-' + QString::number(n), QByteArray::number(n)) !=
                RegStatus::Success ||
            store.setStringValue(key, u"Last"_s, prefix.toUtf8()) != RegStatus::Success)
            ++failures;
    }
    // The count ends up in an exit code, of which the system keeps eight bits; a caller that
    // checks it has to stay below 256 rounds.
    return failures;
}

// Every option and device mark set to `on`, as one instance's whole state.
Options allMarks(bool on) {
    Options o;
    o.RepeatPlay = o.RandomPlay = o.Reshuffle = o.SaveSettings = on;
    o.MIDIDeviceSelect = o.WAVDeviceSelect = o.EitherDeviceSelect = o.BothDevicesSelect = on;
    o.SongNotifications = on;
    o.NowPlayingBar = on;
    o.RememberSelection = on;
    o.Volume = on ? 1.0 : 0.25;
    o.SoundFont = on ? u"/on.sf2"_s : u"/off.sf2"_s;
    return o;
}

// Stores one instance's settings `rounds` times, as an instance exiting would. Returns the number of
// stores that did not reach the file.
int runSettingsStorer(const QString &path, bool on, int rounds) {
    int failures = 0;
    for (int n = 0; n < rounds; ++n) {
        // A new store for each round, so nothing carries over in memory and both processes meet in
        // the file alone.
        RegistryStore store(path);
        if (!StoreSettings(store, allMarks(on), on ? u"/on"_s : u"/off"_s))
            ++failures;
    }
    return failures;
}

// The stored "Current Config" values that are not all from one instance's store, as text for a failure.
QString mixedValues(const QByteArray &text) {
    const regedit4::Document document = regedit4::parse(text);
    const regedit4::Key *key = document.key(kConfigKey.toString());
    if (!key)
        return u"no key"_s;
    QStringList seen;
    for (const regedit4::Value &value : key->values())
        seen.append(value.name + u'=' + QString::fromUtf8(value.data.chopped(1)));
    const QStringList onForm = {u"File Path=/on"_s,     u"Repeat Play= 1"_s, u"Random Play= 1"_s,
                                u"Reshuffle= 1"_s,      u"Save Settings= 1"_s, u"MIDI Device= 1"_s,
                                u"WAV Device= 1"_s,     u"Either Device= 1"_s, u"Both Device= 1"_s,
                                u"Song Notifications= 1"_s, u"SoundFont=/on.sf2"_s, u"Volume= 100"_s,
                                u"Now Playing Bar= 1"_s, u"Remember Selection= 1"_s};
    QStringList offForm = onForm;
    offForm.replaceInStrings(u"= 1"_s, u"= 0"_s);
    offForm[0] = u"File Path=/off"_s;
    // The two that are not marks, in their places among the values.
    offForm[onForm.indexOf(u"SoundFont=/on.sf2"_s)] = u"SoundFont=/off.sf2"_s;
    offForm[onForm.indexOf(u"Volume= 100"_s)] = u"Volume= 25"_s;
    return seen == onForm || seen == offForm ? QString() : seen.join(u", "_s);
}

class RegistryStoreTest : public ::testing::Test {
protected:
    // The folder in this path does not exist at first: the store creates it, and a test that
    // writes the file itself has to call mkpath before.
    QString path() const { return dir_.filePath(u"Quillmoor/Tombolix.reg"_s); }
    // A store holding the test key with one value "v" = "old"; returns the file's bytes.
    QByteArray storeOneValue() {
        RegistryStore store(path());
        RegistryKey key;
        EXPECT_EQ(store.createKey(kTestKey, key), RegStatus::Success);
        EXPECT_EQ(store.setStringValue(key, u"v"_s, "old"), RegStatus::Success);
        return readFile(path());
    }
    QTemporaryDir dir_;
};

TEST_F(RegistryStoreTest, ValuesAreWrittenInTheirReadableFormAndReadBackExactly) {
    // One hundred control characters and a NUL: they force the hex form, and 101 bytes are too
    // many for one line, so the output has to show the continuation.
    QByteArray long_;
    for (int i = 0; i < 100; ++i)
        long_.append(char(i % 32));
    long_.append('\0');
    // Text is written in quotes when it is valid UTF-8, ends with its NUL and holds no other NUL
    // or control character; the rows that break one of these rules expect hex(1), which keeps the
    // bytes exactly. A number is stored with its lowest byte first: 01 02 00 00 reads as
    // dword:00000201.
    struct {
        const char *label;
        quint32 type;
        QByteArray data;
        QByteArray line; // as the file shows it; empty: only the round trip is checked
    } const cases[] = {
        {"plain text", regedit4::kRegSz, bytes("abc\0"), bytes("\"v\"=\"abc\"\r\n")},
        {"empty text", regedit4::kRegSz, bytes("\0"), bytes("\"v\"=\"\"\r\n")},
        {"backslashes and quotes", regedit4::kRegSz, bytes("C:\\dir \"x\"\0"),
         bytes("\"v\"=\"C:\\\\dir \\\"x\\\"\"\r\n")},
        {"UTF-8", regedit4::kRegSz, bytes("caf\xc3\xa9\0"), bytes("\"v\"=\"caf\xc3\xa9\"\r\n")},
        {"embedded NUL", regedit4::kRegSz, bytes("1\0x\0"), bytes("\"v\"=hex(1):31,00,78,00\r\n")},
        {"control character", regedit4::kRegSz, bytes("a\tb\0"), bytes("\"v\"=hex(1):61,09,62,00\r\n")},
        {"invalid UTF-8", regedit4::kRegSz, bytes("\xe9\0"), bytes("\"v\"=hex(1):e9,00\r\n")},
        {"text without its NUL", regedit4::kRegSz, bytes("ab"), bytes("\"v\"=hex(1):61,62\r\n")},
        {"long hex, continued", regedit4::kRegSz, long_, bytes(",\\\r\n  ")},
        {"number", regedit4::kRegDword, bytes("\x01\x02\0\0"), bytes("\"v\"=dword:00000201\r\n")},
        {"binary", regedit4::kRegBinary, bytes("\x01\xff"), bytes("\"v\"=hex:01,ff\r\n")},
        {"other type", 7, bytes("a\0\0"), bytes("\"v\"=hex(7):61,00,00\r\n")},
    };
    RegistryStore store(path());
    RegistryKey key;
    ASSERT_EQ(store.createKey(kTestKey, key), RegStatus::Success);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row overwrites the same value, so a change of type and a shorter text after a
        // longer one are tested on the way.
        ASSERT_EQ(store.setValue(key, u"v"_s, c.type, c.data), RegStatus::Success);
        const QByteArray text = readFile(path());
        EXPECT_TRUE(text.contains(c.line)) << text.toStdString();
        const auto value = storedValue(path(), kTestKey, u"v"_s);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
        // The parser must accept what the store wrote without marking it as damaged.
        EXPECT_FALSE(regedit4::parse(text).damaged);
    }
}

TEST_F(RegistryStoreTest, HandWrittenFileReads) {
    // LF line ends, a comment, blanks around "=", names in other case, a continued hex list, a single
    // backslash, another root, a default value.
    QDir().mkpath(dir_.filePath(u"Quillmoor"_s));
    // The backslash in "C:\Music" is single in the file. It does not introduce an escape there, so
    // the parser has to keep it as an ordinary character.
    const QByteArray text = bytes("REGEDIT4\n"
                                  "; written by hand\n"
                                  "[hkey_local_machine\\software\\quillmoor\\TEST]\n"
                                  "\"Path\" = \"C:\\Music\"\n"
                                  "\"Hex\"=hex(1):61,62,\\\n"
                                  "   63,00\n"
                                  "@=\"default\"\n"
                                  "\n"
                                  "[HKEY_CURRENT_USER\\Other]\n"
                                  "\"Kept\"=dword:0000002a\n");
    writeFile(path(), text);
    RegistryStore store(path());
    RegistryKey key;
    ASSERT_EQ(store.openKey(kTestKey, key), RegStatus::Success);
    // The names differ in case from the file, and the null name asks for the default value,
    // written as "@". The hex list is split over two lines and must join to "abc" with its NUL.
    struct {
        QString name;
        QByteArray data;
    } const cases[] = {
        {u"path"_s, bytes("C:\\Music\0")}, {u"HEX"_s, bytes("abc\0")}, {QString(), bytes("default\0")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Filled with X and larger than the values, so the comparison depends on the size that the
        // query returns.
        QByteArray buffer(64, 'X');
        qsizetype size = 0;
        ASSERT_EQ(store.queryValue(key, c.name, buffer, size), RegStatus::Success);
        EXPECT_EQ(buffer.left(size), c.data);
    }

    // A change keeps the key's name as it was first written and everything else in the file.
    ASSERT_EQ(store.setStringValue(key, u"New"_s, "1"), RegStatus::Success);
    const QByteArray after = readFile(path());
    // Writing brings the text into the store's own form: CR LF line ends, no blanks around "=" and
    // a doubled backslash. The spelling of the key's name stays as it was found.
    EXPECT_TRUE(
        after.contains("[hkey_local_machine\\software\\quillmoor\\TEST]\r\n\"Path\"=\"C:\\\\Music\"\r\n"));
    EXPECT_TRUE(after.contains("[HKEY_CURRENT_USER\\Other]\r\n\"Kept\"=dword:0000002a\r\n"));
    // A new value goes behind those already in the key.
    EXPECT_TRUE(after.contains("@=\"default\"\r\n\"New\"=\"1\"\r\n"));
    EXPECT_FALSE(QFile::exists(path() + u".bad"_s)) << "a sound file is not damaged";
}

TEST_F(RegistryStoreTest, KeysAndQueriesFollowRegistryRules) {
    RegistryStore store(path());
    RegistryKey key;
    // Opening does not create: the key stays closed, a change through it is refused, and no file
    // appears on the disk.
    EXPECT_EQ(store.openKey(kTestKey, key), RegStatus::NotFound);
    EXPECT_FALSE(key.isOpen());
    EXPECT_EQ(store.setStringValue(key, u"v"_s, "x"), RegStatus::InvalidHandle);
    EXPECT_FALSE(QFile::exists(path()));

    ASSERT_EQ(store.createKey(kTestKey + u"\\Child"_s, key), RegStatus::Success);
    EXPECT_TRUE(QFile::exists(path())) << "the folder and the file are made";
    RegistryKey parent;
    EXPECT_EQ(store.openKey(kTestKey, parent), RegStatus::Success) << "a parent exists with its child";

    ASSERT_EQ(store.setStringValue(key, u"v"_s, "abc"), RegStatus::Success);
    struct {
        qsizetype room;
        // "abc" and its NUL need four bytes. With room for three the query returns MoreData, still
        // reports the four bytes needed and leaves the buffer as it was; with room for ten it
        // fills four and does not touch the other six.
        RegStatus status;
    } const rooms[] = {{3, RegStatus::MoreData}, {4, RegStatus::Success}, {10, RegStatus::Success}};
    for (const auto &r : rooms) {
        QByteArray buffer(r.room, 'X');
        qsizetype size = 0;
        EXPECT_EQ(store.queryValue(key, u"v"_s, buffer, size), r.status) << r.room;
        EXPECT_EQ(size, 4) << "the size counts the NUL";
        EXPECT_EQ(buffer, r.status == RegStatus::Success ? bytes("abc\0") + QByteArray(r.room - 4, 'X')
                                                         : QByteArray(r.room, 'X'));
    }
    QByteArray buffer(10, 'X');
    qsizetype size = 0;
    EXPECT_EQ(store.queryValue(key, u"absent"_s, buffer, size), RegStatus::NotFound);
    // A closed key is refused before its value is looked up: "v" is still stored, yet the answer
    // is InvalidHandle and not Success.
    key.close();
    EXPECT_EQ(store.queryValue(key, u"v"_s, buffer, size), RegStatus::InvalidHandle);
}

TEST_F(RegistryStoreTest, LockHeldElsewhereMakesAChangeFailWithoutWaitingForever) {
    const QByteArray before = storeOneValue();
    RegistryStore store(path());
    RegistryKey key;
    ASSERT_EQ(store.openKey(kTestKey, key), RegStatus::Success);

    // Takes the lock file by the name the store itself uses, the path with ".lock" added. Under
    // any other name the two would not exclude each other and the change would succeed.
    QLockFile other(path() + u".lock"_s);
    ASSERT_TRUE(other.tryLock(0));
    // Keeps the test short; the change has to give up after this time and report WriteFailed.
    store.setLockTimeout(50ms);
    EXPECT_EQ(store.setStringValue(key, u"v"_s, "new"), RegStatus::WriteFailed);
    EXPECT_EQ(readFile(path()), before);
    other.unlock();
    // The same key works again once the lock is free, so a failed change does not spoil the
    // handle.
    EXPECT_EQ(store.setStringValue(key, u"v"_s, "new"), RegStatus::Success);
}

TEST_F(RegistryStoreTest, LockLeftByADeadProcessIsTakenOver) {
    QProcess gone;
    gone.start(u"true"_s, {});
    ASSERT_TRUE(gone.waitForStarted());
    // Read while the process counts as started, because QProcess reports 0 once it has finished.
    // The process must then be waited for, so that the number belongs to nothing that still runs.
    const qint64 pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());

    // The first lock has the layout that QLockFile writes: process number, program name and host
    // name on lines of their own. The host must be this machine, as a process number says nothing
    // about another one.
    struct {
        const char *label;
        QByteArray lock;
    } const cases[] = {
        {"pid of a finished process",
         QByteArray::number(pid) + "\ntrue\n" + QSysInfo::machineHostName().toUtf8() + '\n'},
        {"empty: killed before writing its pid", QByteArray()},
    };
    QDir().mkpath(dir_.filePath(u"Quillmoor"_s));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(path() + u".lock"_s, c.lock);
        QFile lock(path() + u".lock"_s);
        // ReadWrite keeps the content. WriteOnly would truncate the file and turn the first case
        // into the second.
        ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
        // Makes the lock look five seconds old. An empty lock names no process to look up, so its
        // age is what can show that it was abandoned.
        ASSERT_TRUE(
            lock.setFileTime(QDateTime::currentDateTime().addSecs(-5), QFileDevice::FileModificationTime));
        lock.close();
        RegistryStore store(path());
        store.setLockTimeout(3s);
        RegistryKey key;
        EXPECT_EQ(store.createKey(kTestKey, key), RegStatus::Success);
        EXPECT_EQ(store.setStringValue(key, u"v"_s, c.label), RegStatus::Success);
        // The lock taken over must also be released properly, or the next change would meet it
        // again.
        EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
    }
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kRounds = 60;
    const QString self = QCoreApplication::applicationFilePath();
    QProcess first;
    QProcess second;
    // Both children work on the same key with different prefixes, so neither overwrites the
    // other's numbered values and a lost one can be blamed on the interleaving. If a writer saved
    // a state read before the other's change, that change would vanish.
    first.start(self, {u"--writer"_s, path(), u"A"_s, QString::number(kRounds)});
    second.start(self, {u"--writer"_s, path(), u"B"_s, QString::number(kRounds)});
    ASSERT_TRUE(first.waitForFinished(120000));
    ASSERT_TRUE(second.waitForFinished(120000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << "failed operations in the first writer";
    EXPECT_EQ(second.exitCode(), 0) << "failed operations in the second writer";

    const regedit4::Document document = regedit4::parse(readFile(path()));
    EXPECT_FALSE(document.damaged);
    const regedit4::Key *key = document.key(kTestKey);
    ASSERT_TRUE(key);
    int missing = 0;
    for (const QString &prefix : {u"A"_s, u"B"_s}) {
        for (int n = 0; n < kRounds; ++n) {
            const regedit4::Value *value = key->value(prefix + u'-' + QString::number(n));
            // The stored data includes the NUL that setStringValue adds, so it belongs in the
            // comparison.
            if (!value || value->data != QByteArray::number(n) + '\0')
                ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
    // Two writers with 60 values each and the shared "Last" make 121.
    EXPECT_EQ(key->values().size(), 2 * kRounds + 1);
    EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
}

TEST_F(RegistryStoreTest, TwoInstancesStoringAtOnceNeverLeaveMixedSettings) {
    constexpr int kRounds = 80;
    {
        // Stores a whole state before the children start, because mixedValues treats a missing key
        // as an error and the first look may come before any child has written.
        RegistryStore store(path());
        Options options;
        QString prev;
        LoadSettings(store, options, prev);
        ASSERT_TRUE(StoreSettings(store, allMarks(true), u"/on"_s));
    }
    const QString self = QCoreApplication::applicationFilePath();
    QProcess on;
    QProcess off;
    on.start(self, {u"--store"_s, path(), u"1"_s, QString::number(kRounds)});
    off.start(self, {u"--store"_s, path(), u"0"_s, QString::number(kRounds)});
    ASSERT_TRUE(on.waitForStarted());
    ASSERT_TRUE(off.waitForStarted());
    // Every state the file passes through while both store is one instance's whole state.
    int looks = 0;
    while (on.state() != QProcess::NotRunning || off.state() != QProcess::NotRunning) {
        // Reads without taking the lock, as any other program could. The file must therefore be
        // whole at each moment, which fails if it is rewritten in place or if the settings are
        // stored one value at a time.
        const QString mixed = mixedValues(readFile(path()));
        ASSERT_TRUE(mixed.isEmpty()) << "after " << looks << " looks: " << mixed.toStdString();
        ++looks;
        // Also what updates the processes' states: there is no event loop here.
        on.waitForFinished(1);
        off.waitForFinished(1);
    }
    on.waitForFinished();
    off.waitForFinished();
    EXPECT_EQ(on.exitCode(), 0) << "stores that failed in the first instance";
    EXPECT_EQ(off.exitCode(), 0) << "stores that failed in the second instance";
    EXPECT_EQ(mixedValues(readFile(path())), QString());
    // Guards against a loop that never ran, in which case the test would have observed nothing.
    EXPECT_GT(looks, 0);
}

TEST_F(RegistryStoreTest, WriterKilledMidWayLeavesAWholeFileAndNoLockInTheWay) {
    const QString self = QCoreApplication::applicationFilePath();
    // The three lifetimes let the kill strike at different stages. The folder is not emptied
    // between them, so a later writer starts with whatever the one before left behind.
    for (const int lifetimeMs : {30, 80, 200}) {
        SCOPED_TRACE(lifetimeMs);
        QProcess writer;
        // Far more rounds than the lifetime allows, so the writer is still busy when it is killed.
        writer.start(self, {u"--writer"_s, path(), u"K"_s, u"1000000"_s});
        ASSERT_TRUE(writer.waitForStarted());
        QThread::msleep(lifetimeMs);
        // kill() ends the process without any clean-up, so its lock file may stay behind, and the
        // store opened below has to get past it.
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());

        const QByteArray text = readFile(path());
        if (!text.isEmpty()) { // the writer may die before its first change
            EXPECT_FALSE(regedit4::parse(text).damaged);
        }
        RegistryStore store(path());
        store.setLockTimeout(2s);
        RegistryKey key;
        ASSERT_EQ(store.createKey(kTestKey, key), RegStatus::Success);
        EXPECT_EQ(store.setStringValue(key, u"After"_s, "x"), RegStatus::Success);
        // No ".bad" file may appear, the sign of a file taken for damaged.
        EXPECT_FALSE(QFile::exists(path() + u".bad"_s));
    }
}

TEST_F(RegistryStoreTest, DiskFillingUpKeepsTheOldFile) {
    const QByteArray before = storeOneValue();
    // The limit leaves 64 bytes beyond the old file, while the new value alone needs 8192, so the
    // write has to break off. The lambda returns 3 if the key does not open, 1 if the change is
    // not reported as WriteFailed, and 0 if it is.
    const int exitCode = tombolix::testing::runWithFileSizeLimit(before.size() + 64, [&] {
        RegistryStore store(path());
        RegistryKey key;
        if (store.openKey(kTestKey, key) != RegStatus::Success)
            return 3;
        return store.setStringValue(key, u"Big"_s, QByteArray(8192, 'b')) == RegStatus::WriteFailed ? 0 : 1;
    });
    EXPECT_EQ(exitCode, 0);
    // The old content must be there byte for byte, and the failed change must have given its lock
    // back.
    EXPECT_EQ(readFile(path()), before);
    EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
}

// What the store reads of a file; the part past it is kept but not read.
constexpr qsizetype kReadLimit = 1024 * 1024;
// Hand-added values live here; the key sorts before kTestKey, so a rewrite in plain tree order would put
// the program's own values after them.
const QString kHandKey = u"HKEY_LOCAL_MACHINE\\Software\\Hand"_s;
const QString kLaterKey = u"HKEY_LOCAL_MACHINE\\Software\\Zed"_s;

struct HandFile {
    QString key;
    QByteArray text;
    QList<qsizetype> ends; // where each value's line ends; value n is named "h<n>" and holds handData(n)
};

// Each line "h<n>"="<n>xxx..." is 100 bytes long with its line end.
QByteArray handData(qsizetype n, const QByteArray &lineEnd) {
    const QByteArray number = QByteArray::number(n);
    return number.leftJustified(100 - 6 - number.size() - lineEnd.size(), 'x');
}

// `size` bytes of hand-added values in 100-byte lines ending in `lineEnd`, topped up to the size by a
// comment, then `tail`.
HandFile handFile(qsizetype size, const QByteArray &lineEnd, const QByteArray &tail = {},
                  const QString &key = kHandKey) {
    HandFile file{key, {}, {}};
    // A key that sorts after the hand-added one comes first, so a rewrite moves that one's section.
    file.text = "REGEDIT4" + lineEnd + lineEnd + '[' + kLaterKey.toUtf8() + ']' + lineEnd + "\"z\"=\"1\"" +
                lineEnd + '[' + key.toUtf8() + ']' + lineEnd;
    const qsizetype room = size - tail.size();
    for (qsizetype n = 0; file.text.size() + 100 <= room; ++n) {
        file.text += "\"h" + QByteArray::number(n) + "\"=\"" + handData(n, lineEnd) + '"' + lineEnd;
        file.ends.append(file.text.size());
    }
    const qsizetype left = room - file.text.size();
    file.text += left > lineEnd.size() ? ';' + QByteArray(left - 1 - lineEnd.size(), 'c') + lineEnd
                                       : QByteArray(left, ' ');
    file.text += tail;
    return file;
}

// The store as a program starting on it sees it: how many of the hand-added values it reads, each checked.
qsizetype handValuesRead(RegistryStore &store, const HandFile &file, const QByteArray &lineEnd) {
    store.beginTransaction();
    RegistryKey key;
    qsizetype read = 0;
    if (store.openKey(file.key, key) == RegStatus::Success) {
        for (qsizetype n = 0; n < file.ends.size(); ++n) {
            QByteArray buffer(128, 0);
            qsizetype size = 0;
            if (store.queryValue(key, u"h%1"_s.arg(n), buffer, size) != RegStatus::Success)
                continue;
            EXPECT_EQ(buffer.left(size), handData(n, lineEnd) + '\0') << n;
            ++read;
        }
    }
    store.rollback();
    return read;
}

// The hand-added values the file holds whole, read without any limit.
qsizetype handValuesKept(const QByteArray &text, const HandFile &file, const QByteArray &lineEnd) {
    const regedit4::Document document = regedit4::parse(text);
    const regedit4::Key *key = document.key(file.key);
    qsizetype kept = 0;
    for (qsizetype n = 0; key && n < file.ends.size(); ++n) {
        const regedit4::Value *value = key->value(u"h%1"_s.arg(n));
        kept += value && value->data == handData(n, lineEnd) + '\0';
    }
    return kept;
}

QByteArray queried(RegistryStore &store, const QString &keyPath, const QString &name) {
    RegistryKey key;
    QByteArray buffer(128, 0);
    qsizetype size = 0;
    if (store.openKey(keyPath, key) != RegStatus::Success ||
        store.queryValue(key, name, buffer, size) != RegStatus::Success)
        return "(none)";
    return buffer.left(size);
}

// One save, as the program's: the key and its value in one commit.
RegStatus setTestValue(RegistryStore &store, const QByteArray &text) {
    store.beginTransaction();
    RegistryKey key;
    if (store.createKey(kTestKey, key) != RegStatus::Success ||
        store.setStringValue(key, u"Added"_s, text) != RegStatus::Success) {
        store.rollback();
        return RegStatus::WriteFailed;
    }
    return store.commit();
}

// Files of every size around the read limit: what a start reads, what a save leaves in the file and in
// the copies beside it, and that later saves and later damage never replace the first copy.
TEST_F(RegistryStoreTest, FilesOfEverySizeKeepAllTheirValuesAndTheFirstDamagedOriginal) {
    const QByteArray crlf = "\r\n", lf = "\n";
    struct {
        const char *label;
        qsizetype size;
        QByteArray lineEnd;
        QByteArray tail;  // after the values: a damaged end, or nothing
        bool tailKept;    // the tail stays in the file as it stands (it lies past what is read)
        QString key = kHandKey; // where the values are added by hand
    } const cases[] = {
        {"well under the limit", 64 * 1024, crlf, {}, false},
        {"at the limit", kReadLimit, crlf, {}, false},
        {"one byte over: a comment is cut", kReadLimit + 1, crlf, {}, false},
        {"over by a few values", kReadLimit + 1000, crlf, {}, false},
        {"far over, LF line ends as a script writes them", 3 * kReadLimit, lf, {}, false},
        {"under, with a value cut off at the end", 64 * 1024, crlf, "\"cut\"=\"no end", false},
        {"over, with damage past the limit", 2 * kReadLimit, crlf, "nonsense\r\n[broken\r\n\"cut\"=\"", true},
        {"far over, added by hand to the key the program writes", 3 * kReadLimit, lf, {}, false, kTestKey},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        const QString path = folder.filePath(u"Tombolix.reg"_s), bad = path + u".bad"_s,
                      last = path + u".bad.last"_s;
        const HandFile file = handFile(c.size, c.lineEnd, c.tail, c.key);
        ASSERT_EQ(file.text.size(), c.size);
        writeFile(path, file.text);
        const bool over = c.size > kReadLimit;
        const bool damaged = !c.tail.isEmpty() && !over;
        const auto whole = std::count_if(file.ends.cbegin(), file.ends.cend(),
                                         [](qsizetype end) { return end <= kReadLimit; });

        RegistryStore first(path);
        EXPECT_EQ(handValuesRead(first, file, c.lineEnd), over ? whole : file.ends.size());
        ASSERT_EQ(setTestValue(first, "1"), RegStatus::Success);
        const QByteArray saved = readFile(path);
        EXPECT_EQ(handValuesKept(saved, file, c.lineEnd), file.ends.size()) << "values lost by the save";
        EXPECT_EQ(queried(first, kTestKey, u"Added"_s), bytes("1\0"));
        if (c.tailKept) {
            EXPECT_TRUE(saved.endsWith(c.tail)) << "the unread damage was not kept as it stood";
        }
        if (over || damaged)
            EXPECT_EQ(readFile(bad), file.text) << "the original is not kept whole";
        else
            EXPECT_FALSE(QFile::exists(bad));
        EXPECT_FALSE(QFile::exists(last));

        // The next start reads what this one saved, and its save keeps the first copy. A file the save
        // took past the limit is kept whole the first time it is found so.
        const bool savedOver = saved.size() > kReadLimit;
        const QByteArray firstCopy = over || damaged ? file.text : savedOver ? saved : QByteArray();
        RegistryStore second(path);
        EXPECT_EQ(queried(second, kTestKey, u"Added"_s), bytes("1\0")) << "the saved value went past the limit";
        // The rewrite may write lines it read longer (CRLF for LF), so a few of them move past the limit;
        // none is lost, as the file is checked for all of them after each save.
        EXPECT_GE(handValuesRead(second, file, c.lineEnd), savedOver ? whole * 98 / 100 : file.ends.size());
        ASSERT_EQ(setTestValue(second, "2"), RegStatus::Success);
        EXPECT_EQ(handValuesKept(readFile(path), file, c.lineEnd), file.ends.size());
        EXPECT_EQ(readFile(bad), firstCopy) << "a later save replaced the first copy";
        EXPECT_EQ(QFile::exists(bad), !firstCopy.isEmpty());
        EXPECT_FALSE(QFile::exists(last));

        // Damage by hand near the top, where it is read: the new original goes beside the first copy.
        QByteArray again = readFile(path);
        again.insert(again.indexOf('\n') + 1, "nonsense\r\n");
        writeFile(path, again);
        RegistryStore third(path);
        ASSERT_EQ(setTestValue(third, "3"), RegStatus::Success);
        if (!firstCopy.isEmpty()) {
            EXPECT_EQ(readFile(bad), firstCopy) << "later damage replaced the first copy";
            EXPECT_EQ(readFile(last), again);
        } else {
            EXPECT_EQ(readFile(bad), again) << "the first damaged original is not kept";
            EXPECT_FALSE(QFile::exists(last));
        }
        EXPECT_EQ(handValuesKept(readFile(path), file, c.lineEnd), file.ends.size());
    }
}

// A hex list continued over lines across the limit is not read in part: the part not read begins with it.
TEST_F(RegistryStoreTest, ListContinuedAcrossTheLimitIsLeftWholeForTheUnreadPart) {
    // The list's first line ends 11 bytes before the limit, its continuation 10 bytes past it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
    HandFile file = handFile(kReadLimit - 70, "\r\n");
    const QByteArray list = "\"List\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\\\r\n  10,11,12,13,14,15\r\n";
    file.text += list + "\"After\"=\"a\"\r\n";
    writeFile(path(), file.text);
    RegistryStore store(path());
    EXPECT_EQ(queried(store, kHandKey, u"List"_s), "(none)");
    EXPECT_EQ(queried(store, kHandKey, u"h0"_s).left(2), "0x");
    ASSERT_EQ(setTestValue(store, "1"), RegStatus::Success);
    const regedit4::Document saved = regedit4::parse(readFile(path()));
    EXPECT_FALSE(saved.damaged);
    const regedit4::Key *key = saved.key(kHandKey);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->value(u"List"_s), nullptr);
    EXPECT_EQ(key->value(u"List"_s)->data, QByteArray::fromHex("0102030405060708090a0b0c0d0e0f101112131415"));
    ASSERT_NE(key->value(u"After"_s), nullptr);
    EXPECT_EQ(handValuesKept(readFile(path()), file, "\r\n"), file.ends.size());
}

// Where the settings live for each environment a program may be started in. A home that is not there
// is never made, and nothing goes in the root folder; without a place the store has no path.
TEST(RegistryStorePath, FollowsXdgConfigHomeThenAnExistingHome) {
    QTemporaryDir folder;
    const QString home = folder.filePath(u"home"_s);
    ASSERT_TRUE(QDir().mkpath(home));
    const QString config = folder.filePath(u"config"_s);
    const QString missing = folder.filePath(u"nonexistent"_s);
    const QByteArray saved[] = {qgetenv("XDG_CONFIG_HOME"), qgetenv("HOME")};
    const bool wasSet[] = {qEnvironmentVariableIsSet("XDG_CONFIG_HOME"), qEnvironmentVariableIsSet("HOME")};
    const QString inConfig = config + u"/Quillmoor/Tombolix.reg"_s;
    const QString inHome = home + u"/.config/Quillmoor/Tombolix.reg"_s;
    struct {
        std::optional<QString> xdg, home;
        QString expected;
    } const cases[] = {
        {config, home, inConfig},
        {config, std::nullopt, inConfig},
        {config, missing, inConfig},
        {std::nullopt, home, inHome},
        {u""_s, home, inHome},
        {u"relative/cfg"_s, home, inHome},
        {u"/"_s, home, inHome},
        {std::nullopt, std::nullopt, QString()},
        {std::nullopt, u""_s, QString()},
        {std::nullopt, u"relative/home"_s, QString()},
        {std::nullopt, missing, QString()},
        {std::nullopt, u"/"_s, QString()},
        {u""_s, missing, QString()},
        {u"relative/cfg"_s, std::nullopt, QString()},
    };
    const auto set = [](const char *name, const std::optional<QString> &value) {
        if (value)
            qputenv(name, value->toLocal8Bit());
        else
            qunsetenv(name);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("XDG_CONFIG_HOME=" + c.xdg.value_or(u"(unset)"_s).toStdString() +
                     " HOME=" + c.home.value_or(u"(unset)"_s).toStdString());
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(RegistryStore::defaultPath(), c.expected);
        EXPECT_FALSE(QFileInfo::exists(missing));
    }
    set("XDG_CONFIG_HOME", wasSet[0] ? std::optional(QString::fromLocal8Bit(saved[0])) : std::nullopt);
    set("HOME", wasSet[1] ? std::optional(QString::fromLocal8Bit(saved[1])) : std::nullopt);
}

// Without a place, the settings of one run are kept in memory: written, read back, and nowhere on disk.
TEST(RegistryStorePath, StoreWithoutAPathKeepsItsValuesInMemory) {
    QTemporaryDir folder;
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    RegistryStore store{QString()};
    EXPECT_EQ(queried(store, kTestKey, u"Added"_s), "(none)");
    ASSERT_EQ(setTestValue(store, "1"), RegStatus::Success);
    EXPECT_EQ(queried(store, kTestKey, u"Added"_s), bytes("1\0"));
    store.beginTransaction();
    ASSERT_EQ(setTestValue(store, "2"), RegStatus::Success);
    EXPECT_EQ(store.commit(), RegStatus::Success);
    EXPECT_EQ(queried(store, kTestKey, u"Added"_s), bytes("2\0"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
    RegistryStore other{QString()};
    EXPECT_EQ(queried(other, kTestKey, u"Added"_s), "(none)") << "one run's settings are its own";
    QDir::setCurrent(before);
}

} // namespace

int main(int argc, char **argv) {
    // The concurrent-writers test starts this program twice more as plain writers.
    if (argc == 5 && qstrcmp(argv[1], "--writer") == 0)
        return runWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), atoi(argv[4]));
    // Both modes are handled before Qt and the test framework are set up, so a child does its
    // rounds, returns its failures as the exit code and runs no tests. The argument "1" selects
    // the state with everything on; the count of five includes the program's name.
    if (argc == 5 && qstrcmp(argv[1], "--store") == 0)
        return runSettingsStorer(QString::fromLocal8Bit(argv[2]), qstrcmp(argv[3], "1") == 0, atoi(argv[4]));
    // The tests that start this program again ask applicationFilePath() for its path, which needs
    // this object to exist.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
