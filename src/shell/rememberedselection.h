#pragma once

#include "engine/messagesink.h"

#include <QString>
#include <QStringList>

namespace tombolix {

class MainForm;

// Where what a load would tell the user goes when nobody asked for it: the debug output.
class DebugMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &title) override;
};

// The selection kept between runs: a list file beside the settings file, written at an exit that saves
// the settings while "Remember Selection" is checked, and loaded at a start without a list file on the
// command line as that list would be.
//
// Threading: UI thread only.

// Where the selection is kept for the settings file at `settingsPath`: the same folder.
QString rememberedSelectionPath(const QString &settingsPath);

// Writes `midi` then `wav`, in order, as the list file at `path`, replaced atomically (the folder made
// as needed). An entry a list file cannot hold (a double quote in its path) is left out. With `keep`
// false the file is removed instead, so a selection the user asked not to keep does not linger. False
// when the file could not be written or removed; nothing is said to the user (the program is ending).
bool storeRememberedSelection(const QString &path, const QStringList &midi, const QStringList &wav, bool keep);

// Starts playing as Start does, once the event loop runs (start-up done, or a handed list loaded); resumes
// a pause, and leaves a playback that runs. For "--play".
void playWhenStarted(MainForm &window);

} // namespace tombolix
