#pragma once

#include <QString>

namespace tombolix {

// The check marks of the Options and Device menus. The engine keeps no copy of its own: it reads this
// value whenever it needs a mark, and the menus show and toggle the same value.
struct Options {
    bool RandomPlay = true;
    bool RepeatPlay = true;
    bool Reshuffle = false;
    bool SaveSettings = true;
    // Independent marks: the device menu leaves exactly one set, but stored settings and the selection
    // dialog can leave any combination.
    bool MIDIDeviceSelect = true;
    bool WAVDeviceSelect = false;
    bool EitherDeviceSelect = false;
    bool BothDevicesSelect = false;
    // Not one of the seeded marks: a desktop notification names each song while the window is hidden in
    // the tray.
    bool SongNotifications = true;
    // Not seeded either: the selection is kept at exit and comes back at the next start without a list
    // file on the command line.
    bool RememberSelection = true;
    // Not seeded either: the SoundFont file MIDI sounds through, as the user chose it; empty for the
    // system's default General MIDI font.
    QString SoundFont;
    // Not a mark: the sound's volume, 0 to 1 (the media controls' Volume), stored beside the marks.
    double Volume = 1.0;
    // Not seeded: the main window shows the now-playing bar under its seeded controls.
    bool NowPlayingBar = true;

    bool operator==(const Options &) const = default;
};

enum class DeviceMode { MIDI, WAV, Either, Both };

// The mode in force when starting and for Next and Previous: the first set mark of MIDI, WAV and
// Either, and Both when none of the three is set.
DeviceMode effectiveDeviceMode(const Options &options);

} // namespace tombolix
