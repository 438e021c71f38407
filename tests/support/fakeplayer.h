#pragma once

#include "engine/engine.h"
#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "player/mediaplayer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace tombolix::testing {

// Notifications waiting for the "event loop" (finished, and cueBegan when `began` names a path): tests
// drain them by hand, so a notification is never delivered inside the command that caused it.
class NotificationQueue {
public:
    void post(MediaPlayer *player, int code) { queue_.push_back({player, code, {}}); }
    void postBegan(MediaPlayer *player, const QString &path) { queue_.push_back({player, 0, path}); }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    // How many of the waiting notifications are `player`'s.
    std::size_t count(const MediaPlayer *player) const {
        return static_cast<std::size_t>(std::count_if(
            queue_.begin(), queue_.end(), [player](const auto &entry) { return entry.player == player; }));
    }
    // The player whose notification goes out next, or null.
    MediaPlayer *next() const { return queue_.empty() ? nullptr : queue_.front().player; }
    // Delivers one notification; those it causes wait their turn.
    bool deliverOne();
    // Delivers until nothing is left or `limit` notifications went out; returns how many went out.
    int drain(int limit = 10000);

private:
    struct Entry {
        MediaPlayer *player;
        int code;
        QString began;
    };
    std::deque<Entry> queue_;
};

// A player that records what it is told and behaves as the contract says: one notification per "Play",
// raised when the test ends the song or when "Stop", "Close" or a new "Open" ends it. Each command goes
// to `log` as `logPrefix` + command, so several parts can share one log and a test can check the order.
// Cues are hints, not commands: they are kept apart from the log. A file named in `broken` fails as the
// real players fail one that cannot play: its "Play" is answered kFailed, with nothing to stop.
// Notifications carry the codes the real players give: kEnded, kStopped or kFailed.
//
// Where the notification goes is chosen by the constructor:
// - with a NotificationQueue it waits there until the test drains the queue (nothing drained, nothing
//   delivered);
// - without one it is posted to the Qt event loop, for tests that drive a window and let events run.
class FakePlayer final : public MediaPlayer {
public:
    FakePlayer(QString logPrefix, NotificationQueue &queue, QStringList &log)
        : prefix_(std::move(logPrefix)), queue_(&queue), log_(log) {}
    FakePlayer(QString logPrefix, QStringList &log) : prefix_(std::move(logPrefix)), log_(log) {}

    void setFileName(const QString &path) override { fileName_ = path; }
    void setFrom(qint64 position) override { from_ = position; }
    void setSilent(bool silent) override { silent_ = silent; }
    void setCommand(PlayerCommand command) override;
    // How far into its song the listener is, as the test sets it (`heard`).
    qint64 heardMicros() const override { return heard; }
    // A seek moves `heard` there and is kept in `seeks`; a song that plays can be moved.
    void seekTo(qint64 micros) override
    {
        seeks.push_back(micros);
        heard = micros;
    }
    bool seekable() const override { return playing_; }
    std::vector<qint64> seeks;
    void setCue(const QString &path) override
    {
        cue_ = path;
        ++cueCalls_;
    }

    // The song that is playing runs out.
    void endSong();
    // The song that is playing runs out and the cued one begins on its frame, as the real players do:
    // cueBegan comes in place of its finished, and the cued song plays. Nothing when nothing is cued.
    void beginCue();
    // The song `other` plays runs out and this player's cue, given while it played nothing, begins on
    // its frame: this player's cueBegan comes first, then `other`'s finished.
    void beginCueAfter(FakePlayer &other);

    QStringList broken;
    qint64 heard = -1;

    bool isPlaying() const { return playing_; }
    bool silent() const { return silent_; }
    qint64 from() const { return from_; }
    // Files started, in order.
    const QStringList &played() const { return played_; }
    // The last cue given, and how many were given.
    const QString &cue() const { return cue_; }
    int cueCalls() const { return cueCalls_; }

private:
    void end(int code);
    void post(int code);
    void postBegan(const QString &path);

    QString prefix_;
    NotificationQueue *queue_ = nullptr;
    QStringList &log_;
    QString fileName_;
    QString openFile_;
    qint64 from_ = -1;
    bool silent_ = true;
    bool playing_ = false;
    QStringList played_;
    QString cue_;
    int cueCalls_ = 0;
};

struct Message {
    QString text;
    QString title;
    bool operator==(const Message &) const = default;
};

class RecordingMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &title) override { shown.append({text, title}); }
    QList<Message> shown;
};

// Draws from a script; when the script runs out, repeats `fallback`.
class ScriptedRandom final : public RandomSource {
public:
    double draw() override;
    std::deque<double> script;
    double fallback = 0.0;
    int draws = 0;
};

// An engine over two fake players whose notifications wait in `queue`, sharing one log ("MIDI:Play").
struct EngineRig {
    EngineRig() : EngineRig(nullptr) {}
    // The engine draws from `draws` in place of the scripted source.
    explicit EngineRig(RandomSource &draws) : EngineRig(&draws) {}

    NotificationQueue queue;
    QStringList log;
    FakePlayer midi{QStringLiteral("MIDI:"), queue, log};
    FakePlayer wav{QStringLiteral("WAV:"), queue, log};
    RecordingMessages messages;
    ScriptedRandom random;
    Engine engine;

private:
    explicit EngineRig(RandomSource *draws) : engine(midi, wav, messages, draws ? *draws : random) {}
};

} // namespace tombolix::testing
