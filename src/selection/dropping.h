#pragma once

#include "selection/folders.h"

#include <QList>
#include <QString>
#include <QUrl>

namespace tombolix {

class Engine;
class EntryListModel;
class MessageSink;
struct Options;
struct SelectionState;

// What a drop in the device mode of `options` takes as songs: every file that mode plays (MIDI files,
// every sound file the decoder reads, or both), as the dialog's widest entry for that device lists them.
QString songPatternsFor(const Options &options);

// Files, folders and list files dropped on the program, in the order they were dropped, turned into
// entries at `row` of `entries` (clamped; the end when past it):
// - a file matching `patterns` (case-insensitively, as the dialog's file list) as if added from its
//   folder: its bare name shown;
// - a list file (".tb") as if loaded with Load List, its reading failures told as there;
// - a folder: its matching files in name order, then its subfolders' the same way, each in name order;
//   hidden entries and a folder reached again through a link are passed over.
// Anything else (a file of another kind, a folder with no song, a link that leads nowhere, a remote
// URL) is skipped, and all the skipped items are counted in one message. Returns how many entries
// were added. UI thread only: it reads the folders before it returns.
int dropEntries(EntryListModel &entries, int row, const QList<QUrl> &urls, const QString &patterns,
                MessageSink &messages);

// A drop on the main window: the dropped songs become the selection as if chosen in the dialog and
// confirmed with OK in the current device mode (the song lists replaced, the play orders built, nothing
// started). A drop that brings no song leaves the selection as it was.
void dropSelection(Engine &engine, SelectionState &state, MessageSink &messages, const QList<QUrl> &urls);

// True when `urls` holds something a drop could take (a local file or folder).
bool mayDrop(const QList<QUrl> &urls);

} // namespace tombolix
