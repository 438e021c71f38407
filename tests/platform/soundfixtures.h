#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// Sound files written by the tests themselves, and the measurements the tests make on what comes out.
namespace tombolix::testing {

// A sine per channel: frequency in Hz (0 for silence) and peak amplitude.
struct Tone {
    double frequency = 440.0;
    double amplitude = 0.5;
};

// The exact signal written for channel `channel`, frame `frame`, before the file's own quantisation.
double toneSample(const std::vector<Tone> &tones, int channel, int rate, long frame);

// Writes `frames` frames of one tone per channel with libsndfile in `format` (SF_FORMAT_* major|minor).
// Returns false when this libsndfile cannot write that format.
bool writeToneFile(const QString &path, int format, int rate, const std::vector<Tone> &tones, long frames);

// A counting signal: float stereo whose left channel is a sine and right channel the cosine of a phase
// that turns once every `period` frames, so that each frame's place in the turn can be read back from
// the pair alone (its angle), at any level. Each channel peaks at `amplitude`.
bool writeCountingFile(const QString &path, int rate, int period, double amplitude, double seconds);
// Interleaved stereo float frames as a float WAV at `rate`.
bool writeStereoFloatFile(const QString &path, int rate, const std::vector<float> &stereo);

// The same with one quiet tone and, where given, a title and an artist in the file's tags.
bool writeTaggedFile(const QString &path, int format, int rate, long frames, const char *title,
                     const char *artist);

// A Standard MIDI File (format 0, 480 ticks per quarter at 120 beats per minute) that plays one note
// of `key` on `program` for `seconds`, then ends its track. With `rmid`, wrapped in a RIFF RMID file.
QByteArray midiNote(int program, int key, double seconds, bool rmid = false);

// The frequency of MIDI key `key` in equal temperament (69 is 440 Hz).
double keyFrequency(int key);

// Writes raw bytes.
void writeBytes(const QString &path, const QByteArray &bytes);

// A FLAC file whose header reads and whose audio does not: every frame after the header has lost its
// sync (as a damaged download). False when this libsndfile cannot write FLAC.
bool writeUndecodableFlac(const QString &path);

// The set very short lists once stood still on: four sound files of 0.4-0.6 s over 22.05, 44.1 and 48
// kHz, u8, s16, s24 and float, mono and stereo, and three one-note MIDI files of 0.2 s on `midiProgram`,
// written into `folder`; with `broken`, also a file that is no sound at all and one that decodes nothing.
struct ShortMixedSet {
    QStringList sound;
    QStringList midi;
};
ShortMixedSet writeShortMixedSet(const QString &folder, int midiProgram, bool broken);

// Share of one channel's energy over interleaved stereo frames [begin, end) that lies at `frequency`
// (Goertzel): about 1.0 for a pure sine at that frequency, near 0 for other tones or noise.
double toneShare(const std::vector<float> &stereo, int channel, long begin, long end, double frequency,
                 int rate);

// The tones heard one after another in one channel: the frames are cut into windows, a window is
// labelled with the candidate frequency that holds the largest share of its energy when that share
// reaches `minShare`, and every run of at least `minRun` windows with one label gives one entry (a
// label that comes back after silence or noise, with no other tone between, is not repeated).
std::vector<double> toneSequence(const std::vector<float> &stereo, int channel, int rate,
                                 const std::vector<double> &candidates, double minShare, int minRun = 2);

// Where one channel sounds: its first and last sample louder than `quiet` (in magnitude), and the longest
// run of samples no louder than that between them. `first` is -1 when nothing is louder.
struct SoundSpan {
    long first = -1;
    long last = -1;
    long longestQuiet = 0;
    long frames() const { return first < 0 ? 0 : last + 1 - first; }
};
SoundSpan soundSpan(const std::vector<float> &stereo, int channel, float quiet);

// Root mean square of one channel over [begin, end).
double rms(const std::vector<float> &stereo, int channel, long begin, long end);

} // namespace tombolix::testing
