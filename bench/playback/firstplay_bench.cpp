// The first MIDI Play after start-up: fresh processes (this program's "play-first" mode) make their players
// and play at once while the SoundFont still loads.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

// The times are taken inside the child, which prints them as fields parted by spaces. Its peak
// memory is read from outside, through /proc, while it runs.
void benchFirstPlay(const QString &self, const QString &dir) {
    const PrivateServer *server = namedServer(dir); // with --server, the children play through it
    std::printf("\nFirst MIDI Play after start-up (default SoundFont: %s; %s)\n",
                qPrintable(QFileInfo(u"/usr/share/sounds/sf2/default-GM.sf2"_s).canonicalFilePath()),
                server ? qPrintable(u"through a private "_s + server->title()) : "SDL's disk driver");
    const QString song = dir + u"/first.mid"_s;
    writeFile(song, organNote(69, 0.4, 0.5));
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        // The 0.5 is the song length given to organNote above; the two must change together, or
        // the lateness is reckoned against the wrong end.
        child.start(self, {u"play-first"_s, song, u"0.5"_s});
        qint64 peakKb = 0;
        // The wait gives up after 20 ms, which makes it the sampling interval: the loop body runs
        // once for each wait the child outlives.
        while (!child.waitForFinished(20)) {
            QFile f(u"/proc/%1/status"_s.arg(child.processId()));
            if (f.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : f.readAll().split('\n')) {
                    // VmHWM is the kernel's own high-water mark, so a peak between two readings is
                    // still caught by the next; only growth after the last reading is missed.
                    // "VmHWM: 51200 kB" yields 51200.
                    if (line.startsWith("VmHWM:")) {
                        peakKb = std::max(peakKb, line.mid(6).trimmed().split(' ').value(0).toLongLong());
                    }
                }
            }
        }
        // value() gives an empty text for a field that is not there, so a child that printed too
        // little leaves blanks in the line instead of an index out of range.
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        std::printf("  run %d: longest UI stall %s ms, Open+Play on the UI thread %s ms, song ended %s s late, "
                    "peak RSS %.1f MB\n",
                    run + 1, f.value(0).constData(), f.value(1).constData(), f.value(2).constData(),
                    peakKb / 1024.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        Q_UNUSED(args);
        benchFirstPlay(self, dir);
    });
}
