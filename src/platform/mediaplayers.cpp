#include "mediaplayers.h"

#include "mediacontrol.h"

namespace tombolix {

std::unique_ptr<MediaPlayer> createMIDIControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::Sequencer, parent);
}

std::unique_ptr<MediaPlayer> createWAVControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::ByContent, parent);
}

} // namespace tombolix
