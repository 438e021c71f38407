/*
 * Generates the sound and MIDI files that tests play or read, and measures what a recording holds.
 * Tone files, tagged or not, go through writeSound, which takes its samples from toneSample, so a
 * test can compute the same signal itself. The counting signal goes through writeStereoFloatFile,
 * and midiNote assembles its bytes by hand for writeBytes to store. The measurements read
 * interleaved stereo, where frame i of a channel is at 2 * i + channel, and they do not check
 * channel or range against the data. No state is kept between calls.
 */
#include "soundfixtures.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tombolix::testing {

// The phase comes from the frame number rather than from a running sum, so any frame can be
// computed alone and no error builds up. A frequency of 0 gives sin(0), which is silence. The
// channel must be an index into the tones.
double toneSample(const std::vector<Tone> &tones, int channel, int rate, long frame)
{
    const Tone &tone = tones[static_cast<std::size_t>(channel)];
    return tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * static_cast<double>(frame) / rate);
}

namespace {
bool writeSound(const QString &path, int format, int rate, const std::vector<Tone> &tones, long frames,
                const char *title, const char *artist)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(tones.size());
    info.format = format;
    // Turns down combinations libsndfile does not support before a file is created, an empty tone
    // list (no channels) among them.
    if (!sf_format_check(&info))
        return false;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    // Tags are set before the first sample so that they can go into the header. A null pointer
    // leaves that tag out.
    if (title)
        sf_set_string(file, SF_STR_TITLE, title);
    if (artist)
        sf_set_string(file, SF_STR_ARTIST, artist);
    std::vector<double> block(static_cast<std::size_t>(frames) * tones.size());
    for (long f = 0; f < frames; ++f) {
        for (int c = 0; c < info.channels; ++c)
            block[static_cast<std::size_t>(f) * tones.size() + static_cast<std::size_t>(c)] =
                toneSample(tones, c, rate, f);
    }
    // This call counts frames, not single samples: a stereo block of 100 frames holds 200 values
    // and returns 100.
    const sf_count_t written = sf_writef_double(file, block.data(), frames);
    // Closing comes first in the condition, so the file is closed even after a short write.
    return sf_close(file) == 0 && written == frames;
}
} // namespace

bool writeStereoFloatFile(const QString &path, int rate, const std::vector<float> &stereo)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    // An odd value at the end is half a frame and is dropped.
    const auto frames = static_cast<sf_count_t>(stereo.size() / 2);
    const bool written = sf_writef_float(file, stereo.data(), frames) == frames;
    return sf_close(file) == 0 && written;
}

bool writeCountingFile(const QString &path, int rate, int period, double amplitude, double seconds)
{
    const long frames = static_cast<long>(seconds * rate);
    std::vector<float> data(static_cast<std::size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
        // Taking the remainder first keeps the phase within one turn however long the file. With a
        // period of 100, frame 125 is at 25 / 100, a quarter turn: left is at its peak and right
        // at about 0. The period must not be 0.
        const double phase = 2.0 * std::numbers::pi * double(i % period) / period;
        data[2 * i] = static_cast<float>(amplitude * std::sin(phase));
        data[2 * i + 1] = static_cast<float>(amplitude * std::cos(phase));
    }
    return writeStereoFloatFile(path, rate, data);
}

bool writeToneFile(const QString &path, int format, int rate, const std::vector<Tone> &tones, long frames)
{
    return writeSound(path, format, rate, tones, frames, nullptr, nullptr);
}

bool writeTaggedFile(const QString &path, int format, int rate, long frames, const char *title,
                     const char *artist)
{
    return writeSound(path, format, rate, {{440.0, 0.05}}, frames, title, artist);
}

namespace {
// Writes the lowest `bytes` bytes of the value, highest first: 500000 in three bytes is 07 a1 20.
// Higher bits are dropped, and `bytes` may be 4 at most, the width of the value.
void appendBigEndian(QByteArray &out, quint32 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// MIDI's variable-length number: seven bits per byte, highest group first, with 0x80 set on every
// byte but the last. The groups come out lowest first, so they are collected and then copied
// backwards. 480 is 3 * 128 + 96 and becomes 83 60; 0 still gives one byte.
void appendVariableLength(QByteArray &out, quint32 value)
{
    QByteArray reversed;
    reversed.append(static_cast<char>(value & 0x7f));
    while ((value >>= 7) != 0)
        reversed.append(static_cast<char>(0x80 | (value & 0x7f)));
    for (auto it = reversed.crbegin(); it != reversed.crend(); ++it)
        out.append(*it);
}
} // namespace

QByteArray midiNote(int program, int key, double seconds, bool rmid)
{
    constexpr int kDivision = 480;
    constexpr quint32 kTempo = 500000; // microseconds per quarter note
    // Adding 0.5 rounds to the nearest tick: 0.2 s is 0.4 quarters, or 192 ticks.
    const auto ticks = static_cast<quint32>(seconds * 1e6 / kTempo * kDivision + 0.5);
    QByteArray track;
    track.append('\0'); // tempo
    track.append("\xff\x51\x03", 3);
    appendBigEndian(track, kTempo, 3);
    track.append('\0');
    track.append(static_cast<char>(0xc0));
    track.append(static_cast<char>(program));
    track.append('\0');
    track.append(static_cast<char>(0x90));
    track.append(static_cast<char>(key));
    track.append(static_cast<char>(100));
    appendVariableLength(track, ticks);
    track.append(static_cast<char>(0x80));
    track.append(static_cast<char>(key));
    track.append(static_cast<char>(64));
    track.append('\0');
    // The explicit length is needed because the event ends in a zero byte, which would otherwise
    // be taken as the end of the string.
    track.append("\xff\x2f\x00", 3);

    QByteArray smf("MThd");
    appendBigEndian(smf, 6, 4);
    appendBigEndian(smf, 0, 2); // format 0
    appendBigEndian(smf, 1, 2); // one track
    appendBigEndian(smf, kDivision, 2);
    smf.append("MTrk");
    appendBigEndian(smf, static_cast<quint32>(track.size()), 4);
    smf.append(track);
    if (!rmid)
        return smf;

    // RIFF stores its sizes lowest byte first, the reverse of the MIDI chunks above.
    auto littleEndian = [](QByteArray &out, quint32 value) {
        for (int i = 0; i < 4; ++i)
            out.append(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    QByteArray riff("RIFF");
    // Counts what follows this field: the form name (4), the data chunk's header (8), the song and
    // its padding. A 0.2 s note makes a 45-byte song, so 4 + 8 + 45 + 1 = 58. The data chunk's own
    // size stays 45, without the padding byte.
    littleEndian(riff, static_cast<quint32>(4 + 8 + smf.size() + (smf.size() & 1)));
    riff.append("RMIDdata");
    littleEndian(riff, static_cast<quint32>(smf.size()));
    riff.append(smf);
    if (smf.size() & 1)
        riff.append('\0');
    return riff;
}

double keyFrequency(int key)
{
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

SoundSpan soundSpan(const std::vector<float> &stereo, int channel, float quiet)
{
    SoundSpan span;
    long run = 0;
    for (long i = 0; i < static_cast<long>(stereo.size() / 2); ++i) {
        if (std::fabs(stereo[static_cast<std::size_t>(2 * i + channel)]) <= quiet) {
            ++run;
            continue;
        }
        // A quiet run counts only once a louder sample ends it, so silence before the first sound
        // and after the last is left out. For loudness 0 0 1 0 0 0 1 0, first is 2, last is 6 and
        // longestQuiet is 3.
        if (span.first >= 0)
            span.longestQuiet = std::max(span.longestQuiet, run);
        else
            span.first = i;
        run = 0;
        span.last = i;
    }
    return span;
}

double toneShare(const std::vector<float> &stereo, int channel, long begin, long end, double frequency,
                 int rate)
{
    const long n = end - begin;
    if (n <= 0)
        return 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0, total = 0.0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[static_cast<std::size_t>(2 * i + channel)];
        total += x * x;
        // Goertzel's recurrence needs only the two previous states, and after the loop those two
        // are enough to give the power at this one frequency.
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // A silent range has no energy to share, and dividing by it would fail.
    if (total <= 0.0)
        return 0.0;
    // |X(f)|^2 of a sine of amplitude A over n samples is (A n / 2)^2, its energy A^2 n / 2: the share
    // is |X|^2 * 2 / (n * energy).
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * power / (static_cast<double>(n) * total);
}

std::vector<double> toneSequence(const std::vector<float> &stereo, int channel, int rate,
                                 const std::vector<double> &candidates, double minShare, int minRun)
{
    constexpr long kWindow = 2048;
    const long frames = static_cast<long>(stereo.size() / 2);
    std::vector<double> sequence;
    double current = 0.0; // label of the run in progress; 0 for none
    int run = 0;
    // Windows do not overlap, and a remainder shorter than one window is ignored.
    for (long begin = 0; begin + kWindow <= frames; begin += kWindow) {
        double label = 0.0;
        // Starting from minShare makes it the threshold: a weaker candidate never sets a label,
        // and one that just reaches it does.
        double best = minShare;
        for (double candidate : candidates) {
            const double share = toneShare(stereo, channel, begin, begin + kWindow, candidate, rate);
            if (share >= best) {
                best = share;
                label = candidate;
            }
        }
        if (label == current) {
            ++run;
        } else {
            current = label;
            run = 1;
        }
        // Testing for equality adds a run once, when it reaches minRun, however long it goes on.
        // With minRun 2, the labels A A A 0 0 A A B B give A, B: the second A run matches the last
        // entry and is skipped. A run is never shorter than 1, so a minRun of 0 would add nothing.
        if (run == minRun && label != 0.0 && (sequence.empty() || sequence.back() != label))
            sequence.push_back(label);
    }
    return sequence;
}

double rms(const std::vector<float> &stereo, int channel, long begin, long end)
{
    if (end <= begin)
        return 0.0;
    double sum = 0.0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[static_cast<std::size_t>(2 * i + channel)];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

bool writeUndecodableFlac(const QString &path)
{
    if (!writeToneFile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, {{440.0, 0.3}}, 44100))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // "fLaC", its STREAMINFO block and a few bytes after it stay.
    constexpr qsizetype kKept = 50;
    if (bytes.size() <= kKept)
        return false;
    // The file keeps its size while everything past the kept bytes becomes zero, which leaves no
    // frame sync code to find.
    bytes.replace(kKept, bytes.size() - kKept, QByteArray(bytes.size() - kKept, '\0'));
    // Reading moved the position to the end, so without the seek the bytes would be appended.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

ShortMixedSet writeShortMixedSet(const QString &folder, int midiProgram, bool broken)
{
    struct Sound {
        const char *name;
        int format;
        int rate;
        int channels;
        double seconds;
    };
    const Sound sounds[] = {
        {"u8-22k-mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1, 0.4},
        {"s16-44k-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.5},
        {"s24-48k-mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1, 0.6},
        {"float-44k-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 0.45},
    };
    ShortMixedSet set;
    int n = 0;
    for (const Sound &s : sounds) {
        const QString path = folder + u'/' + QString::fromLatin1(s.name);
        // The counter advances for each file, written or not, so the pitches stay fixed at 330,
        // 440, 550 and 660 Hz. A format that cannot be written is left out of the list, which may
        // then hold fewer than four.
        if (writeToneFile(path, s.format, s.rate, std::vector<Tone>(size_t(s.channels), Tone{330.0 + 110.0 * n++, 0.3}),
                          long(s.seconds * s.rate)))
            set.sound.append(path);
    }
    for (int i = 0; i < 3; ++i) {
        set.midi.append(folder + QStringLiteral("/note%1.mid").arg(i));
        writeBytes(set.midi.back(), midiNote(midiProgram, 60 + i * 4, 0.2));
    }
    if (broken) {
        set.sound.append(folder + QStringLiteral("/broken.wav"));
        // The length of 16 is given because the size field contains zero bytes.
        writeBytes(set.sound.back(), QByteArray("RIFF\x10\x00\x00\x00WAVEjunk", 16));
        if (writeUndecodableFlac(folder + QStringLiteral("/nosync.flac")))
            set.sound.append(folder + QStringLiteral("/nosync.flac"));
    }
    return set;
}

} // namespace tombolix::testing
