#pragma once

// What the fault tests share: a folder with songs and a list file, settings from an earlier run, and the
// program on a bus of its own.

#include "programdriver.h"
#include "soundfixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <utility>
#include <vector>

namespace tombolix::testing {

class FaultRig : public ::testing::Test {
protected:
    QTemporaryDir dir;
    PrivateBus bus;

    QString file(const QString &name) const { return dir.filePath(name); }
    QString configHome() const { return file(QStringLiteral("config")); }
    QString settingsPath() const { return file(QStringLiteral("config/Quillmoor/Tombolix.reg")); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(bus.isUp());
        QDir().mkpath(file(QStringLiteral("config/Quillmoor")));
    }

    // Songs named "s01", "s02", ... of a tone each, `seconds` long, and a list file of them in order.
    QString writeSongs(int count, double seconds)
    {
        QByteArray list = "Tombolix Save List\r\n";
        for (int i = 1; i <= count; ++i) {
            const QString path = file(songName(i) + QStringLiteral(".wav"));
            EXPECT_TRUE(writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {{220.0 * (1 + i % 4), 0.5}},
                                      long(seconds * 44100)));
            list += QFile::encodeName(path) + "\r\n";
        }
        writeBytes(file(QStringLiteral("songs.tb")), list);
        return file(QStringLiteral("songs.tb"));
    }
    static QString songName(int i) { return QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')); }

    void writeSettings(const char *device, bool repeat, bool random = false)
    {
        writeBytes(settingsPath(), settingsFileText(device, repeat, random));
    }
};

// The titles the program reports, sampled every 20 ms for `ms`, as runs of (title, milliseconds held).
inline std::vector<std::pair<QString, qint64>> titleRuns(ProgramDriver &program, int ms)
{
    std::vector<std::pair<QString, qint64>> runs;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    while (clock.elapsed() < ms) {
        const QString title = program.title();
        const qint64 now = clock.elapsed();
        if (!runs.empty() && runs.back().first == title)
            runs.back().second += now - last;
        else
            runs.emplace_back(title, now - last);
        last = now;
        QThread::msleep(20);
    }
    return runs;
}

} // namespace tombolix::testing
