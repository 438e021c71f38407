#pragma once

#include "output/audiooutput.h"
#include "player/songtrack.h"
#include "realtime/threadaffinity.h"

#include <QtGlobal>

#include <functional>
#include <memory>

namespace tombolix {

class PlayerVoice;
class SampledFile;
class SampledStream;

// What a sampled song is to a player: a SampledStream in one of its voice's slots. The slots hold the
// song playing or last played, the one before it, which may still be fading out, and a cued song that
// waits behind the first, none of them moved while the mix may read it. A stream leaves its slot under
// the output's MixLock and is freed (its decoder joined) only after the lock is released and the output
// has synchronized. Which song is cued, and what becomes of it, the player's SongCue decides; this only
// carries it out. start(), ended() and arm() free streams, so they take the lock themselves and are
// never called under it.
//
// Threading: the player's thread (the UI thread) only, the thread that makes and stops the streams.
class SampledTrack final : public SongTrack {
public:
    SampledTrack(AudioOutput &output, PlayerVoice &voice);
    ~SampledTrack() override;

    bool playing() const override { return playing_; }
    void ended() override;
    // From the length its file's header gives.
    qint64 lengthMicros(quint64 serial) const override;
    bool cueBegun(const SongCue::Song &cued) const override;
    void takeOver(const SongCue::Song &cued) override;
    void silence(const SongCue::Song &cued) override;

    // `file`, from where it was sought, becomes the latest song, numbered `serial`. Its first frames are
    // decoded before the MixLock is taken; under it, the output is held at the end of song `wall`
    // (holdAtEndOf: the player's choice, so that no mix pass runs past it before it is set), it
    // goes into a slot that is neither the latest song's, which may be fading, nor `cuedSlot` (-1: none),
    // and `published` runs: the caller's flush, heard at once only when no mix pass took the song's first
    // frames before it.
    // False, with nothing published and `published` not run, for a file that gives not one frame.
    bool start(std::unique_ptr<SampledFile> file, quint64 serial, int cuedSlot, quint64 wall,
               const std::function<void(const AudioOutput::MixLock &)> &published);
    // The latest song, and a cued stream waiting in `cuedSlot` (-1: none), fade out over `fadeFrames`
    // (0: silent at once, for an output about to flush what it queued). Under the lock, so that the
    // flush that may follow drops nothing mixed before the fades.
    void stop(const AudioOutput::MixLock &lock, int fadeFrames, int cuedSlot);

    // Cues `file` as the song numbered `serial`, silent until the song numbered `follows` ends and then
    // begun on the frame after its last. Returns its slot (never the latest song's, nor `cuedSlot`), or -1,
    // with nothing cued, for a file that gives not one frame: as a cue it would hold the output at an end
    // that no frame leads to.
    int arm(std::unique_ptr<SampledFile> file, quint64 serial, quint64 follows, int cuedSlot);

    // While set, the output takes no frame past the end of the song numbered `serial` (0: none), so a
    // queue far ahead cannot run a short song out before what follows it is cued.
    void holdAtEndOf(quint64 serial);

private:
    // Takes the stream in `slot` out of the mix, for the caller to free once the lock is released.
    std::unique_ptr<SampledStream> take(int slot);
    // A slot for a new stream: neither the latest song's nor `cuedSlot`, and the one before the latest
    // only when nothing else is free.
    int freeSlot(int cuedSlot) const;

    ThreadAffinity ui_;
    AudioOutput &output_;
    PlayerVoice &voice_;
    std::unique_ptr<SampledStream> streams_[3];
    qint64 lengths_[3] = {-1, -1, -1}; // each slot's song's length, in microseconds
    int slot_ = 0;           // the slot of the latest stream
    int previousSlot_ = -1;  // the slot of the stream before it
    bool playing_ = false;
};

} // namespace tombolix
