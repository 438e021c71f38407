#include "mediaplayers.h"

#include "mediacontrol.h"
#include "soundfont.h"

namespace tombolix {

std::unique_ptr<MediaPlayer> createMIDIControl(QObject *parent)
{
    // Either player may play MIDI; the font loads on a worker thread from now, so the first MIDI song
    // need not wait for all of it.
    SoundFont::preload();
    return std::make_unique<MediaControl>(DeviceBinding::Sequencer, parent);
}

std::unique_ptr<MediaPlayer> createWAVControl(QObject *parent)
{
    SoundFont::preload();
    return std::make_unique<MediaControl>(DeviceBinding::ByContent, parent);
}

} // namespace tombolix
