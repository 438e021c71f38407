/*
 * Joins the main window to its concrete players, settings store, selection dialog and session bus
 * by filling the struct the window is built from. The watch on audible output is attached
 * separately, since it needs a window that already exists.
 */
#include "shell/programparts.h"

#include "player/mediaplayers.h"
#include "shell/dialogselection.h"
#include "shell/rememberedselection.h"
#include "shell/soundnotice.h"
#include "shell/storedsettings.h"

#include <cstdio>

namespace tombolix {

MainForm::Parts programParts(const QString &commandLine) {
    MainForm::Parts parts;
    parts.MIDIControl = createMIDIControl();
    parts.WAVControl = createWAVControl();
    const QString settingsPath = RegistryStore::defaultPath();
    // An empty path is still passed on below: rememberedSelectionPath then gives an empty path
    // too.
    if (settingsPath.isEmpty())
        std::fprintf(stderr,
                     "tombolix: no usable HOME or XDG_CONFIG_HOME; settings are kept for this run only\n");
    parts.settings = std::make_unique<StoredSettings>(settingsPath);
    parts.rememberedSelection = rememberedSelectionPath(settingsPath);
    parts.selection = std::make_unique<DialogSelection>();
    parts.commandLine = commandLine;
    parts.midiAhead = prepareForMidi;
    parts.startWithSoundFont = startWithSoundFont;
    parts.useSoundFont = chooseSoundFont;
    parts.setVolume = setOutputVolume;
    parts.notificationBus = QDBusConnection::sessionBus();
    return parts;
}

void tellWhenSilent(MainForm &window) {
    auto *notice = new SoundNotice(&window, &window);
    // The watch may report after the notice is destroyed; the QPointer is null by then and the
    // report is dropped.
    watchAudible([notice = QPointer<SoundNotice>(notice)](bool audible) {
        if (notice)
            notice->setAudible(audible);
    });
}

} // namespace tombolix
