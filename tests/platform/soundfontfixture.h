#pragma once

// A SoundFont small enough to write in a test: one preset (bank 0, program 0) of one instrument that
// plays a looped square wave on every key, with a slow attack. It sounds nothing like a General MIDI
// piano, in its spectrum (odd harmonics only) and in its onsets (a quarter of a second to rise).

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <initializer_list>
#include <utility>

namespace tombolix::fixtures {

namespace sf2 {

inline QByteArray le16(int v) {
    QByteArray b(2, '\0');
    b[0] = char(v & 0xff);
    b[1] = char((v >> 8) & 0xff);
    return b;
}

inline QByteArray le32(quint32 v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}

inline QByteArray name20(const char *text) {
    QByteArray b(text);
    b.resize(20, '\0');
    return b;
}

inline QByteArray chunk(const char *id, const QByteArray &data) {
    QByteArray b = QByteArray(id, 4) + le32(quint32(data.size())) + data;
    if (data.size() % 2)
        b.append('\0');
    return b;
}

inline QByteArray list(const char *type, const QByteArray &chunks) {
    return chunk("LIST", QByteArray(type, 4) + chunks);
}

inline QByteArray gen(int oper, int amount) {
    return le16(oper) + le16(amount);
}

// The whole file, as bytes.
inline QByteArray squareSoundFont() {
    constexpr int kRate = 44100;
    constexpr int kPeriod = 100; // 441 Hz
    constexpr int kPeriods = 40;
    constexpr int kFrames = kPeriod * kPeriods;

    QByteArray samples;
    for (int i = 0; i < kFrames; ++i)
        samples += le16(i % kPeriod < kPeriod / 2 ? 12000 : -12000);
    samples += QByteArray(46 * 2, '\0'); // the zeros every sample is followed by

    const QByteArray info = chunk("ifil", le16(2) + le16(1)) + chunk("isng", QByteArray("EMU8000\0", 8)) +
                            chunk("INAM", QByteArray("Square test font\0", 18));
    const QByteArray sdta = chunk("smpl", samples);

    const QByteArray phdr = name20("Square") + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0) +
                            name20("EOP") + le16(0) + le16(0) + le16(1) + le32(0) + le32(0) + le32(0);
    const QByteArray pbag = le16(0) + le16(0) + le16(1) + le16(0);
    const QByteArray pmod(10, '\0');
    const QByteArray pgen = gen(41, 0) /* instrument 0 */ + gen(0, 0);
    const QByteArray inst = name20("Square") + le16(0) + name20("EOI") + le16(1);
    const QByteArray igenList = gen(34, -2400) /* attack: 0.25 s */ + gen(38, -3986) /* release: 0.1 s */ +
                                gen(54, 1) /* loops on */ + gen(53, 0) /* sample 0, last */;
    const QByteArray ibag = le16(0) + le16(0) + le16(4) + le16(0);
    const QByteArray imod(10, '\0');
    const QByteArray igen = igenList + gen(0, 0);
    const QByteArray shdr = name20("Square") + le32(0) + le32(kFrames) + le32(kPeriod) + le32(kFrames) +
                            le32(kRate) + QByteArray(1, char(69)) /* A4 (near enough) */ + QByteArray(1, '\0') +
                            le16(0) + le16(1) /* mono */ + name20("EOS") + QByteArray(26, '\0');
    const QByteArray pdta = chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", pmod) +
                            chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                            chunk("imod", imod) + chunk("igen", igen) + chunk("shdr", shdr);
    const QByteArray body = QByteArray("sfbk", 4) + list("INFO", info) + list("sdta", sdta) + list("pdta", pdta);
    return QByteArray("RIFF", 4) + le32(quint32(body.size())) + body;
}

} // namespace sf2

inline bool writeSquareSoundFont(const QString &path) {
    QFile file(path);
    const QByteArray bytes = sf2::squareSoundFont();
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace tombolix::fixtures
