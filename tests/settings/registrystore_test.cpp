// The REGEDIT4 store on its own: the text forms, hand-written files, the lock and concurrent writers.

#include "filesizelimit.h"
#include "regedit4.h"
#include "registrystore.h"
#include "settingsmodule.h"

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

template <qsizetype N> QByteArray bytes(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

const QString kTestKey = u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Test"_s;

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
}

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
        if (store.createKey(kTestKey, key) != RegStatus::Success ||
            store.setStringValue(key, prefix + u'-' + QString::number(n), QByteArray::number(n)) !=
                RegStatus::Success ||
            store.setStringValue(key, u"Last"_s, prefix.toUtf8()) != RegStatus::Success)
            ++failures;
    }
    return failures;
}

// Every option and device mark set to `on`, as one instance's whole state.
Options allMarks(bool on) {
    Options o;
    o.RepeatPlay = o.RandomPlay = o.Reshuffle = o.SaveSettings = on;
    o.MIDIDeviceSelect = o.WAVDeviceSelect = o.EitherDeviceSelect = o.BothDevicesSelect = on;
    o.SongNotifications = on;
    o.NowPlayingBar = on;
    o.Volume = on ? 1.0 : 0.25;
    o.SoundFont = on ? u"/on.sf2"_s : u"/off.sf2"_s;
    return o;
}

// Stores one instance's settings `rounds` times, as an instance exiting would. Returns the number of
// stores that did not reach the file.
int runSettingsStorer(const QString &path, bool on, int rounds) {
    int failures = 0;
    for (int n = 0; n < rounds; ++n) {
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
                                u"Now Playing Bar= 1"_s};
    QStringList offForm = onForm;
    offForm.replaceInStrings(u"= 1"_s, u"= 0"_s);
    offForm[0] = u"File Path=/off"_s;
    offForm[offForm.size() - 3] = u"SoundFont=/off.sf2"_s;
    offForm[offForm.size() - 2] = u"Volume= 25"_s;
    return seen == onForm || seen == offForm ? QString() : seen.join(u", "_s);
}

class RegistryStoreTest : public ::testing::Test {
protected:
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
    QByteArray long_;
    for (int i = 0; i < 100; ++i)
        long_.append(char(i % 32));
    long_.append('\0');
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
        ASSERT_EQ(store.setValue(key, u"v"_s, c.type, c.data), RegStatus::Success);
        const QByteArray text = readFile(path());
        EXPECT_TRUE(text.contains(c.line)) << text.toStdString();
        const auto value = storedValue(path(), kTestKey, u"v"_s);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
        EXPECT_FALSE(regedit4::parse(text).damaged);
    }
}

TEST_F(RegistryStoreTest, HandWrittenFileReads) {
    // LF line ends, a comment, blanks around "=", names in other case, a continued hex list, a single
    // backslash, another root, a default value.
    QDir().mkpath(dir_.filePath(u"Quillmoor"_s));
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
    struct {
        QString name;
        QByteArray data;
    } const cases[] = {
        {u"path"_s, bytes("C:\\Music\0")}, {u"HEX"_s, bytes("abc\0")}, {QString(), bytes("default\0")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QByteArray buffer(64, 'X');
        qsizetype size = 0;
        ASSERT_EQ(store.queryValue(key, c.name, buffer, size), RegStatus::Success);
        EXPECT_EQ(buffer.left(size), c.data);
    }

    // A change keeps the key's name as it was first written and everything else in the file.
    ASSERT_EQ(store.setStringValue(key, u"New"_s, "1"), RegStatus::Success);
    const QByteArray after = readFile(path());
    EXPECT_TRUE(
        after.contains("[hkey_local_machine\\software\\quillmoor\\TEST]\r\n\"Path\"=\"C:\\\\Music\"\r\n"));
    EXPECT_TRUE(after.contains("[HKEY_CURRENT_USER\\Other]\r\n\"Kept\"=dword:0000002a\r\n"));
    EXPECT_TRUE(after.contains("@=\"default\"\r\n\"New\"=\"1\"\r\n"));
    EXPECT_FALSE(QFile::exists(path() + u".bad"_s)) << "a sound file is not damaged";
}

TEST_F(RegistryStoreTest, KeysAndQueriesFollowRegistryRules) {
    RegistryStore store(path());
    RegistryKey key;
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
    key.close();
    EXPECT_EQ(store.queryValue(key, u"v"_s, buffer, size), RegStatus::InvalidHandle);
}

TEST_F(RegistryStoreTest, LockHeldElsewhereMakesAChangeFailWithoutWaitingForever) {
    const QByteArray before = storeOneValue();
    RegistryStore store(path());
    RegistryKey key;
    ASSERT_EQ(store.openKey(kTestKey, key), RegStatus::Success);

    QLockFile other(path() + u".lock"_s);
    ASSERT_TRUE(other.tryLock(0));
    store.setLockTimeout(50ms);
    EXPECT_EQ(store.setStringValue(key, u"v"_s, "new"), RegStatus::WriteFailed);
    EXPECT_EQ(readFile(path()), before);
    other.unlock();
    EXPECT_EQ(store.setStringValue(key, u"v"_s, "new"), RegStatus::Success);
}

TEST_F(RegistryStoreTest, LockLeftByADeadProcessIsTakenOver) {
    QProcess gone;
    gone.start(u"true"_s, {});
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());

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
        ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            lock.setFileTime(QDateTime::currentDateTime().addSecs(-5), QFileDevice::FileModificationTime));
        lock.close();
        RegistryStore store(path());
        store.setLockTimeout(3s);
        RegistryKey key;
        EXPECT_EQ(store.createKey(kTestKey, key), RegStatus::Success);
        EXPECT_EQ(store.setStringValue(key, u"v"_s, c.label), RegStatus::Success);
        EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
    }
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kRounds = 60;
    const QString self = QCoreApplication::applicationFilePath();
    QProcess first;
    QProcess second;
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
            if (!value || value->data != QByteArray::number(n) + '\0')
                ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(key->values().size(), 2 * kRounds + 1);
    EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
}

TEST_F(RegistryStoreTest, TwoInstancesStoringAtOnceNeverLeaveMixedSettings) {
    constexpr int kRounds = 80;
    {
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
    EXPECT_GT(looks, 0);
}

TEST_F(RegistryStoreTest, WriterKilledMidWayLeavesAWholeFileAndNoLockInTheWay) {
    const QString self = QCoreApplication::applicationFilePath();
    for (const int lifetimeMs : {30, 80, 200}) {
        SCOPED_TRACE(lifetimeMs);
        QProcess writer;
        writer.start(self, {u"--writer"_s, path(), u"K"_s, u"1000000"_s});
        ASSERT_TRUE(writer.waitForStarted());
        QThread::msleep(lifetimeMs);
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
        EXPECT_FALSE(QFile::exists(path() + u".bad"_s));
    }
}

TEST_F(RegistryStoreTest, DiskFillingUpKeepsTheOldFile) {
    const QByteArray before = storeOneValue();
    const int exitCode = tombolix::testing::runWithFileSizeLimit(before.size() + 64, [&] {
        RegistryStore store(path());
        RegistryKey key;
        if (store.openKey(kTestKey, key) != RegStatus::Success)
            return 3;
        return store.setStringValue(key, u"Big"_s, QByteArray(8192, 'b')) == RegStatus::WriteFailed ? 0 : 1;
    });
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readFile(path()), before);
    EXPECT_FALSE(QFile::exists(path() + u".lock"_s));
}

TEST(RegistryStorePath, FollowsXdgConfigHome) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const bool wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const QString home = QDir::homePath() + u"/.config/Quillmoor/Tombolix.reg"_s;
    struct {
        std::optional<QByteArray> value;
        QString expected;
    } const cases[] = {
        {QByteArray("/tmp/cfg"), u"/tmp/cfg/Quillmoor/Tombolix.reg"_s},
        {std::nullopt, home},
        {QByteArray(""), home},
        {QByteArray("relative/cfg"), home},
    };
    for (const auto &c : cases) {
        if (c.value)
            qputenv("XDG_CONFIG_HOME", *c.value);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(RegistryStore::defaultPath(), c.expected) << (c.value ? c.value->constData() : "(unset)");
    }
    if (wasSet)
        qputenv("XDG_CONFIG_HOME", saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

} // namespace

int main(int argc, char **argv) {
    // The concurrent-writers test starts this program twice more as plain writers.
    if (argc == 5 && qstrcmp(argv[1], "--writer") == 0)
        return runWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), atoi(argv[4]));
    if (argc == 5 && qstrcmp(argv[1], "--store") == 0)
        return runSettingsStorer(QString::fromLocal8Bit(argv[2]), qstrcmp(argv[3], "1") == 0, atoi(argv[4]));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
