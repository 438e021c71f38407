#pragma once

#include "player/mediaplayer.h"

#include <QString>

#include <functional>
#include <future>
#include <memory>

class QObject;

namespace tombolix {

// The two players of the main window, both on the process's one audio output.
// Threading: UI thread, like every MediaPlayer member.
// Ownership: the caller owns the player. A `parent` deletes it too when the parent goes first, so either
// let the unique_ptr die before the parent or release() it to the parent.

// Bound to the sequencer: plays Standard MIDI Files (format 0 and 1) and RIFF RMID only; any other file
// fails like a broken one.
std::unique_ptr<MediaPlayer> createMIDIControl(QObject *parent = nullptr);

// Starts getting ready what MIDI songs need (the SoundFont, which can take a second to load) on a worker
// thread, and returns at once; a second call does nothing. Without it the first MIDI song waits for the
// load, and a program that plays only sound files never pays for it.
void prepareForMidi();

// UI thread, at start-up before any MIDI song: the first MIDI song (or prepareForMidi()) loads the
// SoundFont at `path` instead of the system's default General MIDI font; nothing loads now. Returns why
// the file cannot be a SoundFont (missing, unreadable, not one), and then the default stays; empty when
// it will be used. A file that passes and that FluidSynth still refuses leaves the default in use too.
QString startWithSoundFont(const QString &path);

// UI thread. The MIDI songs that start from now on sound through the SoundFont at `path` (empty: the
// system's default General MIDI font); a song playing finishes with its own. The font loads on a
// loader thread; `done` is then called on `context`'s thread with an empty text once it is in use, or
// why it is not (the file is missing, unreadable, not a SoundFont, or FluidSynth refuses it), and the
// font in use stays. Nothing is called once `context` is gone; it waits, as it goes, for a load under way.
void chooseSoundFont(const QString &path, QObject *context, std::function<void(const QString &reason)> done);

// Chooses by the file's content: MIDI plays through its own synthesizer, anything libsndfile reads
// (every WAV encoding, FLAC, Ogg, AIFF, MP3, ...) plays as sampled sound.
std::unique_ptr<MediaPlayer> createWAVControl(QObject *parent = nullptr);

// The volume (0 to 1) of both players' sound, now and on every output the process opens later. UI thread.
void setOutputVolume(double volume);

// Told on the UI thread when the players' sound stops reaching a sound server or device (false: no
// server and no device answered, and songs go on in silence, taking their length) and when it reaches
// one again (true). One watcher for the process.
void watchAudible(std::function<void(bool audible)> watcher);

} // namespace tombolix
