// The built program when a song's file system stops answering (a network share that went away): a FUSE
// file system of the test's own (stallfs.py) answers a stat of its "stall" file at once and never answers
// an open or a read of it, and answers the first bytes of its "midway" file and never a read past them.
// The song before it plays, the stalled one is skipped (as missing, or as overdue once what was read has
// played), the one after it plays, the media controls answer throughout, and a TERM ends the program at
// once though a thread of it is still stuck in the file system. Skipped where FUSE cannot be mounted (no
// /dev/fuse, no right to mount).

#include "faultrig.h"
#include "stallfs.h"

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

#include <csignal>

using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

class StalledFile : public FaultRig {
protected:
    // Plays s01, the file `stalled` of the stalling file system and s02, from a list: true once s02
    // plays. Every answer of the media controls meanwhile must come while the player waits for the file.
    void playPastTheStalledFile(ProgramDriver &program, const QString &stalled)
    {
        writeSongs(2, 1.0); // s01 and s02, on the local disk
        QByteArray list = "Tombolix Save List\r\n";
        for (const QString &path : {file(u"s01.wav"_s), file(u"mnt/"_s + stalled), file(u"s02.wav"_s)})
            list += QFile::encodeName(path) + "\r\n";
        writeBytes(file(u"stalled.tb"_s), list);
        writeSettings("WAV Device", false);
        // LeakSanitizer stops every thread of the ending program to look at its memory, and a thread stuck
        // in the file system cannot be stopped: in the checked build the end would wait for the file system.
        program.setEnvironment(u"ASAN_OPTIONS"_s, qEnvironmentVariable("ASAN_OPTIONS") + u":detect_leaks=0"_s);
        ASSERT_TRUE(program.start({file(u"stalled.tb"_s)}));
        ASSERT_TRUE(program.command(u"Play"_s));

        QElapsedTimer clock;
        clock.start();
        qint64 worstMs = 0;
        QStringList titles;
        while (clock.elapsed() < 15000) {
            QElapsedTimer one;
            one.start();
            const QString title = program.title();
            worstMs = std::max(worstMs, one.elapsed());
            if (titles.isEmpty() || titles.last() != title)
                titles.append(title);
            if (title == u"s02"_s)
                break;
            QThread::msleep(20);
        }
        ASSERT_EQ(titles.value(titles.size() - 1), u"s02"_s) << "the list never got past the stalled file; titles "
                                                             << titles.join(u", "_s).toStdString();
        EXPECT_TRUE(titles.contains(u"s01"_s));
        // A blocked UI thread would leave the bus's call waiting for as long as the file system does.
        EXPECT_LT(worstMs, 1000) << "the media controls waited for the file system";
    }

    // The stuck thread is left behind: a TERM runs the exit sequence, and the program gives up its names
    // and ends. Its thread in the file system the kernel lets go only when the file system answers (a
    // hard-mounted share does the same), so until then the ended program is a zombie.
    static void endsOnTermThoughAThreadIsStuck(ProgramDriver &program, StallFs &share)
    {
        const qint64 pid = program.process().processId();
        ::kill(pid_t(pid), SIGTERM);
        const auto ended = [&] {
            QFile stat(u"/proc/%1/stat"_s.arg(pid));
            if (program.process().state() == QProcess::NotRunning || !stat.open(QIODevice::ReadOnly))
                return true;
            const QByteArray text = stat.readAll();
            return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
        };
        EXPECT_TRUE(ProgramDriver::waitFor(ended, 5000)) << "the program did not end on TERM";
        EXPECT_TRUE(ProgramDriver::waitFor(
            [&] {
                return !program.connection().interface()->isServiceRegistered(u"org.mpris.MediaPlayer2.tombolix"_s);
            },
            5000))
            << "the ended program kept its bus name";
        // The file system goes: the stuck thread gets its error, and the program is gone.
        share.stop();
        EXPECT_TRUE(program.process().waitForFinished(10000));
        EXPECT_EQ(program.process().exitCode(), 0);
    }
};

TEST_F(StalledFile, ASongWhoseFileNeverAnswersIsSkippedAndTheProgramAnswersThroughout)
{
    ASSERT_TRUE(QDir().mkpath(file(u"share"_s)));
    ASSERT_TRUE(QDir().mkpath(file(u"mnt"_s)));
    ASSERT_TRUE(writeToneFile(file(u"share/stall.wav"_s), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{330.0, 0.5}},
                              44100));
    StallFs share(qEnvironmentVariable("TOMBOLIX_SOURCE_DIR") + u"/tests/faults"_s, file(u"share"_s), file(u"mnt"_s));
    if (!share.mounted())
        GTEST_SKIP() << "no FUSE here (" << share.why() << ")";
    ProgramDriver program(bus, configHome(), u"stalled"_s);
    ASSERT_NO_FATAL_FAILURE(playPastTheStalledFile(program, u"stall.wav"_s));
    endsOnTermThoughAThreadIsStuck(program, share);
}

// A song whose file stops answering after its first bytes: its decoder waits in a read that never
// returns, what it had read plays, and the song ends as overdue; the stop that follows must not wait for
// that decoder, nor the exit.
TEST_F(StalledFile, ASongWhoseFileStopsAnsweringMidwayIsLeftAndTheListGoesOn)
{
    ASSERT_TRUE(QDir().mkpath(file(u"share"_s)));
    ASSERT_TRUE(QDir().mkpath(file(u"mnt"_s)));
    // 2 s, of which the file system gives the first 64 KiB (about 0.7 s).
    ASSERT_TRUE(writeToneFile(file(u"share/midway.wav"_s), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{330.0, 0.5}},
                              2 * 44100));
    StallFs share(qEnvironmentVariable("TOMBOLIX_SOURCE_DIR") + u"/tests/faults"_s, file(u"share"_s), file(u"mnt"_s),
                  u"midway.wav"_s);
    if (!share.mounted())
        GTEST_SKIP() << "no FUSE here (" << share.why() << ")";
    ProgramDriver program(bus, configHome(), u"midway"_s);
    ASSERT_NO_FATAL_FAILURE(playPastTheStalledFile(program, u"midway.wav"_s));
    endsOnTermThoughAThreadIsStuck(program, share);
}

} // namespace
