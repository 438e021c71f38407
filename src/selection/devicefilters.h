#pragma once

#include <QList>
#include <QString>

namespace tombolix {

struct Options;

// The selection dialog's DeviceCombo entries and the file patterns they stand for, shared by the dialog
// and by drops, which take what the chosen device plays.
struct DeviceFilter {
    QString text;
    QString pattern;
};

// The seeded three, then every sound file the decoder reads, alone and with MIDI.
const QList<DeviceFilter> &deviceFilters();
// The entry the device mode of `options` chooses.
int deviceFilterFor(const Options &options);
// The entry whose device plays what entry `index` chooses, widened to every file that device plays.
int widestFilterFor(int index);
// What a drop takes as songs while entry `index` is chosen: every file its device plays.
QString songPatternsOf(int index);

} // namespace tombolix
