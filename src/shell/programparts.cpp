#include "programparts.h"

#include "dialogselection.h"
#include "mediaplayers.h"
#include "storedsettings.h"

namespace tombolix {

MainForm::Parts programParts(const QString &commandLine) {
    MainForm::Parts parts;
    parts.MIDIControl = createMIDIControl();
    parts.WAVControl = createWAVControl();
    parts.settings = std::make_unique<StoredSettings>(RegistryStore::defaultPath());
    parts.selection = std::make_unique<DialogSelection>();
    parts.commandLine = commandLine;
    parts.midiAhead = prepareForMidi;
    parts.notificationBus = QDBusConnection::sessionBus();
    return parts;
}

} // namespace tombolix
