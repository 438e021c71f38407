#pragma once

#include "engine/options.h"
#include "realtime/threadaffinity.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <vector>

namespace tombolix {

class MediaPlayer;
class MessageSink;
class RandomSource;

enum class Kind { MIDI = 0, WAV = 1 };

// "MIDI" or "WAV"; any other text names no player.
std::optional<Kind> kindFromText(QStringView text);
QString kindText(Kind kind);

// The playback engine: two song lists with their play orders and positions, the two players, starting
// and stopping, moving on when a song ends, Next and Previous. No widgets: the window is a view over it.
//
// Threading: UI thread only. The players' finished notifications arrive as queued events (MediaPlayer's
// contract), so a handler here never runs inside another.
class Engine : public QObject {
    Q_OBJECT
public:
    // Counts are signed 16-bit: no list holds more entries than this.
    static constexpr int kMaxEntries = 32767;
    // The play orders start with this many slots and grow with the lists.
    static constexpr int kInitialOrderSlots = 2049;

    Engine(MediaPlayer &midi, MediaPlayer &wav, MessageSink &messages, RandomSource &random,
           QObject *parent = nullptr);
    ~Engine() override;

    // --- Options and device marks -------------------------------------------------------------------
    const Options &options() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return options_;
    }
    void setOptions(const Options &options);
    // A device menu item: nothing when its mark is already set; otherwise it
    // becomes the only mark set and playback stops.
    void selectDevice(DeviceMode mode);

    // --- Song lists and play orders -----------------------------------------------------------------
    const QStringList &SelectedMIDIFileList() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[0].list;
    }
    const QStringList &SelectedWAVFileList() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[1].list;
    }
    const QStringList &songList(Kind kind) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[index(kind)].list;
    }
    // Replaces the song lists (the selection's ParseFileList); entries past kMaxEntries are dropped.
    // Always follow with CreateSongLists before the next playback decision.
    void setSongLists(QStringList midi, QStringList wav);
    void CreateSongLists();
    void ShuffleSongList(Kind kind);
    // Random Reshuffle's new order when a list starts over: every order equally likely among those that
    // do not begin with `heard` (the entry just heard), so no song plays twice in a row across the wrap
    // of a list of more than one; `heard` outside the list rules nothing out.
    void reshuffleAfter(Kind kind, int heard);

    const std::vector<qint16> &order(Kind kind) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[index(kind)].order;
    }
    qint16 position(Kind kind) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[index(kind)].position;
    }
    qint16 MIDIPosition() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[0].position;
    }
    qint16 WAVPosition() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[1].position;
    }
    bool PlayMIDIFlag() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[0].armed;
    }
    bool PlayWAVFlag() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[1].armed;
    }

    // --- Running state ------------------------------------------------------------------------------
    // Playing is the Start/Stop button reading "Stop".
    bool isPlaying() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return playing_;
    }
    QString commandCaption() const; // "Start" or "Stop"
    QString windowCaption() const;  // "Tombolix", "Tombolix - Playing..." or "Tombolix - Paused"
    // Paused: playing, with every sounding song held where it is heard until Resume.
    bool isPaused() const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return paused_;
    }
    // The song a player is sounding now, or empty.
    QString nowPlaying(Kind kind) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return sides_[index(kind)].nowPlaying;
    }
    // The player of `kind`, for views that ask it what it knows (the position heard).
    const MediaPlayer &mediaPlayer(Kind kind) const
    {
        TOMBOLIX_ASSERT_THREAD(ui_);
        return *sides_[index(kind)].player;
    }

    // --- Commands -----------------------------------------------------------------------------------
    void CommandButtonClicked();    // Start when stopped, Stop when playing
    void CommandReshuffleClicked(); // reshuffle both orders; stops a running playback
    void StartPlaying();
    void StopPlaying();
    void PlaySong(Kind kind, int position);
    void Next();
    void Previous();
    // Pause holds what plays (nothing while stopped or paused); Resume goes on from the frame heard.
    // Stop, Next, Previous, a device change and Reshuffle act from pause as while playing, and end it.
    void Pause();
    void Resume();
    // Start while stopped, Pause while playing, Resume while paused.
    void PlayPause();
    // The song `kind`'s player sounds goes on from `micros` into it (MediaPlayer::seekTo), paused or
    // not; past its end it ends, and the list moves on as at that end. Nothing while stopped or while
    // the player has nothing it can move. The list, the cue and the running state stay as they are.
    void Seek(Kind kind, qint64 micros);

    // The players' finished notifications (connected in the constructor).
    void HandleMIDIFinished(int code);
    void HandleWAVFinished(int code);
    // A player began the song it was cued with, at `path`, on the frame the current song ended
    // (MediaPlayer::cueBegan, connected in the constructor): the list moves on as at that song's end,
    // and the song that already sounds is taken as the one it moves on to, with no command for it.
    void HandleCueBegan(Kind kind, const QString &path);

    // The song this player is to play when the current playback's notification arrives, if no command
    // comes first; empty when it is to play none then. Once a command returns, each player was last cued
    // with this.
    // Never draws a random number itself: where moving on needs a draw that is not made yet (the shuffle
    // at a wrap with Reshuffle checked) it is empty. In Either mode the player for the next song is drawn
    // when a song starts (nextPick_), so the song after it is known while it plays: it is cued on the
    // player the draw picked, this one or the other, which then plays nothing until that song.
    QString expectedSong(Kind kind) const;

Q_SIGNALS:
    void optionsChanged();
    // The running state changed (started, stopped, paused or resumed): the captions and the visibility of
    // Next and Previous follow it.
    void runningChanged(bool playing);
    void nowPlayingChanged(tombolix::Kind kind, const QString &path);
    void songListsChanged();

private:
    // What the end of a song does to its list.
    enum class Step {
        Next,      // the slot after the current one
        Wrap,      // slot 0, order unchanged
        Reshuffle, // slot 0 of a freshly shuffled order
        End,       // the list stops
    };
    // The slot a start from a position really begins at, and the entry of the list it plays.
    struct Slot {
        int position;
        int song;
    };

    // Opened by every public command: when the outermost one returns, however it returns, the players
    // hear the cues that changed.
    class RecueOnReturn;

    static constexpr int index(Kind kind) { return static_cast<int>(kind); }
    MediaPlayer &player(Kind kind) const;
    void recue();
    Kind pickEither();
    // Either mode: the player drawn for the song after the one that started last, taken by the next
    // notification that moves the list on; drawn now when none is waiting.
    Kind takeNextPick();
    Step stepAfter(Kind kind) const;
    // Nothing when the list is empty.
    std::optional<Slot> slotFor(Kind kind, int position) const;
    void advance(Kind kind, void (Engine::*noRepeatAction)());
    void handleFinished(Kind kind, int code);
    // What the end of the song of `kind`'s player, answered with `code`, does to the lists.
    void moveOn(Kind kind, int code);
    // PlaySong of the song a player announced it began: the list follows with no command; false when
    // the song at `position` is another.
    bool adoptBegun(Kind kind, int position);
    // A failed song joins the record of songs nobody heard; true when it now holds every song of the
    // lists the device mode plays.
    bool noteFailure(Kind kind);
    void forgetFailures();
    void clearWavFlag();
    void arm(Kind kind);
    void back(Kind kind);
    void stopAndCloseBoth();
    void setPlaying(bool playing);
    void setNowPlaying(Kind kind, const QString &path);
    void stopIfStranded();
    void setPaused(bool paused);
    // A command that acts from pause as while playing ends the pause once the players have stopped.
    void endPause();
    void forgetOwed(Kind kind);

    // What the engine keeps for each player: its song list and play order, where the list is, and what
    // the player owes and was last given.
    struct Side {
        MediaPlayer *player = nullptr;
        QStringList list;
        std::vector<qint16> order;
        qint16 position = 0;
        bool armed = false; // the Play MIDI / Play WAV flag: the player may be started
        // Finished notifications still to come: one per playback not yet answered. When both players'
        // are zero while playing, nothing will ever move the engine on.
        int pending = 0;
        // Notifications still to come from playbacks that a stop ended: they end no song of the playback
        // running now, so they are dropped as they arrive, however soon a Start follows the stop.
        int stale = 0;
        QString nowPlaying;
        int song = -1; // the entry of its list the player was last given
        // The entries of the list that failed since playback started or a song was last heard, and how
        // many: when they hold every song in play, a whole pass went by in silence.
        std::vector<bool> failed;
        int failedCount = 0;
        QString cue; // the cue the player was last given
    };

    Side sides_[2];
    MessageSink &messages_;
    RandomSource &random_;
    Options options_;
    bool playing_ = false;
    bool paused_ = false;
    // Either mode: drawn when a song starts, for the song after it; dropped by Stop, Next and Previous,
    // which decide afresh what comes next.
    std::optional<Kind> nextPick_;
    // The song a player said it began, while the engine moves the list on from the end it followed.
    struct Begun {
        Kind kind;
        QString path;
    };
    std::optional<Begun> begun_;
    // How many public commands are running, one inside another.
    int commandDepth_ = 0;
    ThreadAffinity ui_; // the thread that made the engine: every member is for it
};

} // namespace tombolix
