#pragma once

#include <QByteArray>
#include <QString>

namespace tombolix {
// Renders one player's MIDI songs through its own FluidSynth synthesizer at the output rate.
class MidiRenderer {
public:
    // UI thread. Creates the synthesizer; the SoundFont is loaded once per process and shared.
    explicit MidiRenderer(int sampleRate);
    ~MidiRenderer();
    // Any thread: true when the first bytes are a Standard MIDI File ("MThd") or RIFF RMID.
    static bool looksLikeMidi(const QByteArray &head);
    // UI thread: reads and checks the file. False for anything that is not a playable SMF 0/1 or RMID
    // (missing, unreadable, empty, corrupt, a folder). Replaces any prepared song not yet begun.
    bool prepare(const QString &path);
    // UI thread: the prepared song starts at the next render() call. (Sample-accurate start.)
    void begin();
    // UI thread: ends the current song: all notes off with a short release, never a click; released
    // notes ring on in the synthesizer.
    void stopSong();
    // Audio thread only, no allocation, no I/O, no lock the UI thread holds for long.
    // ADDS `frames` stereo float frames (interleaved L,R) into `out`. Sets `ended` true the first time the
    // song reaches its End of Track within this block (endedAtFrame = frame index within the block).
    void render(float *out, int frames, bool &ended, int &endedAtFrame);
    // UI thread, with the output stream paused: the device rate changed.
    void setSampleRate(int sampleRate);
};
} // namespace tombolix
