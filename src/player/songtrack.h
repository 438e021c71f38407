#pragma once

#include "player/songcue.h"

#include <QtGlobal>

namespace tombolix {

// What a kind of song is to a player, as far as the cue and the song's clock go: SampledTrack (streams
// in the voice's slots) and MidiTrack (the synthesizer). The player asks the track of the cued song's
// kind, so a decision of the cue's reads the same for both kinds. What differs in how a song is started
// or cued stays on each track's own members.
//
// Threading: the player's thread (the UI thread) only.
class SongTrack {
public:
    virtual ~SongTrack();

    // The latest song still sounds: neither stopped, refused nor heard to its end.
    virtual bool playing() const = 0;
    // The latest song was heard to its end.
    virtual void ended() = 0;
    // How long the song numbered `serial` lasts, in microseconds; -1 while the track cannot tell.
    virtual qint64 lengthMicros(quint64 serial) const = 0;

    // The cued song began after the song it waits behind (a stream: ask under the MixLock where a mix
    // pass could begin it meanwhile).
    virtual bool cueBegun(const SongCue::Song &cued) const = 0;
    // Asked as the engine withdraws the cued song: it may have begun already, or may yet begin before
    // it can be told not to (the synthesizer's thread decides that on its own).
    virtual bool mayHaveBegun(const SongCue::Song &cued) const { return cueBegun(cued); }
    // The cued song began on the frame after the latest song's last: it is the latest now.
    virtual void takeOver(const SongCue::Song &cued) = 0;
    // The cued song never sounds (a stream that began is past telling only for the synthesizer, which
    // is told not to begin it: cancel()).
    virtual void silence(const SongCue::Song &cued) = 0;
    // Tell whatever begins the cued song on its own thread not to (nothing to tell for a stream).
    virtual void cancel(const SongCue::Song &cued) { Q_UNUSED(cued); }

protected:
    SongTrack() = default;
    SongTrack(const SongTrack &) = delete;
    SongTrack &operator=(const SongTrack &) = delete;
};

} // namespace tombolix
