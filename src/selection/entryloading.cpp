/*
 * Moves songs into the selection from a folder, a list file or the engine, and back out to the
 * engine. Additions go through appendEntries() or addFolderFiles(), which turn the model's false
 * into a message. readListEntries() only reads and reports, so a drop can collect several lists
 * before it touches the model.
 */
#include "selection/entryloading.h"

#include "engine/engine.h"
#include "engine/messagesink.h"
#include "selection/entrylistmodel.h"
#include "selection/listfile.h"

using namespace Qt::StringLiterals;

namespace tombolix {

// handOver() passes the lists on without checking their length, so a full selection must still fit
// the engine.
static_assert(EntryListModel::kMaxEntries == Engine::kMaxEntries);

void tellSelectionFull(MessageSink &messages)
{
    messages.showMessage(u"The selection is full: it holds at most %1 files. The files past that were not added."_s.arg(
                             EntryListModel::kMaxEntries),
                         kErrorTitle);
}

void appendEntries(EntryListModel &entries, QStringList shown, QStringList full, MessageSink &messages)
{
    if (!entries.append(std::move(shown), std::move(full)))
        tellSelectionFull(messages);
}

void addFolderFiles(EntryListModel &entries, const QString &folder, const QStringList &names, MessageSink &messages)
{
    if (!entries.addFromFolder(folder, names))
        tellSelectionFull(messages);
}

void carrySongLists(EntryListModel &entries, const Engine &engine, MessageSink &messages)
{
    const QStringList carried = engine.SelectedMIDIFileList() + engine.SelectedWAVFileList();
    appendEntries(entries, carried, carried, messages);
}

QStringList readListEntries(const QString &File, qsizetype room, MessageSink &messages)
{
    using Status = ListReadResult::Status;
    ListReadResult result = readListFile(File, room);
    switch (result.status) {
    case Status::Loaded:
        break;
    case Status::Empty:
        messages.showMessage(u"Bad File"_s, kErrorTitle);
        break;
    case Status::NotAList:
        messages.showMessage(u"This is not a Tombolix Save List"_s, u"Error loading list"_s);
        break;
    case Status::Failed:
        messages.showMessage(u"File does not exist"_s, kErrorTitle);
        break;
    case Status::Full:
        tellSelectionFull(messages);
        break;
    }
    // Returned whatever the status, so entries read before a failure survive. The explicit move is
    // needed because a member of a local is not moved implicitly on return.
    return std::move(result.entries);
}

void appendListFile(EntryListModel &entries, const QString &File, MessageSink &messages)
{
    // Whatever was read stays in the selection and is counted, also after a failure part-way.
    const QStringList read = readListEntries(File, entries.room(), messages);
    // The reading was given the room left, so a full selection is told there and not a second time
    // here.
    appendEntries(entries, read, read, messages);
}

void handOver(const EntryListModel &entries, Engine &engine)
{
    // songLists() builds new lists, so moving them out leaves `entries` unchanged.
    EntryListModel::SongLists lists = entries.songLists();
    engine.setSongLists(std::move(lists.midi), std::move(lists.wav));
}

} // namespace tombolix
