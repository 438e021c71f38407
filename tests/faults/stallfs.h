#pragma once

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QThread>

#include <string>

namespace tombolix::testing {

// The stalling file system over `source`, mounted at `mountPoint` while it lives.
class StallFs {
public:
    // `scriptDir` holds stallfs.py (tests/faults); `shows` is a file of `source` whose name the mount
    // point shows once it is mounted.
    StallFs(const QString &scriptDir, const QString &source, const QString &mountPoint,
            const QString &shows = QStringLiteral("stall.wav"))
        : mountPoint_(mountPoint)
    {
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            why_ = "/dev/fuse is missing";
            return;
        }
        const QString script = scriptDir + QStringLiteral("/stallfs.py");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("/usr/bin/python3"), {script, source, mountPoint});
        if (!process_.waitForStarted(5000)) {
            why_ = "python3 did not start";
            return;
        }
        // Mounted once the mount point shows the source's files.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000 && process_.state() == QProcess::Running) {
            if (QFileInfo::exists(mountPoint + QLatin1Char('/') + shows)) {
                mounted_ = true;
                return;
            }
            QThread::msleep(20);
        }
        why_ = "the FUSE file system did not mount: " + process_.readAll().toStdString();
    }
    ~StallFs() { stop(); }
    // Unmounts it, and ends the file system's process: what still waits on it gets an error.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint_});
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    QString mountPoint_;
    QProcess process_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace tombolix::testing
