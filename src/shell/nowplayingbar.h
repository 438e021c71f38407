#pragma once

#include "shell/nowsounding.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace tombolix {

class Engine;
class SongTagCache;

// The strip under the main window's seeded controls that shows and steers what plays: a pause/resume
// button, the song now sounding (in Both mode both, the last started first), how far into it the
// listener is and its length ("m:ss / m:ss", as the media controls' Position and length), a position
// slider that shows that position and seeks the song the bar names first (in Both mode the one started
// last, as the media controls do), when it is let go and at each step of the keys (arrows kStepSeconds,
// Page Up/Down kPageSeconds, Home/End), and a volume slider (the engine's Volume, as the media controls
// set it).
//
// While it is seen and a song plays it redraws once a second of sound, just after the heard position
// passes a whole second, and never less than kRedrawMs apart; it holds no timer while nothing plays,
// while paused, or while it is not seen (hidden, its window minimised or in the tray). A redraw asks the
// player only for the position: it sets the time text only when it reads otherwise and moves the
// position slider only when its handle lands on another pixel, so it paints just what changed; what
// names the songs is worked out again when the songs or their tags change, not on each redraw.
//
// Threading: UI thread only.
class NowPlayingBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRedrawMs = 500;
    // What the position slider's keys step, in seconds.
    static constexpr int kStepSeconds = 5;
    static constexpr int kPageSeconds = 30;

    NowPlayingBar(Engine &engine, SongTagCache &tags, int width, QWidget *parent = nullptr);
    ~NowPlayingBar() override;

    // "m:ss" (minutes run past 59: "75:03"); "-:--" for an unknown length.
    static QString clockText(qint64 micros);
    // The line that names the songs sounding: each by its title, otherwise its file name.
    QString songText() const { return songText_; }
    QString timeText() const;
    // True while the bar's redraw timer runs.
    bool ticking() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Everything again: the songs sounding, their names, the named song's length and the position.
    void refresh();
    // The position of the song named first, as the redraw timer shows it.
    void refreshPosition();
    void refreshVolume();
    void followRunning();
    void scheduleRedraw();
    void setElidedSong();
    // The song named first goes on from where the position slider stands.
    void seekToSlider();

    Engine &engine_;
    SongTagCache &tags_;
    SoundingOrder order_;
    QPushButton *pause_ = nullptr;
    QLabel *song_ = nullptr;
    QLabel *time_ = nullptr;
    QSlider *position_ = nullptr;
    QSlider *volume_ = nullptr;
    QTimer *redraw_ = nullptr;
    QString songText_;
    // What the song label was last cut from, and to what width: the cut is redone only when one changes.
    QString elidedFrom_;
    int elidedWidth_ = -1;
    // The song the position is of: empty while nothing sounds.
    std::optional<Kind> named_;
    qint64 heard_ = 0;
    qint64 length_ = -1;
};

} // namespace tombolix
