// Prints how long the settings store takes on a settings file at its size cap: one parse of a 1 MiB file
// of 16,000 sections, the whole start-up read (LoadSettings) and exit write (StoreSettings) on it, and
// a 1 MiB file of blank lines; beside them Qt's own settings store (QSettings, INI format) reading and
// writing a file of the same size and shape. Not a test: figures only.
//
//   nice ./build/bench/settings_bench [SECTIONS] [ROUNDS]     # defaults 16000 and 9
//
// It uses only the store's long-standing interface, so the same source builds against an older copy of
// src/settings for a before-and-after figure in one run.

#include "engine/options.h"
#include "settings/regedit4.h"
#include "settings/registrystore.h"
#include "settings/settingsmodule.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

constexpr qsizetype kCap = 1024 * 1024;

// Median wall time of `rounds` runs of `work`, in milliseconds; `prepare` runs untimed before each.
double medianMs(int rounds, const std::function<void()> &prepare, const std::function<void()> &work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// `sections` keys with one value each, then the program's own key with all nine values, trimmed of
// filler so that the whole stays within the cap.
QByteArray registryText(int sections) {
    QByteArray text = "REGEDIT4\r\n\r\n";
    const QByteArray config = "[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n"
                              "\"File Path\"=\"/home/me/Music\"\r\n\"Repeat Play\"=\" 1\"\r\n"
                              "\"Random Play\"=\" 0\"\r\n\"Reshuffle\"=\" 1\"\r\n\"Save Settings\"=\" 1\"\r\n"
                              "\"MIDI Device\"=\" 1\"\r\n\"WAV Device\"=\" 0\"\r\n\"Either Device\"=\" 0\"\r\n"
                              "\"Both Device\"=\" 0\"\r\n\r\n";
    const qsizetype room = (kCap - text.size() - config.size()) / sections;
    for (int i = 0; i < sections; ++i) {
        QByteArray section = "[HKEY_CURRENT_USER\\Software\\Bench\\Key" + QByteArray::number(i) + "]\r\n\"Value\"=\"";
        const qsizetype filler = std::max<qsizetype>(1, room - section.size() - 5);
        section.append(QByteArray(filler, 'v')).append("\"\r\n\r\n");
        text.append(section);
    }
    return text.append(config);
}

QByteArray iniText(int sections, qsizetype size) {
    QByteArray text;
    const qsizetype room = size / sections;
    for (int i = 0; i < sections; ++i) {
        QByteArray section = "[Key" + QByteArray::number(i) + "]\nValue=";
        section.append(QByteArray(std::max<qsizetype>(1, room - section.size() - 2), 'v')).append("\n\n");
        text.append(section);
    }
    return text.append("[Config]\nRandomPlay=0\n");
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int sections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    QTemporaryDir dir;
    const QString storePath = dir.filePath(u"Tombolix.reg"_s);
    const QString iniPath = dir.filePath(u"peer.ini"_s);

    const QByteArray text = registryText(sections);
    const QByteArray blank(kCap, '\n');
    std::printf("settings file: %d sections, %lld bytes; median of %d rounds, milliseconds\n\n", sections,
                static_cast<long long>(text.size()), rounds);
    const auto nothing = [] {};

    bool damaged = false;
    const double parse = medianMs(rounds, nothing, [&] { damaged = regedit4::parse(text).damaged; });
    const double parseBlank = medianMs(rounds, nothing, [&] { regedit4::parse(blank); });

    Options options;
    QString prev;
    // Start-up on a file that holds every value: nothing to write.
    const double load = medianMs(rounds, [&] { writeFile(storePath, text); }, [&] {
        RegistryStore store(storePath);
        LoadSettings(store, options, prev);
    });
    // Start-up on a file without the program's values: all nine defaults written.
    const QByteArray withoutConfig = text.left(text.indexOf("[HKEY_LOCAL_MACHINE"));
    const double firstLoad = medianMs(rounds, [&] { writeFile(storePath, withoutConfig); }, [&] {
        RegistryStore store(storePath);
        LoadSettings(store, options, prev);
    });
    // Exit: all nine values written.
    options.RandomPlay = !options.RandomPlay;
    const double store = medianMs(rounds, [&] { writeFile(storePath, text); }, [&] {
        RegistryStore registry(storePath);
        StoreSettings(registry, options, u"/home/me/Other"_s);
    });

    // The peer: QSettings reads the whole INI file at its first access and writes it whole on sync().
    const QByteArray ini = iniText(sections, text.size());
    const double iniRead = medianMs(rounds, [&] { writeFile(iniPath, ini); }, [&] {
        QSettings settings(iniPath, QSettings::IniFormat);
        prev = settings.value(u"Config/RandomPlay"_s).toString();
    });
    const double iniWrite = medianMs(rounds, [&] { writeFile(iniPath, ini); }, [&] {
        QSettings settings(iniPath, QSettings::IniFormat);
        for (int i = 0; i < 9; ++i)
            settings.setValue(u"Config/Value%1"_s.arg(i), u" 1"_s);
        settings.sync();
    });

    std::printf("%-52s %10.2f%s\n", "parse", parse, damaged ? "  (read as damaged!)" : "");
    std::printf("%-52s %10.2f\n", "parse, 1 MiB of blank lines", parseBlank);
    std::printf("%-52s %10.2f\n", "LoadSettings, all values stored", load);
    std::printf("%-52s %10.2f\n", "LoadSettings, nine defaults written", firstLoad);
    std::printf("%-52s %10.2f\n", "StoreSettings, nine values", store);
    std::printf("%-52s %10.2f   (LoadSettings / this: %.2f)\n", "peer QSettings (INI) open and read one value",
                iniRead, load / iniRead);
    std::printf("%-52s %10.2f   (StoreSettings / this: %.2f)\n", "peer QSettings (INI) set nine values, sync",
                iniWrite, store / iniWrite);
    return 0;
}
