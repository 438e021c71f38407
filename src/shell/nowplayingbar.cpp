#include "shell/nowplayingbar.h"

#include "engine/engine.h"
#include "player/mediaplayer.h"
#include "tags/songtags.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

// Between the songs' names on the one line, the one started last first.
const QString kSongSeparator = u"  \u00b7  "_s;

} // namespace

NowPlayingBar::NowPlayingBar(Engine &engine, SongTagCache &tags, int width, QWidget *parent)
    : QWidget(parent), engine_(engine), tags_(tags) {
    setObjectName(u"NowPlayingBar"_s);
    setFixedWidth(width);
    setAccessibleName(u"Now Playing"_s);

    pause_ = new QPushButton(u"Pause"_s, this);
    pause_->setObjectName(u"NowPlayingPause"_s);
    pause_->setAutoDefault(false);
    // Space and Enter on the button, P and C in the window: no letter of its own.
    song_ = new QLabel(this);
    song_->setObjectName(u"NowPlayingSong"_s);
    song_->setAccessibleName(u"Song"_s);
    song_->setTextFormat(Qt::PlainText);
    song_->setMinimumWidth(1);
    time_ = new QLabel(this);
    time_->setObjectName(u"NowPlayingTime"_s);
    time_->setAccessibleName(u"Position and length"_s);
    time_->setTextFormat(Qt::PlainText);
    // Of a fixed size, as wide as the longest it reads for an ordinary song: a new text then asks for no
    // new layout of the window, only for the label to be painted again.
    time_->setText(u"00:00 / 00:00"_s);
    time_->setFixedSize(time_->fontMetrics().horizontalAdvance(time_->text()) + 2, time_->sizeHint().height());
    time_->clear();
    position_ = new QSlider(Qt::Horizontal, this);
    position_->setObjectName(u"NowPlayingPosition"_s);
    position_->setAccessibleName(u"Position"_s);
    // It takes input while the song it shows can be moved (refresh()).
    position_->setEnabled(false);
    position_->setRange(0, 0);
    position_->setSingleStep(kStepSeconds);
    position_->setPageStep(kPageSeconds);
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setObjectName(u"NowPlayingVolume"_s);
    volume_->setAccessibleName(u"Volume"_s);
    volume_->setRange(0, 100);
    volume_->setPageStep(10);
    volume_->setFixedWidth(width / 4);
    volume_->setFocusPolicy(Qt::TabFocus);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(4, 2, 4, 4);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    grid->addWidget(pause_, 0, 0);
    grid->addWidget(song_, 0, 1, 1, 2);
    grid->addWidget(time_, 1, 0);
    grid->addWidget(position_, 1, 1);
    grid->addWidget(volume_, 1, 2);
    grid->setColumnStretch(1, 1);

    redraw_ = new QTimer(this);
    redraw_->setSingleShot(true);
    redraw_->setTimerType(Qt::PreciseTimer);
    connect(redraw_, &QTimer::timeout, this, [this] {
        refresh();
        scheduleRedraw();
    });

    connect(pause_, &QPushButton::clicked, this, [this] {
        if (engine_.isPaused())
            engine_.Resume();
        else
            engine_.Pause();
    });
    // Dragged, the song moves once, where the slider is let go; a key or a click beside the handle moves
    // it at once.
    connect(position_, &QSlider::sliderReleased, this, &NowPlayingBar::seekToSlider);
    connect(position_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove && action != QAbstractSlider::SliderNoAction &&
            !position_->isSliderDown())
            seekToSlider();
    });
    connect(volume_, &QSlider::valueChanged, this, [this](int percent) {
        Options options = engine_.options();
        if (std::lround(options.Volume * 100.0) == percent)
            return; // the slider following the engine, not the user
        options.Volume = percent / 100.0;
        engine_.setOptions(options);
    });
    connect(&engine_, &Engine::optionsChanged, this, &NowPlayingBar::refreshVolume);
    connect(&engine_, &Engine::runningChanged, this, &NowPlayingBar::followRunning);
    connect(&engine_, &Engine::nowPlayingChanged, this, [this](Kind kind, const QString &path) {
        if (!path.isEmpty())
            order_.started(kind);
        refresh();
    });
    connect(&tags_, &SongTagCache::tagsRead, this, &NowPlayingBar::refresh);

    refreshVolume();
    followRunning();
}

NowPlayingBar::~NowPlayingBar() {
    if (window() != this)
        window()->removeEventFilter(this);
}

QString NowPlayingBar::clockText(qint64 micros) {
    if (micros < 0)
        return u"-:--"_s;
    const qint64 seconds = micros / 1000000;
    return u"%1:%2"_s.arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString NowPlayingBar::timeText() const {
    return clockText(heard_) + u" / "_s + clockText(length_);
}

bool NowPlayingBar::ticking() const {
    return redraw_->isActive();
}

void NowPlayingBar::refresh() {
    QStringList names;
    const std::vector<Kind> sounding = engine_.isPlaying() ? order_.sounding(engine_) : std::vector<Kind>{};
    for (Kind kind : sounding) {
        const QString path = engine_.nowPlaying(kind);
        names.append(songTitle(tags_.find(path).value_or(SongTags{}), path));
    }
    songText_ = names.join(kSongSeparator);
    song_->setToolTip(names.join(u'\n'));
    song_->setAccessibleDescription(songText_);
    setElidedSong();

    heard_ = 0;
    length_ = -1;
    if (!sounding.empty()) {
        const Kind named = sounding.front();
        heard_ = heardPosition(engine_, tags_, named);
        length_ = tags_.find(engine_.nowPlaying(named)).value_or(SongTags{}).lengthMicros;
    }
    time_->setText(sounding.empty() ? QString() : timeText());
    // The slider counts seconds, as the text does: it moves (and is drawn again) once a second at most.
    // Held by the user, it stays where the user has it.
    position_->setEnabled(!sounding.empty() && length_ > 0 &&
                          engine_.mediaPlayer(sounding.front()).seekable());
    if (!position_->isSliderDown()) {
        position_->setRange(0, length_ > 0 ? int(length_ / 1000000) : 0);
        position_->setValue(int(heard_ / 1000000));
    }
    position_->setAccessibleDescription(sounding.empty() ? QString() : timeText());
}

void NowPlayingBar::seekToSlider() {
    const std::optional<Kind> named = engine_.isPlaying() ? order_.named(engine_) : std::nullopt;
    if (!named)
        return;
    // Asked in the action's signal, the slider has moved and its value not yet followed.
    engine_.Seek(*named, qint64(position_->sliderPosition()) * 1000000);
    refresh();
    if (redraw_->isActive())
        scheduleRedraw(); // the next whole second of the new position
}

void NowPlayingBar::refreshVolume() {
    const int percent = int(std::lround(engine_.options().Volume * 100.0));
    if (volume_->value() != percent)
        volume_->setValue(percent);
}

// Playing, seen and not paused: the position moves, so the bar redraws; otherwise nothing moves and no
// timer runs.
void NowPlayingBar::followRunning() {
    const bool playing = engine_.isPlaying();
    const bool paused = engine_.isPaused();
    pause_->setEnabled(playing);
    pause_->setText(paused ? u"Resume"_s : u"Pause"_s);
    const bool seen = isVisible() && !window()->isMinimized();
    refresh();
    if (playing && !paused && seen) {
        if (!redraw_->isActive())
            scheduleRedraw();
    } else {
        redraw_->stop();
    }
}

// The text and the slider change once a second of sound heard: the next redraw is just after the next
// whole second, so the bar wakes once a second, and never sooner than kRedrawMs after the last time.
void NowPlayingBar::scheduleRedraw() {
    constexpr qint64 kPastTheSecondMs = 15;
    const qint64 toNextSecond = 1000 - (heard_ / 1000) % 1000 + kPastTheSecondMs;
    redraw_->start(int(std::clamp<qint64>(toNextSecond, kRedrawMs, 1000 + kPastTheSecondMs)));
}

void NowPlayingBar::setElidedSong() {
    song_->setText(song_->fontMetrics().elidedText(songText_, Qt::ElideRight, std::max(song_->width(), 1)));
}

void NowPlayingBar::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The window's minimising is told to the window, not to its children.
    window()->installEventFilter(this);
    followRunning();
}

void NowPlayingBar::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    redraw_->stop();
}

void NowPlayingBar::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    setElidedSong();
}

bool NowPlayingBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        followRunning();
    return QWidget::eventFilter(watched, event);
}

} // namespace tombolix
