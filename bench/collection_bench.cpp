// Prints what a whole collection costs: a folder of 30,000 files dropped (every sound file the decoder
// reads against the two seeded patterns, on the same folder), and the built program's start with a
// remembered selection of 32,767 songs against a start with none. Not a test: figures only.
//
//   QT_QPA_PLATFORM=offscreen nice ./build/bench/tombolix_bench_collection [ROUNDS]

#include "base/filebytes.h"
#include "engine/engine.h"
#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "player/mediaplayer.h"
#include "programdriver.h"
#include "selection/dropping.h"
#include "selection/entrylistmodel.h"
#include "selection/fileselectionform.h"
#include "selection/folders.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::testing;

namespace {

// Stands in for both of the engine's players: every call is ignored, so no song is opened or
// sounded while a drop is being timed.
class SilentPlayer final : public MediaPlayer {
public:
    void setFileName(const QString &) override {}
    void setFrom(qint64) override {}
    void setSilent(bool) override {}
    void setCommand(PlayerCommand) override {}
};

// The same draw every time, so play orders are built from identical input in each round and the
// rounds differ only in timing.
class FixedRandom final : public RandomSource {
public:
    double draw() override { return 0.5; }
};

class CountingMessages final : public MessageSink {
public:
    void showMessage(const QString &, const QString &) override { ++count; }
    int count = 0;
};

// The matcher the drop had before every sound file could be chosen: one wildcard expression per pattern,
// each tried on every name. Kept here as the peer the figures are measured against.
QStringList earlierMatchingNames(const QStringList &names, const QString &patterns)
{
    // The expressions are built once per call, ahead of the loop over names. Empty parts are
    // skipped, so a trailing semicolon adds no pattern, and *.MID also finds x.mid because case is
    // ignored.
    QList<QRegularExpression> wildcards;
    for (const QString &part : patterns.split(u';', Qt::SkipEmptyParts))
        wildcards.append(QRegularExpression::fromWildcard(part.trimmed(), Qt::CaseInsensitive));
    QStringList matching;
    for (const QString &name : names) {
        // Stops at the first pattern that fits, so a name is listed once at most; a .jpg fits none
        // and costs a try of every pattern. shownPath runs again for each pattern tried, which is
        // part of the cost measured.
        if (std::any_of(wildcards.cbegin(), wildcards.cend(),
                        [&name](const QRegularExpression &re) { return re.match(shownPath(name)).hasMatch(); }))
            matching.append(name);
    }
    return matching;
}

struct Figures {
    double min = 0, median = 0, max = 0;
};

// Runs `once` one round after another and sorts what it returns. `once` does its own timing in
// milliseconds, which lets it prepare a round uncounted. `rounds` must be at least 1, since
// front() and back() need an element.
Figures timed(int rounds, const std::function<double()> &once)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i)
        ms.push_back(once());
    std::sort(ms.begin(), ms.end());
    // With 7 rounds the median is index 3, the middle one; with 4 it is index 2, the upper of the
    // two middle values.
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char *what, const Figures &f)
{
    std::printf("  %-58s min %7.1f  median %7.1f  max %7.1f ms\n", what, f.min, f.median, f.max);
}

// Divides minimum by minimum, median by median and maximum by maximum, not round by round. Below 1
// means `ours` is faster: medians of 20 and 40 ms print 0.50 x.
void ratio(const char *what, const Figures &ours, const Figures &peer)
{
    std::printf("  %-58s min %7.2f  median %7.2f  max %7.2f x\n", what, ours.min / peer.min,
                ours.median / peer.median, ours.max / peer.max);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Unbuffered, so each figure appears as soon as it is known, even through a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // atoi gives 0 for text that is no number; the lower bound of 1 keeps timed() from sorting an
    // empty list.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

    // --- A folder of 30,000 files dropped ---------------------------------------------------------------
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"collection"_s);
    QDir().mkpath(folder);
    // Six kinds over 30,000 files make 5,000 of each, from which the song counts in the labels
    // below follow. Keep .jpg last: the remembered list further down takes i % 5 to leave it out.
    const QString kinds[] = {u".mid"_s, u".wav"_s, u".flac"_s, u".ogg"_s, u".mp3"_s, u".jpg"_s};
    for (int i = 0; i < 30000; ++i) {
        QFile file(folder + u"/Artist - Track "_s + QString::number(i).rightJustified(5, u'0') + kinds[i % 6]);
        file.open(QIODevice::WriteOnly);
    }
    SilentPlayer midi, wav;
    CountingMessages messages;
    FixedRandom random;
    Engine engine(midi, wav, messages, random);
    const QList<QUrl> urls{QUrl::fromLocalFile(folder)};
    // Returns the round to be timed. `patterns` is copied into it because the parameter may refer
    // to a temporary that is gone before a stored round runs; the rest are locals of main and
    // outlive it.
    const auto dropWith = [&](const QString &patterns) {
        return [&, patterns] {
            // A new model for each round, made before the timer starts, so every drop goes into an
            // empty list.
            EntryListModel entries;
            QElapsedTimer timer;
            timer.start();
            dropEntries(entries, 0, urls, patterns, messages);
            return double(timer.nsecsElapsed()) / 1e6;
        };
    };
    const auto dropOnWindow = [&](bool Options::*mark) {
        return [&, mark] {
            Options options = engine.options();
            // All four modes are cleared before the chosen one is set, so exactly one is on
            // whatever the previous round left in the engine.
            options.MIDIDeviceSelect = options.WAVDeviceSelect = options.EitherDeviceSelect =
                options.BothDevicesSelect = false;
            options.*mark = true;
            engine.setOptions(options);
            // Empties the engine's lists outside the timed part; otherwise a round would start
            // with the songs of the one before.
            engine.setSongLists({}, {});
            SelectionState state;
            QElapsedTimer timer;
            timer.start();
            // The whole of what the window's drop does on its thread: read, split, play orders.
            dropSelection(engine, state, messages, urls);
            return double(timer.nsecsElapsed()) / 1e6;
        };
    };
    // The folder is read inside the timed part for both matchers, so the ratio compares read and
    // match together, not the matchers alone.
    const auto readAndMatch = [&](bool earlier, const QString &patterns) {
        return [&, earlier, patterns] {
            QElapsedTimer timer;
            timer.start();
            const FolderContents contents = readFolder(folder);
            const QStringList songs =
                earlier ? earlierMatchingNames(contents.files, patterns) : matchingNames(contents.files, patterns);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            // A run that matched nothing returns -1, which sorts first and shows up as an
            // impossible negative minimum.
            return songs.isEmpty() ? -1.0 : ms;
        };
    };
    std::printf("A folder of 30,000 files (a sixth each .mid .wav .flac .ogg .mp3 .jpg) dropped, %d rounds;\n"
                "the window's thread is busy for this long, so it answers again after it\n", rounds);
    dropWith(FileSelectionForm::filterPatterns(4))(); // the folder in the page cache for every round
    const QString seededPatterns = FileSelectionForm::filterPatterns(2);
    const QString everyPattern = FileSelectionForm::filterPatterns(4);
    const Figures earlier = timed(rounds, readAndMatch(true, seededPatterns));
    const Figures earlierEvery = timed(rounds, readAndMatch(true, everyPattern));
    const Figures now = timed(rounds, readAndMatch(false, everyPattern));
    print("peer: read + the earlier matcher, seeded *.MID;*.WAV", earlier);
    print("peer: read + the earlier matcher, every sound file", earlierEvery);
    print("read + this matcher, every MIDI and sound file", now);
    // The two sides use different pattern sets on purpose: at 1.00 x or less, taking every sound
    // file costs no more than the two seeded patterns did.
    ratio("this, every sound file / earlier, seeded patterns", now, earlier);
    const Figures seeded = timed(rounds, dropWith(seededPatterns));
    const Figures every = timed(rounds, dropWith(everyPattern));
    print("whole drop, seeded patterns: 10,000 songs", seeded);
    print("whole drop, every MIDI and sound file: 25,000 songs", every);
    // WAV mode takes the four sound kinds, 4 x 5,000 songs; Either mode adds the 5,000 .mid files.
    print("on the main window, WAV mode (20,000 songs, orders built)", timed(rounds, dropOnWindow(&Options::WAVDeviceSelect)));
    print("on the main window, Either mode (25,000 songs)", timed(rounds, dropOnWindow(&Options::EitherDeviceSelect)));

    // --- The built program's start with a remembered selection -------------------------------------------
    ProgramRig rig;
    if (!rig.start())
        return 1;
    const QString remembered = rig.dir.filePath(u"config/Quillmoor/Tombolix Selection.tb"_s);
    // One path per line with CRLF ends, built once and written anew for each round. Entry 41 is
    // "Album 2/Artist - Track 41.wav", from 41 / 20 and 41 % 5. The labels state 32,767 as fixed
    // text, so they must follow kMaxEntries.
    QByteArray list = "Tombolix Save List\r\n";
    for (int i = 0; i < Engine::kMaxEntries; ++i)
        list += QFile::encodeName(u"/home/someone/Music/Album %1/Artist - Track %2%3"_s.arg(i / 20).arg(i).arg(
                    kinds[i % 5])) + "\r\n";
    const auto start = [&](bool withSelection) {
        return [&, withSelection] {
            // Removed first in either case, so a round without a selection cannot find the file of
            // an earlier one.
            QFile::remove(remembered);
            if (withSelection) {
                // The inner block closes the file, and so flushes it, before the program is
                // launched.
                QFile file(remembered);
                file.open(QIODevice::WriteOnly);
                file.write(list);
            }
            // Save Settings off, so the exit leaves the selection file as it was.
            QFile settings(rig.settings);
            settings.open(QIODevice::WriteOnly);
            // The replacement needs this exact text: if settingsFileText wrote the line
            // differently, nothing would be replaced.
            settings.write(settingsFileText("Either Device", true, true).replace("\"Save Settings\"=\" 1\"",
                                                                                 "\"Save Settings\"=\" 0\""));
            // `settings` lives until the round ends, so without this close the program could start
            // on a file not yet flushed.
            settings.close();
            ProgramDriver program(rig.bus, rig.configHome(), u"collection"_s);
            program.useServer(rig.pulse);
            QElapsedTimer timer;
            timer.start();
            // The media controls' name is taken after the start-up sequence, as the window is shown.
            if (!program.start({}))
                std::printf("  the program did not start\n");
            // Read before quit(), so the time to exit is not counted.
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            program.quit(20000);
            return ms;
        };
    };
    std::printf("\nThe built program from launch to its window shown (start-up done), %d rounds\n", rounds);
    const Figures bare = timed(rounds, start(false));
    const Figures full = timed(rounds, start(true));
    print("nothing remembered", bare);
    print("a remembered selection of 32,767 songs", full);
    ratio("remembered 32,767 / nothing remembered", full, bare);
    // The difference of the two medians, not a median of differences: 180 and 150 ms print 30.0.
    // The goal is only printed; the exit code does not depend on it.
    std::printf("  the 32,767 songs cost %.1f ms at the median (goal: the window within 500 ms)\n",
                full.median - bare.median);
    return 0;
}
