#pragma once

// Small MIDI files written by the tests themselves.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <initializer_list>

namespace tombolix::fixtures {

// The SoundFont that tests which listen to instruments use, named so that they do not depend on which
// font the machine's default-GM.sf2 points at.
// The file comes with timgm6mb-soundfont, which setup.sh installs whatever the default font is.
inline QString testSoundFontPath() {
    return QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
}

inline QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

inline QByteArray le32(quint32 v) {
    QByteArray b(4, '\0');
    b[0] = char(v);
    b[1] = char(v >> 8);
    b[2] = char(v >> 16);
    b[3] = char(v >> 24);
    return b;
}

inline QByteArray vlq(quint32 v) {
    QByteArray b(1, char(v & 0x7f));
    while (v >>= 7) {
        b.prepend(char(0x80 | (v & 0x7f)));
    }
    return b;
}

inline QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int v : list) {
        b.append(char(v));
    }
    return b;
}

// One event with its delta time.
inline QByteArray ev(quint32 delta, std::initializer_list<int> data) {
    return vlq(delta) + bytes(data);
}

inline QByteArray noteOn(quint32 delta, int key, int ch = 0, int vel = 100) {
    return ev(delta, {0x90 | ch, key, vel});
}

inline QByteArray noteOff(quint32 delta, int key, int ch = 0) {
    return ev(delta, {0x80 | ch, key, 0});
}

inline QByteArray program(quint32 delta, int prog, int ch = 0) {
    return ev(delta, {0xc0 | ch, prog});
}

inline QByteArray tempo(quint32 delta, quint32 usPerQuarter) {
    return ev(delta, {0xff, 0x51, 0x03, int(usPerQuarter >> 16) & 0xff, int(usPerQuarter >> 8) & 0xff,
                      int(usPerQuarter) & 0xff});
}

inline QByteArray endOfTrack(quint32 delta) {
    return ev(delta, {0xff, 0x2f, 0x00});
}

inline QByteArray track(const QByteArray &events) {
    return "MTrk" + be32(quint32(events.size())) + events;
}

inline QByteArray smf(int format, int division, std::initializer_list<QByteArray> tracks) {
    QByteArray out =
        "MThd" + be32(6) + bytes({0, format, 0, int(tracks.size()), division >> 8, division & 0xff});
    for (const QByteArray &t : tracks) {
        out += track(t);
    }
    return out;
}

inline QByteArray rmid(const QByteArray &smfData) {
    QByteArray data = "data" + le32(quint32(smfData.size())) + smfData;
    if (smfData.size() % 2) {
        data.append('\0');
    }
    return "RIFF" + le32(quint32(4 + data.size())) + "RMID" + data;
}

constexpr int kOrgan = 19;   // steady tone, sounds at once, releases in about 0.2 s
constexpr int kStrings = 48; // slow release, about a second

// One A4 (440 Hz) held for `holdTicks`, End of Track `tailTicks` after the note-off; 480 ticks per quarter,
// default tempo (120 bpm), so 480 ticks = 0.5 s.
inline QByteArray a4Song(quint32 holdTicks = 960, quint32 tailTicks = 0, int prog = kOrgan) {
    return smf(0, 480, {program(0, prog) + noteOn(0, 69) + noteOff(holdTicks, 69) + endOfTrack(tailTicks)});
}

// A hostile file: after a program change, `k` note-off/note-on pairs of middle C at tick 0 in running
// status (`00 3C 00 00 3C 40`: delta 0, key, velocity 0; delta 0, key, velocity 64), then one 480-tick
// note and End of Track. Small, yet it asks the synthesizer for `k` voices in one instant.
inline QByteArray denseSong(qsizetype k) {
    QByteArray events = program(0, kOrgan) + noteOn(0, 0x3c, 0, 0x40);
    events.reserve(events.size() + k * 6 + 16);
    for (qsizetype i = 0; i < k; ++i) {
        events.append("\x00\x3c\x00\x00\x3c\x40", 6);
    }
    events += noteOff(480, 0x3c) + endOfTrack(0);
    return smf(0, 480, {events});
}

// `n` note-ons at tick 0 (every key of a channel, then the next channel), all released at `holdTicks`.
inline QByteArray chordSong(int n, quint32 holdTicks = 480) {
    QByteArray on, off;
    for (int i = 0; i < n; ++i) {
        on += noteOn(0, i % 128, (i / 128) % 16);
        off += noteOff(i == 0 ? holdTicks : 0, i % 128, (i / 128) % 16);
    }
    return smf(0, 480, {program(0, kOrgan) + on + off + endOfTrack(0)});
}

// `n` volume changes at tick 0 (channel after channel), then one note.
inline QByteArray controllerBurstSong(int n) {
    QByteArray events;
    for (int i = 0; i < n; ++i) {
        events += ev(0, {0xb0 | (i % 16), 7, 100 + i % 20});
    }
    return smf(0, 480, {events + noteOn(0, 69) + noteOff(480, 69) + endOfTrack(0)});
}

// `n` short notes one after another, `spacing` ticks apart, at `usPerQuarter`.
inline QByteArray runSong(int n, quint32 spacing, quint32 usPerQuarter = 500000) {
    QByteArray events = tempo(0, usPerQuarter);
    for (int i = 0; i < n; ++i) {
        events += noteOn(i == 0 ? 0 : spacing - 1, 60 + i % 24) + noteOff(1, 60 + i % 24);
    }
    return smf(0, 480, {events + endOfTrack(480)});
}

// The number of pairs that brings denseSong() up to the file size cap (8 MiB) less a few bytes.
constexpr qsizetype kDensePairsAtCap = (8 * 1024 * 1024 - 64) / 6;

inline bool writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace tombolix::fixtures
