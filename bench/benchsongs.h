/*
 * Builds MIDI files and WAV files in memory and writes them to disk for the benchmark programs.
 * The MIDI builders gather events at absolute ticks in whatever order is handy, and smf0 sorts
 * them and turns them into one track of delta times. The WAV builders compute interleaved 16-bit
 * samples and leave the header to pcmWav. Nothing is kept between calls, so the same arguments
 * give the same bytes.
 */
#pragma once

// Songs and sounds the benchmarks write for themselves.

#include <QByteArray>
#include <QFile>
#include <QString>

#include "midifixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace tombolix::bench {

// Lowest byte first, as RIFF wants: le(0x1234, 2) gives 34 12. Bytes above the n-th are dropped; n
// must not exceed 4, the width of v.
inline QByteArray le(quint32 v, int n) {
    QByteArray b;
    for (int i = 0; i < n; ++i) {
        b.append(char(v >> (8 * i)));
    }
    return b;
}

// The tick counts from the start of the song, not from the event before; the bytes carry no delta
// time.
struct Event {
    quint32 tick;
    QByteArray bytes;
};

inline QByteArray smf0(std::vector<Event> events, int division = 480) {
    // Stable, so events on one tick keep the order they were pushed in: a program change stays
    // ahead of the first note, and a note-off ahead of an End of Track pushed after it.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.tick < b.tick; });
    QByteArray track;
    quint32 last = 0;
    for (const Event &e : events) {
        // Sorting keeps this unsigned difference from wrapping: ticks 0, 460, 480 become deltas 0,
        // 460, 20.
        track += fixtures::vlq(e.tick - last) + e.bytes;
        last = e.tick;
    }
    return fixtures::smf(0, division, {track});
}

inline QByteArray bytes3(int a, int b, int c) {
    return QByteArray(1, char(a)) + char(b) + char(c);
}

// One organ note, loud, held for `holdSeconds`, End of Track at `lengthSeconds` (120 bpm, 480 per quarter).
inline QByteArray organNote(int key, double holdSeconds, double lengthSeconds) {
    // Two quarters a second times 480 ticks, so 1.5 s is tick 1440.
    const auto ticks = [](double s) { return quint32(std::lround(s * 960)); };
    // The explicit lengths matter where a message holds a zero byte, which would otherwise end the
    // string early.
    return smf0({{0, QByteArray("\xc0\x13", 2)},
                 {0, bytes3(0xb0, 7, 127)},
                 {0, bytes3(0x90, key, 127)},
                 {ticks(holdSeconds), bytes3(0x80, key, 0)},
                 {ticks(lengthSeconds), QByteArray("\xff\x2f\x00", 3)}});
}

// About a minute of busy General MIDI: piano chords, a string pad, bass, a flute line and drums.
inline QByteArray busySong(int bars) {
    std::vector<Event> ev;
    const quint32 q = 480, bar = 4 * q;
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    ev.push_back({0, QByteArray("\xc0\x00", 2)});
    ev.push_back({0, QByteArray("\xc1\x30", 2)});
    ev.push_back({0, QByteArray("\xc2\x21", 2)});
    ev.push_back({0, QByteArray("\xc3\x49", 2)});
    for (int b = 0; b < bars; ++b) {
        const auto &ch = chords[b % 4];
        // A bar is 1920 ticks, two seconds at the default tempo, so 30 bars last a minute.
        const quint32 t0 = quint32(b) * bar;
        for (int beat = 0; beat < 4; ++beat) {
            for (int k : ch) {
                ev.push_back({t0 + beat * q, bytes3(0x90, k, 80)});
                // Released 20 ticks before the next beat, so a key is up before it is struck
                // again.
                ev.push_back({t0 + beat * q + q - 20, bytes3(0x80, k, 0)});
            }
        }
        for (int k : ch) {
            ev.push_back({t0, bytes3(0x91, k - 12, 60)});
            ev.push_back({t0 + bar - 10, bytes3(0x81, k - 12, 0)});
        }
        for (int e = 0; e < 8; ++e) {
            // Alternates the root two octaves down with the fifth above it: 36 and 43 in the first
            // bar.
            const int k = ch[0] - 24 + (e % 2 ? 7 : 0);
            ev.push_back({t0 + e * q / 2, bytes3(0x92, k, 100)});
            ev.push_back({t0 + e * q / 2 + q / 2 - 10, bytes3(0x82, k, 0)});
            // Walks the chord tones an octave up, every fourth note two semitones higher: 72, 76,
            // 79, 74 to begin with.
            const int m = ch[e % 3] + 12 + (e % 4 == 3 ? 2 : 0);
            ev.push_back({t0 + e * q / 2, bytes3(0x93, m, 90)});
            ev.push_back({t0 + e * q / 2 + q / 2 - 30, bytes3(0x83, m, 0)});
        }
        for (int s = 0; s < 16; ++s) {
            const quint32 t = t0 + s * q / 4;
            ev.push_back({t, bytes3(0x99, 42, 70)});
            if (s % 8 == 0) {
                ev.push_back({t, bytes3(0x99, 36, 110)});
            }
            if (s % 8 == 4) {
                ev.push_back({t, bytes3(0x99, 38, 100)});
            }
        }
    }
    ev.push_back({quint32(bars) * bar, QByteArray("\xff\x2f\x00", 3)});
    return smf0(std::move(ev));
}

// A RIFF WAVE file around 16-bit stereo PCM `data`.
inline QByteArray pcmWav(const QByteArray &data, int rate) {
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes plus the
    // data. A frame is 4 bytes, two channels of two.
    return QByteArray("RIFF") + le(quint32(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
           le(2, 2) + le(quint32(rate), 4) + le(quint32(rate * 4), 4) + le(4, 2) + le(16, 2) + "data" +
           le(quint32(data.size()), 4) + data;
}

// 16-bit PCM stereo WAV of a steady tone (starting at its crest, so its first sample is not silent).
inline QByteArray toneWav(double hz, double seconds, int rate, double amplitude = 0.5) {
    const int frames = int(std::lround(seconds * rate));
    QByteArray data;
    data.reserve(frames * 4);
    for (int i = 0; i < frames; ++i) {
        // An amplitude above 1 would not fit 16 bits.
        const auto s =
            qint16(std::lround(32767 * amplitude * std::cos(2 * std::numbers::pi * hz * i / rate)));
        data += le(quint16(s), 2) + le(quint16(s), 2);
    }
    return pcmWav(data, rate);
}

// Something like music for the WAV player: a chord with a slow tremolo, at CD rate so it is resampled.
inline QByteArray musicWav(double seconds) {
    const int rate = 44100, frames = int(seconds * rate);
    QByteArray data;
    data.reserve(frames * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double x = 0;
        for (double hz : {220.0, 277.2, 329.6, 440.0}) {
            // The tremolo swings between 0.4 and 1.0 every two seconds; four voices of 0.12 stay
            // within 0.48, clear of clipping.
            x += 0.12 * std::sin(2 * std::numbers::pi * hz * t) *
                 (0.7 + 0.3 * std::sin(2 * std::numbers::pi * 0.5 * t));
        }
        const auto s = qint16(std::lround(32767 * x));
        // The right channel is the left inverted, so the two differ but are equally loud.
        data += le(quint16(s), 2) + le(quint16(qint16(-s)), 2);
    }
    return pcmWav(data, rate);
}

inline void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    // Opening this way empties an existing file, so a path can be reused for the next song. A
    // short write counts as failure.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
}

} // namespace tombolix::bench
