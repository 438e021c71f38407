// Prints how long the selection dialog takes on big inputs: opening on a folder of 20,000 files, Add All,
// loading a 32,000-entry list, and the operations on a selection that size. Not a test: figures only.
//
//   QT_QPA_PLATFORM=offscreen ./build/bench/selection_bench

#include "engine/engine.h"
#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "player/mediaplayer.h"
#include "selection/filedialogs.h"
#include "selection/fileselectionform.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace tombolix;

namespace {

// Ignores every command, so the engine can be driven through the whole run with no sound device
// and no playback time in the figures.
class SilentPlayer final : public MediaPlayer {
public:
    void setFileName(const QString &) override {}
    void setFrom(qint64) override {}
    void setSilent(bool) override {}
    void setCommand(PlayerCommand) override {}
};

// The same draw every time, so whatever order the engine derives from it does not vary between
// rounds.
class FixedRandom final : public RandomSource {
public:
    double draw() override { return 0.5; }
};

// Writes to stderr, which keeps the messages out of the table of figures on stdout; the count is
// printed at the end of the run.
class CountingMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &) override
    {
        ++count;
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    }
    int count = 0;
};

// Answers at once with an empty path, since a real file dialog would wait for a user and hold up
// the run.
class NoDialogs final : public FileDialogs {
public:
    QString showOpen(QWidget *, const QString &, const QString &) override { return {}; }
    QString showSave(QWidget *, const QString &, const QString &) override { return {}; }
};

// Odd, so that the sorted times have a middle one: ms[5 / 2] is ms[2], the third of five.
constexpr int kRounds = 5;

// Runs `setup` then times `work` (including the paint it causes) kRounds times; prints the median.
void measure(const char *what, const std::function<void()> &setup, const std::function<void()> &work)
{
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        setup();
        QElapsedTimer timer;
        timer.start();
        work();
        // Inside the timed stretch on purpose: views put off layout and painting to the event
        // loop, so without this the cost would be missed here and fall on whatever runs next.
        QCoreApplication::processEvents(); // lay out and paint what changed
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-52s median %8.1f ms   (min %.1f, max %.1f, %d rounds)\n", what, ms[kRounds / 2], ms.front(),
                ms.back(), kRounds);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Unbuffered, so each figure appears as soon as it is measured and keeps its place among the
    // messages on stderr.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    const QString big = dir.filePath(u"big"_s);
    QDir().mkpath(big);
    for (int i = 0; i < 20000; ++i) {
        // Even numbers become .MID and odd ones .wav, 10,000 of each: song00000.MID,
        // song00001.wav. The zero padding makes name order the same as number order.
        QFile file(big + u"/song"_s + QString::number(i).rightJustified(5, u'0') + (i % 2 ? u".wav"_s : u".MID"_s));
        file.open(QIODevice::WriteOnly);
    }
    const QString deep = dir.filePath(u"deep"_s);
    for (int i = 0; i < 20000; ++i)
        QDir().mkpath(deep + u"/folder"_s + QString::number(i).rightJustified(5, u'0'));
    const QString list = dir.filePath(u"big.tb"_s);
    {
        // The block ends the file's life here, which flushes and closes it before any round loads
        // the list.
        QFile file(list);
        file.open(QIODevice::WriteOnly);
        file.write("Tombolix Save List\r\n");
        // A hundred entries to a collection: entry 250 is in Collection 2, the last one, 31999, in
        // Collection 319. Each path has a comma and spaces in it, hence the quotes around it.
        for (int i = 0; i < 32000; ++i)
            file.write("\"/home/someone/Music/Collection " + QByteArray::number(i / 100) + "/Artist, The - Track " +
                       QByteArray::number(i) + ".mid\"\r\n");
    }

    SilentPlayer midi;
    SilentPlayer wav;
    CountingMessages messages;
    FixedRandom random;
    // Declared after the players, messages and random source it is given, so it is destroyed
    // before them.
    Engine engine(midi, wav, messages, random);
    Options options = engine.options();
    options.MIDIDeviceSelect = false;
    options.EitherDeviceSelect = true; // both patterns: all 20,000 files listed
    engine.setOptions(options);
    NoDialogs dialogs;
    SelectionState state;
    state.PrevFilePath = big;

    std::printf("folder of 20,000 files, folder of 20,000 subfolders, list of 32,000 entries; offscreen platform\n");
    // Turns null by itself when the form is destroyed, so deleting form.data() is harmless even if
    // no form is left.
    QPointer<FileSelectionForm> form;
    // Called from the setups, so tearing down the previous round's form and its thousands of rows
    // is not timed.
    const auto fresh = [&] {
        delete form.data();
        engine.setSongLists({}, {});
    };
    measure("open the dialog on the 20,000-file folder and show it", fresh, [&] {
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
    });
    measure("move the dialog to a folder of 20,000 subfolders", [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        // Lets the first listing and paint finish during setup; otherwise they would be charged to
        // the move.
        QCoreApplication::processEvents();
    }, [&] { form->setDirListPath(deep); });
    measure("Add All (20,000 files)", [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        QCoreApplication::processEvents();
    }, [&] { form->AddAllButtonClicked(); });
    // Step 1 selects all rows as a single range; a larger step makes one range per row, so step 2
    // over 20,000 files gives 10,000 separate ranges, a much harder case for the selection model.
    const auto selectFiles = [&](int step) {
        auto *view = form->findChild<QListView *>(u"FileList"_s);
        QItemSelection selection;
        if (step == 1)
            selection.select(view->model()->index(0, 0), view->model()->index(view->model()->rowCount() - 1, 0));
        for (int row = 0; step > 1 && row < view->model()->rowCount(); row += step)
            selection.select(view->model()->index(row, 0), view->model()->index(row, 0));
        // Handed over in one call, so the view sees one change of selection rather than one per
        // row.
        view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    };
    measure("Add with all 20,000 files selected", [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        selectFiles(1);
        QCoreApplication::processEvents();
    }, [&] { form->AddButtonClicked(); });
    measure("Add with every other of 20,000 files selected", [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        selectFiles(2);
        QCoreApplication::processEvents();
    }, [&] { form->AddButtonClicked(); });
    measure("load the 32,000-entry list", [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        QCoreApplication::processEvents();
    }, [&] { form->LoadSavedFile(list); });

    // Loading is setup here: the measurements that use it time only the operation on the filled
    // list.
    const auto loaded = [&] {
        fresh();
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
        form->LoadSavedFile(list);
        QCoreApplication::processEvents();
    };
    const auto selectEveryOther = [&] {
        auto *view = form->findChild<QListView *>(u"SelectedFiles"_s);
        QItemSelection selection;
        // The bound must match the number of entries written to the list file above; rows 0, 2,
        // ... 31998 make 16,000 single-row ranges.
        for (int row = 0; row < 32000; row += 2)
            selection.select(view->model()->index(row, 0), view->model()->index(row, 0));
        view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    };
    measure("Up with every other of 32,000 entries selected", [&] { loaded(); selectEveryOther(); },
            [&] { form->MoveUpClicked(); });
    measure("Remove every other of 32,000 entries", [&] { loaded(); selectEveryOther(); },
            [&] { form->RemoveButtonClicked(); });
    measure("OK with 32,000 entries (split, play orders)", loaded, [&] { form->OKButtonClicked(); });
    // Depends on running straight after the OK measurement: the setup only deletes the form and
    // does not call fresh, which would empty the engine's song lists and leave nothing to open
    // with.
    measure("open the dialog with 32,000 entries in the song lists", [&] {
        delete form.data();
    }, [&] {
        form = new FileSelectionForm(engine, state, messages, dialogs);
        form->show();
    });
    // QPointer does not own the form, so the last one is deleted by hand, while the engine, state
    // and dialogs it was built on still exist.
    delete form.data();
    std::printf("messages shown: %d\n", messages.count);
    return 0;
}
