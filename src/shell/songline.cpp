/*
 * Builds the tray tip: the caption, then, while the engine plays, one shortened title line for
 * each kind that has a path.
 */
#include "shell/songline.h"

#include "engine/engine.h"
#include "tags/songtags.h"

using namespace Qt::StringLiterals;

namespace tombolix {

QString songLine(const QString &title)
{
    if (title.size() <= kMaxSongLine)
        return title;
    // One place goes to the ellipsis: a title of 61 keeps 59 and comes out at 60.
    int cut = kMaxSongLine - 1;
    if (title.at(cut - 1).isHighSurrogate())
        --cut; // never half a character
    return title.left(cut) + u'\u2026';
}

QString trayTip(const QString &caption, const Engine &engine, SongTagCache &tags)
{
    QString tip = caption;
    if (!engine.isPlaying())
        return tip;
    for (Kind kind : {Kind::MIDI, Kind::WAV}) {
        const QString path = engine.nowPlaying(kind);
        if (path.isEmpty())
            continue;
        tip += u'\n' + songLine(songTitle(tags.find(path).value_or(SongTags{}), path));
    }
    return tip;
}

} // namespace tombolix
