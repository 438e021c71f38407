#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusPendingCallWatcher;

namespace tombolix {

class Engine;
class SongTagCache;
enum class Kind;

// A desktop notification (org.freedesktop.Notifications) naming each song as it starts, by its title
// where its tags have one, otherwise its file name; each one replaces the last rather than stacking.
// `wanted` says whether the user wants one now (the window hidden in the tray, the option on); it is
// asked when a song starts and again when its name is known.
//
// Threading: UI thread only. The calls are asynchronous and at most one is in flight: a daemon that is
// slow or never answers cannot hold the UI thread, and the song that starts meanwhile waits for the
// answer (its id is the one to replace) or the call's time-out. Without a daemon on the bus nothing is
// shown and nothing is said.
class SongNotifier : public QObject {
    Q_OBJECT
public:
    SongNotifier(Engine &engine, SongTagCache &tags, QDBusConnection bus, std::function<bool()> wanted,
                 QObject *parent = nullptr);
    ~SongNotifier() override;

    // How long a call may wait for its answer before the next song is told without it.
    static constexpr int kCallTimeoutMs = 5000;

private:
    void songStarted(Kind kind, const QString &path);
    void tagsRead(const QString &path);
    void sendIfReady();
    void answered(QDBusPendingCallWatcher *call);

    Engine &engine_;
    SongTagCache &tags_;
    QDBusConnection bus_;
    std::function<bool()> wanted_;
    // The song to name next, until its tags are known and no call is in flight.
    struct Song {
        Kind kind;
        QString path;
    };
    std::optional<Song> waiting_;
    QDBusPendingCallWatcher *inFlight_ = nullptr;
    uint lastId_ = 0; // the daemon's id of the notification shown last, 0: none
};

} // namespace tombolix
