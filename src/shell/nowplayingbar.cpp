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
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

// Between the songs' names on the one line, the one started last first.
const QString kSongSeparator = u"  \u00b7  "_s;

// The position slider counts seconds, and a long song moves its handle by a pixel only every few of
// them: a new value that leaves the handle on the pixel it was drawn at asks for no paint.
class PositionSlider : public QSlider {
public:
    using QSlider::QSlider;

protected:
    void sliderChange(SliderChange change) override {
        if (change == SliderValueChange && drawnAt_ == handleAt())
            return;
        QSlider::sliderChange(change);
    }
    void paintEvent(QPaintEvent *event) override {
        drawnAt_ = handleAt();
        QSlider::paintEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override {
        drawnAt_.reset(); // a new width paints the whole slider anyway
        QSlider::resizeEvent(event);
    }

private:
    QRect handleAt() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    }

    std::optional<QRect> drawnAt_;
};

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
    // Its text is cut to its width, again whenever that changes.
    song_->installEventFilter(this);
    time_ = new QLabel(this);
    time_->setObjectName(u"NowPlayingTime"_s);
    time_->setAccessibleName(u"Position and length"_s);
    time_->setTextFormat(Qt::PlainText);
    // Of a fixed size, as wide as the longest it reads for an ordinary song: a new text then asks for no
    // new layout of the window, only for the label to be painted again.
    time_->setText(u"00:00 / 00:00"_s);
    time_->setFixedSize(time_->fontMetrics().horizontalAdvance(time_->text()) + 2, time_->sizeHint().height());
    time_->clear();
    position_ = new PositionSlider(Qt::Horizontal, this);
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
    redraw_->setObjectName(u"NowPlayingRedraw"_s);
    redraw_->setSingleShot(true);
    // Coarse: it may be run with the thread's other timers; scheduleRedraw() leaves room for its slack.
    redraw_->setTimerType(Qt::CoarseTimer);
    connect(redraw_, &QTimer::timeout, this, [this] {
        refreshPosition();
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
    if (const QString text = names.join(kSongSeparator); text != songText_) {
        songText_ = text;
        song_->setToolTip(names.join(u'\n'));
        song_->setAccessibleDescription(songText_);
        setElidedSong();
    }

    named_ = sounding.empty() ? std::nullopt : std::optional<Kind>(sounding.front());
    length_ = named_ ? tags_.find(engine_.nowPlaying(*named_)).value_or(SongTags{}).lengthMicros : -1;
    // Held by the user, the slider stays where the user has it.
    if (!position_->isSliderDown())
        position_->setRange(0, length_ > 0 ? int(length_ / 1000000) : 0);
    refreshPosition();
}

void NowPlayingBar::refreshPosition() {
    heard_ = named_ ? heardPosition(engine_, tags_, *named_) : 0;
    // A sound file can be moved once it is heard, which comes after the song is named.
    position_->setEnabled(named_ && length_ > 0 && engine_.mediaPlayer(*named_).seekable());
    // The slider counts seconds, as the text does: each changes once a second at most.
    if (const QString shown = named_ ? timeText() : QString(); shown != time_->text()) {
        time_->setText(shown);
        position_->setAccessibleDescription(shown);
    }
    if (!position_->isSliderDown())
        position_->setValue(int(heard_ / 1000000));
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
// A coarse timer may fire up to a twentieth of its interval early (and as late): the interval asked
// is long enough that even an early one comes after the second, and after kRedrawMs.
void NowPlayingBar::scheduleRedraw() {
    constexpr qint64 kPastTheSecondMs = 5;
    const auto leavingSlack = [](qint64 ms) { return (ms * 20 + 18) / 19; };
    const qint64 toNextSecond = 1000 - (heard_ / 1000) % 1000 + kPastTheSecondMs;
    redraw_->start(int(std::max(leavingSlack(toNextSecond), leavingSlack(kRedrawMs))));
}

void NowPlayingBar::setElidedSong() {
    const int width = std::max(song_->width(), 1);
    if (songText_ == elidedFrom_ && width == elidedWidth_)
        return;
    elidedFrom_ = songText_;
    elidedWidth_ = width;
    song_->setText(song_->fontMetrics().elidedText(songText_, Qt::ElideRight, width));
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

bool NowPlayingBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        followRunning();
    if (watched == song_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)) {
        elidedWidth_ = -1; // the same width in another font cuts elsewhere
        setElidedSong();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tombolix
