#pragma once

#include "realtime/threadaffinity.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tombolix {

// What a song file says about itself, for the places that name what plays: the tray tip, the desktop
// notification and the media controls.
struct SongTags {
    QString title;            // empty: the file has none
    QString artist;           // empty: the file has none
    qint64 lengthMicros = -1; // -1: unknown (a file the player could not read either)
    bool operator==(const SongTags &) const = default;
};

// Reads the tags of the file at `path` (a name in the byte-preserving form of filebytes.h). Sampled
// sound through libsndfile: WAV INFO chunks, the Vorbis comments of FLAC and Ogg, ID3 where libsndfile
// reads it. MIDI: the first sequence or track name of the first track. Anything else, or a file that
// cannot be read, gives empty tags. Reads the file, a MIDI file whole (at most the player's 8 MiB), so
// it belongs off the UI thread: SongTagCache runs it on a worker.
SongTags readSongTags(const QString &path);

// The name to show for a song: its title where the tags have one, otherwise its file name without the
// folder.
QString songTitle(const SongTags &tags, const QString &path);

// The tags of the songs the program names, read on a worker thread as they are first asked for.
//
// Threading: UI thread only. Each reading runs on a thread of its own that nobody joins (a file on a
// share that went away may hold it for ever); its result comes back through the event loop, announced
// by `tagsRead`.
class SongTagCache : public QObject {
    Q_OBJECT
public:
    explicit SongTagCache(QObject *parent = nullptr);
    ~SongTagCache() override;

    // The tags of `path` when they have been read; otherwise nothing, and they are being read now.
    std::optional<SongTags> find(const QString &path);

Q_SIGNALS:
    // The tags of `path` are known now.
    void tagsRead(const QString &path);

private:
    struct Link;
    void store(const QString &path, const SongTags &tags);

    // Songs read so far; a long list read through is forgotten now and then rather than kept for ever.
    static constexpr int kMaxEntries = 512;
    QHash<QString, SongTags> tags_;
    QHash<QString, bool> pending_;
    std::shared_ptr<Link> link_;
    ThreadAffinity ui_; // the thread that made the cache
};

} // namespace tombolix
