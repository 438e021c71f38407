#pragma once

#include <QString>
#include <QStringList>

namespace tombolix {

class Engine;
class EntryListModel;
class MessageSink;

// What fills the selection and hands it on, with what the user is told on the way; shared by the
// dialog and the start-up list, which has no dialog. UI thread only.

// Says that the selection is full and the files past that were not added.
void tellSelectionFull(MessageSink &messages);
// Appends entries as far as they fit; says so when the selection is full.
void appendEntries(EntryListModel &entries, QStringList shown, QStringList full, MessageSink &messages);
// Appends the files of `folder` (bare names shown); says so when the selection is full.
void addFolderFiles(EntryListModel &entries, const QString &folder, const QStringList &names,
                    MessageSink &messages);
// Appends the engine's song lists, MIDI first, full paths shown: how every selection starts.
void carrySongLists(EntryListModel &entries, const Engine &engine, MessageSink &messages);
// Appends the entries of the list file `File`; a file that cannot be read as a list is reported, and
// whatever was read before a failure part-way stays.
void appendListFile(EntryListModel &entries, const QString &File, MessageSink &messages);
// The entries of the list file `File`, as far as `room` allows, with what appendListFile tells the user
// of a file that cannot be read as a list.
QStringList readListEntries(const QString &File, qsizetype room, MessageSink &messages);
// Replaces the engine's song lists with the selection split into MIDI and WAV.
void handOver(const EntryListModel &entries, Engine &engine);

} // namespace tombolix
