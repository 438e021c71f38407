#pragma once

#include "selection/folders.h"

#include <QString>
#include <QStringList>

namespace tombolix {

class Engine;
class MessageSink;
struct SelectionState;

// The list file named by a command line: the arguments after the program's name, joined by single blanks.
QString startupListName(const QStringList &arguments);

// The start-up list: the selection as on opening the dialog (the song lists, the folder restore that can
// report "Drive not available"), the list file `fileName` appended, handed to the engine's song lists and
// the play orders built; no dialog is built. Nothing when `fileName` is empty. The device mode stays as it
// is and nothing starts. UI thread only, before the main window shows.
void loadStartupList(Engine &engine, SelectionState &state, MessageSink &messages, const QString &fileName,
                     const VolumeLister &volumes = {});

} // namespace tombolix
