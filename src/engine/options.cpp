/*
 * Settles device marks that may conflict into one mode by fixed precedence.
 */
#include "engine/options.h"

namespace tombolix {

DeviceMode effectiveDeviceMode(const Options &options)
{
    if (options.MIDIDeviceSelect)
        return DeviceMode::MIDI;
    if (options.WAVDeviceSelect)
        return DeviceMode::WAV;
    if (options.EitherDeviceSelect)
        return DeviceMode::Either;
    // Reached whether BothDevicesSelect is set or clear, since its value is not consulted.
    return DeviceMode::Both;
}

} // namespace tombolix
