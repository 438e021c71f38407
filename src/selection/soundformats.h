#pragma once

#include <QString>
#include <QStringList>

namespace tombolix {

// What the sampled-sound decoder (libsndfile) reads, as file name extensions, asked of the library at
// run time so that a newer one adds its formats by itself.

// One major format as the library names it, with the extension it gives and the subtypes it can decode.
struct SoundFormat {
    int format = 0;   // SF_FORMAT_* major format
    QString extension; // the library's extension, lower case ("wav", "aiff", "oga", "m1a")
    bool opus = false; // the Ogg container can hold Opus (the library lists that subtype)
};

// The major formats the library in use reports, in its order.
QList<SoundFormat> librarySoundFormats();

// The extensions a user finds on files of `formats`, upper case, each once, "WAV" first and then in the
// library's order: the library's own, with the names the same container goes by on real files ("OGG" and
// "OPUS" for the library's "oga", "MP3" and "MP2" for its "m1a", "AIF" and "AIFC" for "aiff"). Headerless raw audio is left out: the decoder needs
// its layout told and cannot open it by name alone.
QStringList soundFileExtensions(const QList<SoundFormat> &formats);

// soundFileExtensions of the library in use, asked once.
const QStringList &soundFileExtensions();

} // namespace tombolix
