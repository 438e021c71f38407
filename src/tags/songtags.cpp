#include "tags/songtags.h"

#include "base/filebytes.h"
#include "midi/midifile.h"
#include "midi/midirenderer.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace tombolix {

namespace {

// Tag text as people wrote it: UTF-8 where it is valid, otherwise the Latin-1 of older tools; control
// characters and runs of blanks are one blank.
QString tagText(QByteArrayView bytes)
{
    QString text = bytes.isValidUtf8() ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    return text.simplified();
}

// A variable-length quantity of the SMF; false past `end`.
bool readVarLen(const unsigned char *&p, const unsigned char *end, quint32 &value)
{
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end)
            return false;
        const unsigned char byte = *p++;
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// The first sequence or track name (meta event 03) of the first track of a bare SMF; empty when it has
// none before its first track ends.
QString firstTrackName(const QByteArray &smf)
{
    const auto *p = reinterpret_cast<const unsigned char *>(smf.constData());
    const unsigned char *const fileEnd = p + smf.size();
    if (smf.size() < 14)
        return {};
    p += 8 + ((quint32(p[4]) << 24) | (quint32(p[5]) << 16) | (quint32(p[6]) << 8) | p[7]);
    // Chunks of other kinds may stand before the first track; they are skipped, as readers do.
    while (fileEnd - p >= 8) {
        const quint32 length = (quint32(p[4]) << 24) | (quint32(p[5]) << 16) | (quint32(p[6]) << 8) | p[7];
        const unsigned char *body = p + 8;
        if (std::memcmp(p, "MTrk", 4) != 0) {
            if (length > quint32(fileEnd - body))
                return {};
            p = body + length;
            continue;
        }
        const unsigned char *end = body + std::min<qint64>(length, fileEnd - body);
        p = body;
        unsigned char running = 0;
        quint32 value = 0;
        while (p < end) {
            if (!readVarLen(p, end, value) || p >= end)
                return {};
            unsigned char status = *p;
            if (status >= 0x80)
                ++p;
            else if (running != 0)
                status = running;
            else
                return {};
            if (status == 0xFF) {
                if (p >= end)
                    return {};
                const unsigned char type = *p++;
                if (!readVarLen(p, end, value) || value > quint32(end - p))
                    return {};
                if (type == 0x03)
                    return tagText(QByteArrayView(p, value));
                if (type == 0x2F)
                    return {};
                p += value;
            } else if (status == 0xF0 || status == 0xF7) {
                if (!readVarLen(p, end, value) || value > quint32(end - p))
                    return {};
                p += value;
            } else if (status >= 0xF0) {
                return {}; // no other system message belongs in a file
            } else {
                running = status;
                p += (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            }
        }
        return {};
    }
    return {};
}

SongTags readMidiTags(const QString &path)
{
    QFile file;
    if (!openForReading(file, path) || file.size() > MidiRenderer::kMaxFileBytes)
        return {};
    const std::optional<MidiSong> song = MidiSong::read(file.read(MidiRenderer::kMaxFileBytes));
    if (!song)
        return {};
    SongTags tags;
    tags.title = firstTrackName(song->smf());
    tags.lengthMicros = std::llround(song->lengthSeconds() * 1e6);
    return tags;
}

SongTags readSampledTags(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(pathBytes(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    SongTags tags;
    if (const char *title = sf_get_string(file, SF_STR_TITLE))
        tags.title = tagText(title);
    if (const char *artist = sf_get_string(file, SF_STR_ARTIST))
        tags.artist = tagText(artist);
    if (info.samplerate > 0 && info.frames > 0 && info.frames < SF_COUNT_MAX)
        tags.lengthMicros = std::llround(double(info.frames) * 1e6 / info.samplerate);
    sf_close(file);
    return tags;
}

} // namespace

SongTags readSongTags(const QString &path)
{
    // Only regular files: reading a FIFO or a device would never end.
    if (!isPlainFile(path))
        return {};
    QFile head;
    if (!openForReading(head, path))
        return {};
    if (MidiRenderer::looksLikeMidi(head.read(16)))
        return readMidiTags(path);
    head.close();
    return readSampledTags(path);
}

QString songTitle(const SongTags &tags, const QString &path)
{
    if (!tags.title.isEmpty())
        return tags.title;
    return shownPath(QFileInfo(path).fileName());
}

// What a reading thread reports to: the cache while it lives. The lock keeps the cache from
// going away between the check and the post; the event posted to a cache that is then deleted is
// dropped with it.
struct SongTagCache::Link {
    QMutex mutex;
    SongTagCache *cache = nullptr;
};

SongTagCache::SongTagCache(QObject *parent) : QObject(parent), link_(std::make_shared<Link>())
{
    link_->cache = this;
}

SongTagCache::~SongTagCache()
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    QMutexLocker locker(&link_->mutex);
    link_->cache = nullptr;
}

std::optional<SongTags> SongTagCache::find(const QString &path)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    const auto it = tags_.constFind(path);
    if (it != tags_.cend())
        return *it;
    if (path.isEmpty() || pending_.contains(path))
        return std::nullopt;
    pending_.insert(path, true);
    // A thread of its own, never joined: a file on a share that stopped answering may hold it for ever,
    // and Qt's global pool would have the program's exit wait for it.
    std::thread([link = link_, path] {
        const SongTags tags = readSongTags(path);
        QMutexLocker locker(&link->mutex);
        if (link->cache) {
            QMetaObject::invokeMethod(
                link->cache, [cache = link->cache, path, tags] { cache->store(path, tags); },
                Qt::QueuedConnection);
        }
    }).detach();
    return std::nullopt;
}

void SongTagCache::store(const QString &path, const SongTags &tags)
{
    TOMBOLIX_ASSERT_THREAD(ui_);
    pending_.remove(path);
    if (tags_.size() >= kMaxEntries)
        tags_.clear();
    tags_.insert(path, tags);
    Q_EMIT tagsRead(path);
}

} // namespace tombolix
