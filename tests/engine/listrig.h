#pragma once

#include "engine/engine.h"
#include "fakeplayer.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace tombolix::testing {

// Draws for Either mode's player: round(20 * 0.05) = 1 is odd, MIDI; 0 is even, WAV.
constexpr double kPickMIDI = 0.05;
constexpr double kPickWAV = 0.0;

// `n` names: prefix0suffix, prefix1suffix, ...
inline QStringList songs(const QString &prefix, int n, const QString &suffix)
{
    QStringList list;
    for (int i = 0; i < n; ++i)
        list.append(prefix + QString::number(i) + suffix);
    return list;
}

// Marks in the order MIDI, WAV, Either, Both. Without `random`, natural orders: slot k plays song k.
inline Options marks(bool midi, bool wav, bool either, bool both, bool repeat = false, bool reshuffle = false,
                     bool random = false)
{
    Options o;
    o.RandomPlay = random;
    o.RepeatPlay = repeat;
    o.Reshuffle = reshuffle;
    o.MIDIDeviceSelect = midi;
    o.WAVDeviceSelect = wav;
    o.EitherDeviceSelect = either;
    o.BothDevicesSelect = both;
    return o;
}

// The engine over fake players, with lists of songs named m0.mid, m1.mid, ... and w0.wav, w1.wav, ...
struct ListRig : EngineRig {
    using EngineRig::EngineRig;
    void setUp(const Options &options, int midiSongs, int wavSongs)
    {
        engine.setOptions(options);
        engine.setSongLists(songs(QStringLiteral("m"), midiSongs, QStringLiteral(".mid")),
                            songs(QStringLiteral("w"), wavSongs, QStringLiteral(".wav")));
        engine.CreateSongLists();
    }
    // The player's song runs out and the event loop runs.
    void ends(FakePlayer &player)
    {
        ASSERT_TRUE(player.isPlaying());
        player.endSong();
        queue.drain();
    }
};

} // namespace tombolix::testing
