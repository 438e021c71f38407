#pragma once

#include <QString>

namespace tombolix {

class Engine;
class SongTagCache;

// The tray icon's tip: the window caption, then, while playing, the song each player is sounding (two in
// Both mode), by its title where its tags have one, otherwise its file name, each line cut to fit a
// tip. Tags not read yet are asked for, and the file name stands in until they arrive.
QString trayTip(const QString &caption, const Engine &engine, SongTagCache &tags);

// A song's name as a line of the tip: at most kMaxSongLine characters, cut with an ellipsis.
constexpr int kMaxSongLine = 60;
QString songLine(const QString &title);

} // namespace tombolix
