#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace tombolix {

// What the renderer needs to know about a Standard MIDI File before FluidSynth plays it: that FluidSynth's
// own reader will accept it, and where its End of Track falls in time. The scan walks the file the way
// FluidSynth 2.3 reads it (same event framing, same running-status rules, same meta-event length checks),
// so a file accepted here is a file FluidSynth loads, and the length computed here is the length it plays.
class MidiSong {
public:
    // A point where the tempo changes: from `tick` on, a quarter note lasts `usPerQuarter` microseconds.
    struct TempoPoint {
        qint64 tick = 0;
        qint64 usPerQuarter = 500000;
        double seconds = 0; // time of `tick` from the start of the song
    };

    // No song plays longer than this; a file whose tempo map says otherwise is crafted, not music.
    static constexpr double kMaxLengthSeconds = 24 * 3600.0;

    // How much a song may ask of the synthesizer at once. FluidSynth sends every event due within one
    // of its 64-frame blocks in that block, however many there are, and each note-on starts voices (a
    // few dozen queued parameter changes each), so a file can pack minutes of work, and a flood of
    // "Ringbuffer full" complaints, into one instant. Music never comes near these: more notes starting
    // together than the synthesizer's 256 voices cannot all sound, and a full General MIDI set-up of all
    // sixteen channels is a few hundred controller changes (the event limit counts every event the player
    // sends on, system exclusive and text too). A file past either, in any window of
    // kDensityWindowSeconds of its time line, is refused like a broken one rather than thinned out, so
    // every song that plays is played exactly as written.
    static constexpr double kDensityWindowSeconds = 0.01;
    static constexpr int kMaxNoteOnsPerWindow = 256;
    static constexpr int kMaxEventsPerWindow = 1024;

    // Reads a whole file: an SMF of format 0 or 1, or one wrapped in RIFF RMID, at most kMaxLengthSeconds
    // long and within the density limits above. Nothing for anything else.
    static std::optional<MidiSong> read(const QByteArray &file);
    // True when the first bytes are an SMF header ("MThd") or a RIFF RMID header.
    static bool looksLikeMidi(const QByteArray &head);

    // The bare SMF (unwrapped from RMID), as FluidSynth is given it.
    const QByteArray &smf() const { return smf_; }
    int division() const { return division_; }
    // The End of Track of the longest track, in ticks and in seconds through the tempo map.
    qint64 lengthTicks() const { return lengthTicks_; }
    // Events FluidSynth's player sends on as it plays: channel events (notes, controllers, programs,
    // pressure, bends), system exclusive messages, text and lyrics.
    qint64 eventsSent() const { return eventsSent_; }
    double lengthSeconds() const { return secondsAt(lengthTicks_); }

    double secondsAt(qint64 tick) const;
    qint64 tickAt(double seconds) const;

private:
    QByteArray smf_;
    int division_ = 0;
    qint64 lengthTicks_ = 0;
    qint64 eventsSent_ = 0;
    std::vector<TempoPoint> tempo_; // sorted, first at tick 0
};

} // namespace tombolix
