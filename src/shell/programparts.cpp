#include "programparts.h"

#include "dialogselection.h"
#include "mediaplayers.h"
#include "rememberedselection.h"
#include "soundnotice.h"
#include "storedsettings.h"

namespace tombolix {

MainForm::Parts programParts(const QString &commandLine) {
    MainForm::Parts parts;
    parts.MIDIControl = createMIDIControl();
    parts.WAVControl = createWAVControl();
    parts.settings = std::make_unique<StoredSettings>(RegistryStore::defaultPath());
    parts.rememberedSelection = rememberedSelectionPath(RegistryStore::defaultPath());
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
    watchAudible([notice = QPointer<SoundNotice>(notice)](bool audible) {
        if (notice)
            notice->setAudible(audible);
    });
}

} // namespace tombolix
