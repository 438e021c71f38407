/*
 * Forwards each call to the platform classes; both factories build a MediaControl and differ only
 * in its DeviceBinding, while volume and watcher are set without a player object.
 */
#include "mediaplayers.h"

#include "audiooutput.h"
#include "mediacontrol.h"
#include "soundfont.h"

namespace tombolix {

void prepareForMidi()
{
    SoundFont::preload();
}

std::unique_ptr<MediaPlayer> createMIDIControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::Sequencer, parent);
}

std::unique_ptr<MediaPlayer> createWAVControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::ByContent, parent);
}

void watchAudible(std::function<void(bool audible)> watcher)
{
    // The by-value parameter is already this function's own, so moving it spares a second copy.
    AudioOutput::setAudibleWatcher(std::move(watcher));
}

void setOutputVolume(double volume)
{
    AudioOutput::setVolume(volume);
}

} // namespace tombolix
