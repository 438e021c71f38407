#pragma once

// What the benchmarks that drive the built program read of it: the songs it announces over its media
// controls, and its process's memory, open files, threads and processor time.

#include <QDir>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

#include "programdriver.h"

namespace tombolix::bench {

// Counts the songs the program announces: each new title in a PropertiesChanged signal.
class TitleCounter : public QObject {
    Q_OBJECT
public:
    long songs = 0;
public Q_SLOTS:
    void changed(const QString &, const QVariantMap &properties, const QStringList &)
    {
        if (properties.contains(QStringLiteral("Metadata")))
            ++songs;
    }
};

struct ProcessFigures {
    double rssMb = 0;
    int fds = 0;
    int threads = 0;
    double cpuSeconds = 0;
};

inline ProcessFigures figuresOf(qint64 pid)
{
    ProcessFigures f;
    f.rssMb = tombolix::testing::statusMegabytes(pid, "VmRSS");
    const auto count = [](const QString &folder) {
        return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    };
    f.fds = count(QStringLiteral("/proc/%1/fd").arg(pid));
    f.threads = count(QStringLiteral("/proc/%1/task").arg(pid));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            f.cpuSeconds = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return f;
}

} // namespace tombolix::bench
