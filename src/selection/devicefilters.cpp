/*
 * Turns the device mode into the file patterns a drop accepts: deviceFilterFor() picks a table
 * row, and songPatternsOf() widens that row and reads its pattern. Rows are known by position
 * only, so the table's order and the numbers in both index functions must change together.
 */
#include "selection/devicefilters.h"

#include "engine/options.h"
#include "selection/soundformats.h"

#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tombolix {

const QList<DeviceFilter> &deviceFilters()
{
    static const QList<DeviceFilter> entries = [] {
        QStringList wildcards;
        for (const QString &extension : soundFileExtensions())
            wildcards.append(u"*."_s + extension);
        const QString shown = wildcards.join(u"; "_s);
        const QString pattern = wildcards.join(u';');
        return QList<DeviceFilter>{
            {u"MIDI Sequencer (*.MID)"_s, u"*.MID"_s},
            {u"WAV Sounds (*.WAV)"_s, u"*.WAV"_s},
            {u"Both MIDI and WAV (*.MID; *.WAV)"_s, u"*.MID;*.WAV"_s},
            {u"Sound Files ("_s + shown + u')', pattern},
            {u"MIDI and Sound Files (*.MID; "_s + shown + u')', u"*.MID;"_s + pattern},
        };
    }();
    return entries;
}

int deviceFilterFor(const Options &options)
{
    return options.MIDIDeviceSelect ? 0 : options.WAVDeviceSelect ? 1 : 2;
}

int widestFilterFor(int index)
{
    // WAV (1) goes to row 3 and both kinds (2) to row 4; 0, 3 and 4 map to themselves, so widening
    // twice changes nothing.
    switch (index) {
    case 1:
        return 3;
    case 2:
        return 4;
    default:
        return index;
    }
}

QString songPatternsOf(int index)
{
    // The clamp comes after the widening: -1 reads row 0 and 9 reads row 4.
    const QList<DeviceFilter> &filters = deviceFilters();
    return filters[std::clamp(widestFilterFor(index), 0, static_cast<int>(filters.size()) - 1)].pattern;
}

} // namespace tombolix
