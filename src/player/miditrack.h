#pragma once

#include "output/audiooutput.h"
#include "player/songtrack.h"
#include "realtime/threadaffinity.h"

#include <QString>
#include <QtGlobal>

#include <memory>

namespace tombolix {

class MidiStream;
class PlayerVoice;

// What a MIDI song is to a player: its synthesizer (a MidiStream with a thread of its own), made at the
// output's rate the first time a MIDI file opens and made again when a song begins at another rate, and
// whether the latest song still plays. Its notes outlive the song: what rings of it goes on under the next
// one, or until a stop. Which song is cued, and what becomes of it, the player's SongCue decides; this
// only carries it out.
//
// Threading: the player's thread (the UI thread) only, the thread that gives the synthesizer its
// commands.
class MidiTrack final : public SongTrack {
public:
    MidiTrack(AudioOutput &output, PlayerVoice &voice);
    ~MidiTrack() override;

    bool playing() const override { return playing_; }
    // Its last notes ring on.
    void ended() override { playing_ = false; }
    // Known once the synthesizer has begun the song; -1 before.
    qint64 lengthMicros(quint64 serial) const override;
    bool cueBegun(const SongCue::Song &cued) const override { return begun(cued.serial); }
    bool mayHaveBegun(const SongCue::Song &) const override { return true; }
    void takeOver(const SongCue::Song &) override { playing_ = true; }
    // The synthesizer's cue is withdrawn.
    void silence(const SongCue::Song &) override { withdrawCue(); }
    // Told not to begin it; one that began already is past telling.
    void cancel(const SongCue::Song &) override { withdrawCue(); }

    // Starts the synthesizer's thread, if none runs, so it loads its font before the "Play" comes.
    void prepare();

    // Plays the file at `path` as the song numbered `serial`; the synthesizer stops short of its end
    // until the cue for what follows it comes (cue() or withdrawCue()). A synthesizer made at another
    // rate than the output's goes first, with what still rang of the last song at the old rate.
    // With `fromMicros`, it starts that far in (a seek).
    void play(const QString &path, quint64 serial, qint64 fromMicros = 0);
    // As play(), the song held back until the voice begins it on the frame after another player's song
    // ends (PlayerVoice::setMidiAfterAnother): for a player that plays nothing meanwhile.
    void playAfterAnother(const QString &path, quint64 serial);
    // The latest song stops: what is ahead of it fades over `fadeFrames` (0: silent at once, for an
    // output about to flush). Under the lock, so that the flush that may follow drops the rest.
    void stop(const AudioOutput::MixLock &lock, int fadeFrames);
    // The synthesizer's thread found the song numbered `serial` could not play: it no longer does, and
    // what rings of the song before goes on. failure() says why.
    bool refused(quint64 serial);
    const char *failure() const;
    // The song numbered `serial`, or a cued song after it, began on the synthesizer's thread.
    bool begun(quint64 serial) const;
    // The song, held back since its "Play" on an output that queues far ahead, goes on. Under the lock,
    // so that nothing of it is mixed before the output flushes its queue.
    void release(const AudioOutput::MixLock &lock);

    // The file at `path` is to begin, as the song numbered `serial`, on the End of Track frame of the
    // song numbered `follows`.
    void cue(const QString &path, quint64 serial, quint64 follows);
    // No cued song begins (one that began already is past telling), and the latest song's end waits for
    // nothing more.
    void withdrawCue();

private:
    // A stream at the output's rate: one made at another goes first.
    void prepareAtOutputRate();

    ThreadAffinity ui_;
    AudioOutput &output_;
    PlayerVoice &voice_;
    std::unique_ptr<MidiStream> stream_;
    int rate_ = 0; // the rate stream_ renders at
    bool playing_ = false;
};

} // namespace tombolix
