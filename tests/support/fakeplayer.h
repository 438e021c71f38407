#pragma once

#include "mediaplayer.h"
#include "messagesink.h"
#include "randomsource.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <utility>
#include <vector>

namespace tombolix::testing {

// Finished notifications waiting for the "event loop": tests drain them by hand, so a notification is
// never delivered inside the command that caused it.
class NotificationQueue {
public:
    void post(MediaPlayer *player, int code) { queue_.emplace_back(player, code); }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    // Delivers one notification; those it causes wait their turn.
    bool deliverOne();
    // Delivers until nothing is left or `limit` notifications went out; returns how many went out.
    int drain(int limit = 10000);

private:
    std::deque<std::pair<MediaPlayer *, int>> queue_;
};

// A player that records what it is told and behaves as the contract says: one notification per "Play",
// raised when the test ends the song or when "Stop", "Close" or a new "Open" ends it.
class FakePlayer final : public MediaPlayer {
public:
    FakePlayer(QString name, NotificationQueue &queue, QStringList &log)
        : name_(std::move(name)), queue_(queue), log_(log) {}

    void setFileName(const QString &path) override { fileName_ = path; }
    void setFrom(qint64 position) override { from_ = position; }
    void setSilent(bool silent) override { silent_ = silent; }
    void setCommand(QStringView command) override;

    // The song that is playing runs out.
    void endSong();

    bool isPlaying() const { return playing_; }
    bool silent() const { return silent_; }
    qint64 from() const { return from_; }
    // Files started, in order.
    const QStringList &played() const { return played_; }

private:
    void end();

    QString name_;
    NotificationQueue &queue_;
    QStringList &log_;
    QString fileName_;
    QString openFile_;
    qint64 from_ = -1;
    bool silent_ = true;
    bool playing_ = false;
    QStringList played_;
};

class RecordingMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &title) override { shown.emplace_back(text, title); }
    std::vector<std::pair<QString, QString>> shown;
};

// Draws from a script; when the script runs out, repeats `fallback`.
class ScriptedRandom final : public RandomSource {
public:
    double draw() override;
    std::deque<double> script;
    double fallback = 0.0;
    int draws = 0;
};

} // namespace tombolix::testing
