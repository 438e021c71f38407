/*
 * Builds the list of file name extensions for sampled sounds by asking libsndfile what it
 * supports. librarySoundFormats queries the library, the one-argument soundFileExtensions works
 * only on the list it is given, and the overload without arguments joins the two and keeps the
 * answer.
 */
#include "selection/soundformats.h"

#include <sndfile.h>

using namespace Qt::StringLiterals;

namespace tombolix {

QList<SoundFormat> librarySoundFormats()
{
    // Opus is a subtype, not a major format, so it must be settled before the major formats are
    // walked below.
    bool opus = false;
    int subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    for (int i = 0; i < subtypes; ++i) {
        SF_FORMAT_INFO info{};
        // The command reads the index from info.format and overwrites it with the format code; 0
        // means success.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &info, sizeof info) == 0 &&
            (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
            opus = true;
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    QList<SoundFormat> formats;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr)
            continue;
        formats.append({info.format & SF_FORMAT_TYPEMASK, QString::fromLatin1(info.extension).toLower(),
                        opus && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG});
    }
    return formats;
}

QStringList soundFileExtensions(const QList<SoundFormat> &formats)
{
    // "WAV" is there even when `formats` is empty, and the library's own "wav" is then dropped as
    // a duplicate.
    QStringList extensions{u"WAV"_s};
    const auto add = [&extensions](const QString &extension) {
        const QString upper = extension.toUpper();
        if (!upper.isEmpty() && !extensions.contains(upper))
            extensions.append(upper);
    };
    for (const SoundFormat &format : formats) {
        if (format.format == SF_FORMAT_RAW)
            continue;
        if (format.format == SF_FORMAT_OGG) {
            // The library calls Ogg audio "oga"; files in the wild say "ogg", and "opus" for Opus.
            add(u"ogg"_s);
            // An Ogg entry with Opus and extension "oga" thus adds OGG, OGA, OPUS in that order.
            add(format.extension);
            if (format.opus)
                add(u"opus"_s);
            continue;
        }
        if (format.format == SF_FORMAT_MPEG) {
            // The library names MPEG audio "m1a"; its files are nearly all "mp3", some "mp2".
            add(u"mp3"_s);
            add(u"mp2"_s);
        }
        add(format.extension);
        if (format.format == SF_FORMAT_AIFF) {
            add(u"aif"_s);
            add(u"aifc"_s);
        }
    }
    return extensions;
}

const QStringList &soundFileExtensions()
{
    // Built on the first call; the returned reference stays good afterwards.
    static const QStringList extensions = soundFileExtensions(librarySoundFormats());
    return extensions;
}

} // namespace tombolix
