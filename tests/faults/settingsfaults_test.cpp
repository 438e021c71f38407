// Saving under faults: a read-only settings folder, a full disk (a file-size limit on the writing
// process, so no root is needed), two instances ending at the same moment, a settings file too long to
// read whole, and no folder to keep the settings in.

#include "faultrig.h"
#include "selection/listfile.h"
#include "settings/regedit4.h"

#include <QDirIterator>
#include <QElapsedTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

// In a child before exec: a root process keeps no power to override file permissions, so a read-only
// folder is read-only to it as to anyone (the test behaves the same as root or not).
void dropPermissionOverrides()
{
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
}

// In a child: files it writes may not grow past `bytes`, and a write past it fails instead of killing it.
void limitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

std::string bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

class SettingsFaults : public FaultRig {
protected:
    // Starts the program on the settings of an earlier run and changes two of them over the bus, so an
    // exit that saves has something new to write.
    void startAndChange(ProgramDriver &program)
    {
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.setProperty(u"Shuffle"_s, true));
        ASSERT_TRUE(program.setProperty(u"LoopStatus"_s, u"Playlist"_s));
    }
};

TEST_F(SettingsFaults, ReadOnlySettingsFolderKeepsTheOldFileAndExitsAtOnce)
{
    writeSettings("WAV Device", false);
    const std::string before = bytesOf(settingsPath());
    const QString folder = file(u"config/Quillmoor"_s);
    ASSERT_TRUE(QFile::setPermissions(settingsPath(), QFileDevice::ReadOwner));
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    ProgramDriver program(bus, configHome(), u"faults"_s);
    program.setChildSetup(dropPermissionOverrides);
    startAndChange(program);
    QElapsedTimer exit;
    exit.start();
    EXPECT_TRUE(program.quit(5000));
    EXPECT_LT(exit.elapsed(), 1000) << "exit waited on a folder it cannot write";
    EXPECT_EQ(program.process().exitCode(), 0);

    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(bytesOf(settingsPath()), before);
    EXPECT_EQ(filesIn(folder), QStringList{u"Tombolix.reg"_s});
}

// A short write is a failed save: the old file stays, and no partial copy is left beside it.
TEST_F(SettingsFaults, FullDiskAtExitWritesNothing)
{
    writeSettings("WAV Device", false);
    const std::string before = bytesOf(settingsPath());
    ProgramDriver program(bus, configHome(), u"faults"_s);
    program.setChildSetup([] { limitFileSize(200); }); // less than the settings file
    startAndChange(program);
    EXPECT_TRUE(program.quit(5000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bytesOf(settingsPath()), before) << "a cut-short settings file replaced the old one";
    EXPECT_EQ(filesIn(file(u"config/Quillmoor"_s)), QStringList{u"Tombolix.reg"_s}) << "a partial file was left";
}

// A short write is a failed save the user is told about (with the system's reason); the old list stays.
TEST_F(SettingsFaults, FullDiskKeepsTheOldListAndReportsTheFailure)
{
    const QString list = file(u"saved.tb"_s);
    writeBytes(list, "Tombolix Save List\r\n/old/song.mid\r\n");
    QStringList entries;
    for (int i = 0; i < 50; ++i)
        entries << u"/music/a rather long folder name/song number %1.wav"_s.arg(i);

    const pid_t child = fork();
    if (child == 0) {
        limitFileSize(512);
        const ListWriteResult result = writeListFile(list, entries);
        _exit(result.status == ListWriteResult::Status::Failed && !result.error.isEmpty() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer did not report the failed save with a reason";
    EXPECT_EQ(bytesOf(list), "Tombolix Save List\r\n/old/song.mid\r\n");
    EXPECT_EQ(filesIn(dir.path()).filter(u"saved"_s), QStringList{u"saved.tb"_s});
}

TEST_F(SettingsFaults, TwoInstancesStoppedTogetherLeaveASoundSettingsFile)
{
    writeSettings("WAV Device", false);
    PrivateBus secondBus;
    ASSERT_TRUE(secondBus.isUp());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramDriver first(bus, configHome(), u"first%1"_s.arg(round));
        ProgramDriver second(secondBus, configHome(), u"second%1"_s.arg(round));
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        // Different choices in each, so the two saves differ.
        ASSERT_TRUE(first.setProperty(u"Shuffle"_s, round % 2 == 0));
        ASSERT_TRUE(second.setProperty(u"Shuffle"_s, round % 2 != 0));
        first.process().terminate();
        second.process().terminate();
        ASSERT_TRUE(first.process().waitForFinished(10000));
        ASSERT_TRUE(second.process().waitForFinished(10000));
        EXPECT_EQ(first.process().exitCode(), 0);
        EXPECT_EQ(second.process().exitCode(), 0);

        const regedit4::Document stored = regedit4::parse(QByteArray::fromStdString(bytesOf(settingsPath())));
        ASSERT_FALSE(stored.damaged);
        const regedit4::Key *config = stored.key(u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config"_s);
        ASSERT_NE(config, nullptr);
        // The nine seeded values and the added ones the exits write after them.
        EXPECT_EQ(config->values().size(), 14);
        ASSERT_NE(config->value(u"Now Playing Bar"_s), nullptr);
        EXPECT_EQ(config->value(u"Now Playing Bar"_s)->data, QByteArray(" 1", 3));
        ASSERT_NE(config->value(u"Remember Selection"_s), nullptr);
        EXPECT_EQ(config->value(u"Remember Selection"_s)->data, QByteArray(" 1", 3));
        ASSERT_NE(config->value(u"Volume"_s), nullptr);
        EXPECT_EQ(config->value(u"Volume"_s)->data, QByteArray(" 100", 5));
        ASSERT_NE(config->value(u"Song Notifications"_s), nullptr);
        EXPECT_EQ(config->value(u"Song Notifications"_s)->data, QByteArray(" 1", 3));
        ASSERT_NE(config->value(u"SoundFont"_s), nullptr);
        EXPECT_EQ(config->value(u"SoundFont"_s)->data, QByteArray("", 1)) << "the system's default";
        const QStringList left = filesIn(file(u"config/Quillmoor"_s));
        EXPECT_TRUE(left.filter(u".bad"_s).isEmpty()) << qPrintable(left.join(u' '));
    }
}

// A settings file past the 1 MiB read, as one with thousands of values added by hand (LF line ends, as a
// script writes them): every run keeps them all, reads back what the run before saved, and leaves the
// first copy of the original beside it as it was.
TEST_F(SettingsFaults, OverlongSettingsFileKeepsEveryValueAndItsFirstCopyAcrossRuns)
{
    constexpr int kHandValues = 12000;
    QByteArray text = settingsFileText("WAV Device", false, false);
    for (int i = 0; i < kHandValues; ++i)
        text += "\"Hand " + QByteArray::number(i) + "\"=\"" + QByteArray(80, 'h') + "\"\n";
    ASSERT_GT(text.size(), 1024 * 1024);
    writeBytes(settingsPath(), text);
    const QString config = u"HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config"_s;
    const QByteArray on(" 1", 3);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ProgramDriver program(bus, configHome(), u"long%1"_s.arg(run));
        ASSERT_TRUE(program.start());
        if (run == 0) {
            ASSERT_TRUE(program.setProperty(u"Shuffle"_s, true));
        } else {
            EXPECT_TRUE(program.property(u"Shuffle"_s).toBool()) << "the first run's save was not read back";
            ASSERT_TRUE(program.setProperty(u"LoopStatus"_s, u"Playlist"_s));
        }
        EXPECT_TRUE(program.quit(5000));
        EXPECT_EQ(program.process().exitCode(), 0);

        const regedit4::Document stored = regedit4::parse(QByteArray::fromStdString(bytesOf(settingsPath())));
        const regedit4::Key *key = stored.key(config);
        ASSERT_NE(key, nullptr);
        int kept = 0;
        for (int i = 0; i < kHandValues; ++i) {
            const regedit4::Value *value = key->value(u"Hand %1"_s.arg(i));
            kept += value && value->data == QByteArray(80, 'h') + '\0';
        }
        EXPECT_EQ(kept, kHandValues);
        ASSERT_NE(key->value(u"Random Play"_s), nullptr);
        EXPECT_EQ(key->value(u"Random Play"_s)->data, on);
        if (run == 1) {
            ASSERT_NE(key->value(u"Repeat Play"_s), nullptr);
            EXPECT_EQ(key->value(u"Repeat Play"_s)->data, on);
        }
        EXPECT_EQ(bytesOf(settingsPath() + u".bad"_s), text.toStdString()) << "the first copy is not the original";
    }
}

// No folder for the settings: a HOME that is not there or not absolute, and no usable XDG_CONFIG_HOME.
// The program runs on its settings in memory, says so once, and makes no folder anywhere.
TEST_F(SettingsFaults, NoUsableHomeKeepsTheSettingsForTheRunAndMakesNoFolder)
{
    const QString missing = file(u"nonexistent"_s);
    struct {
        const char *label;
        QString home, xdg;
    } const cases[] = {
        {"HOME names no folder, XDG_CONFIG_HOME empty", missing, QString()},
        {"HOME and XDG_CONFIG_HOME relative", u"home"_s, u"config"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir work; // the program's working folder, where a relative path would land
        ASSERT_TRUE(work.isValid());
        const QString log = file(u"stderr.log"_s);
        const int logFd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(logFd, 0);
        ProgramDriver program(bus, configHome(), u"nohome"_s);
        program.setEnvironment(u"HOME"_s, c.home);
        program.setEnvironment(u"XDG_CONFIG_HOME"_s, c.xdg);
        program.process().setWorkingDirectory(work.path());
        program.setChildSetup([logFd] { ::dup2(logFd, STDERR_FILENO); });
        const bool started = program.start();
        ::close(logFd);
        ASSERT_TRUE(started);
        ASSERT_TRUE(program.setProperty(u"Shuffle"_s, true));
        EXPECT_TRUE(program.property(u"Shuffle"_s).toBool());
        EXPECT_TRUE(program.quit(5000));
        EXPECT_EQ(program.process().exitCode(), 0);

        EXPECT_FALSE(QFileInfo::exists(missing)) << "a home that was not there was made";
        EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        EXPECT_EQ(filesIn(file(u"config/Quillmoor"_s)), QStringList());
        const QByteArray said = QByteArray::fromStdString(bytesOf(log));
        EXPECT_EQ(said.count("settings are kept for this run only"), 1) << said.toStdString();
    }
}

} // namespace
