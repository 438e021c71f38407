#pragma once

#include "shell/nowsounding.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace tombolix {


// The desktop's media-player interface (MPRIS2) over the session bus, so media keys, playerctl and
// desktop shells can drive Tombolix: org.mpris.MediaPlayer2.tombolix at /org/mpris/MediaPlayer2.
//
// Threading: UI thread only; D-Bus calls arrive through the event loop. The context of a call (to refuse
// it with an error) is the service's: Qt D-Bus keeps it on the object the adaptors serve.
class MprisService : public QObject, public QDBusContext {
    Q_OBJECT
public:
    struct Window {
        std::function<void()> raise; // bring the window up, out of the tray if need be
        std::function<void()> quit;  // run the exit sequence
    };

    // `tags`: the cache the window names its songs from, so a song's file is read once for every view;
    // null: one of its own.
    MprisService(Engine &engine, Window window, SongTagCache *tags = nullptr, QObject *parent = nullptr);
    ~MprisService() override;

    // Registers the object and claims the service name; false when there is no bus (the program runs on
    // without media controls). A second instance takes "tombolix.instance<pid>", as MPRIS asks.
    bool registerOn(QDBusConnection connection);
    QString serviceName() const { return serviceName_; }

    // What the adaptors expose.
    Engine &engine() const { return engine_; }
    const Window &window() const { return window_; }
    QString playbackStatus() const;
    QString loopStatus() const;
    void setLoopStatus(const QString &status);
    bool shuffle() const;
    void setShuffle(bool on);
    // The volume as set (0 to 1), stored with the settings; the window hands it to the output.
    double volume() const;
    void setVolume(double volume);
    QVariantMap metadata() const;
    // Microseconds into the song Metadata names, as heard; 0 when nothing plays.
    qint64 position() const;
    bool canGoNextOrPrevious() const;
    // A song plays that can be moved (MPRIS CanSeek).
    bool canSeek() const;
    // MPRIS Seek: `offset` microseconds from the position heard (negative: back).
    void seekBy(qint64 offset);
    // MPRIS SetPosition: to `position` microseconds into the song, if `track` is its id.
    void setPosition(const QDBusObjectPath &track, qint64 position);

    // The file:// URL of the file a list entry names, as the player opens it: a relative entry (and one
    // that starts with "~" or "file:", which the player takes literally too) from the current folder,
    // every byte of the name kept.
    static QString fileUrl(const QString &path);

private:
    void announce(const QString &interface, const QVariantMap &changed);
    void songStarted(Kind kind, const QString &path);
    void checkForChanges();
    void checkSoon();
    // The song Metadata names: the one that started last of those sounding.
    std::optional<Kind> namedKind() const;
    // Moves the song `kind`'s player sounds to `position` and says so (Seeked) while it plays on.
    void seekTo(Kind kind, qint64 position);

    Engine &engine_;
    Window window_;
    QDBusConnection connection_{QString()};
    QString serviceName_;
    bool registered_ = false;
    // What was last announced, so PropertiesChanged names only what really changed.
    QVariantMap announced_;
    SongTagCache *tags_; // the window's, or a child of this one
    // Which player started a song last, and how many songs each has started (the track ids).
    SoundingOrder order_;
    quint64 starts_[2] = {0, 0};
    bool checkPosted_ = false;
};

} // namespace tombolix
