// The now-playing bar: what it names, the position and length it shows, its sliders and buttons, and
// when it keeps a timer, over the window with recording players whose heard position the test sets.

#include "shell/nowplayingbar.h"
#include "shellfakes.h"
#include "soundfixtures.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>
#include <sndfile.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

using testing::midiNote;
using testing::writeBytes;
using testing::writeTaggedFile;

constexpr int kRate = 8000;
constexpr long kSeventyFiveSeconds = 75L * kRate;
// A song long enough that a second moves the position slider's handle by less than a pixel.
constexpr int kLongRate = 1000;
constexpr long kHalfAnHour = 1800L * kLongRate;

struct Bar {
    Rig rig;
    QTemporaryDir dir;
    QString wav, midi;
    NowPlayingBar *bar = nullptr;

    explicit Bar(bool trayThere = true, int rate = kRate, long frames = kSeventyFiveSeconds) {
        EXPECT_TRUE(dir.isValid());
        wav = dir.filePath(u"take one.wav"_s);
        midi = dir.filePath(u"untitled tune.mid"_s);
        EXPECT_TRUE(writeTaggedFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, frames, "Seventy-Five", nullptr));
        writeBytes(midi, midiNote(0, 60, 2.0));
        rig.build(QString(), [&](Rig &r) { r.tray->supported = trayThere; });
        rig.form->engine().setSongLists({midi}, {wav});
        rig.form->engine().CreateSongLists();
        rig.form->show();
        bar = rig.form->findChild<NowPlayingBar *>(u"NowPlayingBar"_s);
        EXPECT_NE(bar, nullptr);
    }
    template <typename T> T *part(const QString &name) { return bar->findChild<T *>(name); }
    void device(const QString &name) { item(*rig.form, name)->trigger(); }
};

TEST(NowPlayingBar, ClockTextIsMinutesAndSeconds) {
    struct Case {
        qint64 micros;
        const char *text;
    };
    const Case cases[] = {{-1, "-:--"},           {0, "0:00"},          {999999, "0:00"},
                          {59999999, "0:59"},     {60000000, "1:00"},   {75000000, "1:15"},
                          {3599000000, "59:59"},  {4503000000, "75:03"}};
    for (const Case &c : cases)
        EXPECT_EQ(NowPlayingBar::clockText(c.micros), QLatin1StringView(c.text)) << c.micros;
}

// The position the bar shows is what the player says is heard, no further than the song's length.
TEST(NowPlayingBar, PositionAndLengthFollowTheSoundHeard) {
    Bar b;
    b.device(u"WAVDeviceSelect"_s);
    b.rig.form->engine().StartPlaying();
    auto *time = b.part<QLabel>(u"NowPlayingTime"_s);
    auto *slider = b.part<QSlider>(u"NowPlayingPosition"_s);
    ASSERT_TRUE(time && slider);
    QTRY_COMPARE_WITH_TIMEOUT(b.bar->songText(), u"Seventy-Five"_s, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(slider->isEnabled(), 5000); // the song can be moved: it seeks
    struct Case {
        qint64 heard;
        const char *text;
        int sliderSeconds;
    };
    const Case cases[] = {
        {-1, "0:00 / 1:15", 0},            // not heard yet
        {0, "0:00 / 1:15", 0},
        {1500000, "0:01 / 1:15", 1},
        {61000000, "1:01 / 1:15", 61},
        {75000000, "1:15 / 1:15", 75},
        {90000000, "1:15 / 1:15", 75},     // the clock runs on to the end being heard
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        b.rig.wav->heard = c.heard;
        // Shown at the bar's next redraw, by its own timer.
        QTRY_COMPARE_WITH_TIMEOUT(time->text(), QLatin1StringView(c.text), 5000);
        EXPECT_EQ(b.bar->timeText(), QLatin1StringView(c.text));
        EXPECT_EQ(slider->maximum(), 75);
        EXPECT_EQ(slider->value(), c.sliderSeconds);
    }
    b.rig.form->engine().StopPlaying();
    drainEvents();
    EXPECT_EQ(time->text(), QString());
    EXPECT_EQ(b.bar->songText(), QString());
    EXPECT_EQ(slider->value(), 0);
}

// The redraw timer is coarse and may fire a twentieth of its interval early: it is set so that even then
// it comes after the heard position passes its next whole second (the text then changes with that one
// redraw) and no sooner than kRedrawMs, and not much later than that second.
TEST(NowPlayingBar, RedrawComesJustAfterTheNextWholeSecond) {
    Bar b;
    b.device(u"WAVDeviceSelect"_s);
    b.rig.form->engine().StartPlaying();
    auto *time = b.part<QLabel>(u"NowPlayingTime"_s);
    auto *redraw = b.bar->findChild<QTimer *>(u"NowPlayingRedraw"_s);
    ASSERT_TRUE(time && redraw);
    // The tags read and the song heard: from here on only the timer redraws.
    QTRY_COMPARE_WITH_TIMEOUT(time->text(), u"0:00 / 1:15"_s, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(b.part<QSlider>(u"NowPlayingPosition"_s)->isEnabled(), 5000);
    struct Case {
        qint64 heard;
        const char *text;
    };
    const Case cases[] = {
        {1200000, "0:01 / 1:15"}, // 800 ms to the next second
        {2950000, "0:02 / 1:15"}, // 50 ms: kRedrawMs holds it back
        {3500000, "0:03 / 1:15"},
        {4000000, "0:04 / 1:15"}, // just on a second: the whole next one
        {5999000, "0:05 / 1:15"},
        {61400000, "1:01 / 1:15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        b.rig.wav->heard = c.heard;
        QTRY_COMPARE_WITH_TIMEOUT(time->text(), QLatin1StringView(c.text), 5000);
        // The heard position stands still here, so the timer is the one set from c.heard.
        ASSERT_TRUE(redraw->isActive());
        const qint64 toNextSecond = 1000 - (c.heard / 1000) % 1000;
        const qint64 earliest = redraw->interval() - redraw->interval() / 20;
        EXPECT_GT(earliest, toNextSecond) << "an early redraw would still show the second before";
        EXPECT_GE(earliest, NowPlayingBar::kRedrawMs);
        EXPECT_LE(redraw->interval(), std::max<qint64>(toNextSecond, NowPlayingBar::kRedrawMs) * 11 / 10)
            << "the redraw is not aligned to the second";
    }
}

// The position slider counts seconds; a second that leaves its handle on the same pixel (a long song)
// paints nothing, one that moves the handle paints it where it now is.
TEST(NowPlayingBar, PositionSliderIsDrawnAgainOnlyWhenItsHandleMoves) {
    Bar b(true, kLongRate, kHalfAnHour);
    b.device(u"WAVDeviceSelect"_s);
    b.rig.form->engine().StartPlaying();
    auto *time = b.part<QLabel>(u"NowPlayingTime"_s);
    auto *slider = b.part<QSlider>(u"NowPlayingPosition"_s);
    ASSERT_TRUE(time && slider);
    QTRY_COMPARE_WITH_TIMEOUT(slider->maximum(), 1800, 5000);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(b.rig.form.get()));

    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    slider->installEventFilter(&counter);
    QImage drawn = slider->grab().toImage();
    int still = 0, moved = 0;
    struct Case {
        int seconds;
        const char *text;
    };
    const Case cases[] = {{100, "1:40 / 30:00"}, {101, "1:41 / 30:00"}, {102, "1:42 / 30:00"},
                          {900, "15:00 / 30:00"}, {901, "15:01 / 30:00"}, {1799, "29:59 / 30:00"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        b.rig.wav->heard = qint64(c.seconds) * 1000000;
        QTRY_COMPARE_WITH_TIMEOUT(time->text(), QLatin1StringView(c.text), 5000);
        drainEvents();
        EXPECT_EQ(slider->value(), c.seconds);
        const int paints = std::exchange(counter.paints, 0);
        const QImage now = slider->grab().toImage();
        counter.paints = 0; // the grab's own
        if (now == drawn) {
            ++still;
            EXPECT_EQ(paints, 0) << "painted with the handle where it was";
        } else {
            ++moved;
            EXPECT_GE(paints, 1) << "the handle moved and was not drawn again";
        }
        drawn = now;
    }
    // Both kinds were seen, or the cases prove nothing on this slider's width.
    EXPECT_GT(still, 0);
    EXPECT_GT(moved, 0);
}

// The song's name is cut to the width of its label, and cut again when the label's font changes.
TEST(NowPlayingBar, SongNameIsCutToItsLabelAgainWhenItsFontChanges) {
    Bar b;
    b.device(u"WAVDeviceSelect"_s);
    b.rig.form->engine().StartPlaying();
    auto *song = b.part<QLabel>(u"NowPlayingSong"_s);
    ASSERT_TRUE(song);
    QTRY_COMPARE_WITH_TIMEOUT(song->text(), u"Seventy-Five"_s, 5000);
    const QFont ordinary = song->font();
    QFont huge = ordinary;
    huge.setPixelSize(song->width()); // no twelve letters fit
    song->setFont(huge);
    EXPECT_TRUE(song->text().endsWith(u'\u2026')) << song->text().toStdString();
    EXPECT_LE(song->fontMetrics().horizontalAdvance(song->text()), song->width());
    EXPECT_EQ(b.bar->songText(), u"Seventy-Five"_s);
    song->setFont(ordinary);
    EXPECT_EQ(song->text(), u"Seventy-Five"_s);
}

// The position slider seeks the song named: where a drag lets it go (once, not on the way), and at each
// key's step from where it stands; in Both mode the song started last; nothing while stopped.
TEST(NowPlayingBar, PositionSliderSeeksOnReleaseAndOnKeySteps) {
    Bar b;
    b.device(u"WAVDeviceSelect"_s);
    Engine &engine = b.rig.form->engine();
    engine.StartPlaying();
    auto *slider = b.part<QSlider>(u"NowPlayingPosition"_s);
    auto *time = b.part<QLabel>(u"NowPlayingTime"_s);
    ASSERT_TRUE(slider && time);
    b.rig.wav->heard = 10000000;
    QTRY_COMPARE_WITH_TIMEOUT(time->text(), u"0:10 / 1:15"_s, 5000);
    ASSERT_TRUE(slider->isEnabled());

    struct Key {
        Qt::Key key;
        qint64 to; // microseconds
        const char *shown;
    };
    const Key keys[] = {
        {Qt::Key_Right, 15000000, "0:15 / 1:15"},
        {Qt::Key_PageUp, 45000000, "0:45 / 1:15"},
        {Qt::Key_Left, 40000000, "0:40 / 1:15"},
        {Qt::Key_PageDown, 10000000, "0:10 / 1:15"},
        {Qt::Key_Home, 0, "0:00 / 1:15"},
        {Qt::Key_End, 75000000, "1:15 / 1:15"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.shown);
        const std::size_t before = b.rig.wav->seeks.size();
        QTest::keyClick(slider, k.key);
        ASSERT_EQ(b.rig.wav->seeks.size(), before + 1);
        EXPECT_EQ(b.rig.wav->seeks.back(), k.to);
        EXPECT_EQ(time->text(), QLatin1StringView(k.shown)) << "the new position is shown at once";
        EXPECT_EQ(slider->value(), int(k.to / 1000000));
    }

    // A drag: nothing on the way, one seek where it is let go; the position heard meanwhile does not
    // pull the handle from under the pointer.
    b.rig.wav->heard = 5000000;
    const std::size_t before = b.rig.wav->seeks.size();
    slider->setSliderDown(true);
    for (int at : {20, 30, 42}) {
        slider->triggerAction(QAbstractSlider::SliderMove);
        slider->setSliderPosition(at);
    }
    QTest::qWait(NowPlayingBar::kRedrawMs * 3);
    EXPECT_EQ(slider->sliderPosition(), 42) << "the redraw moved the handle the user holds";
    EXPECT_EQ(b.rig.wav->seeks.size(), before) << "sought before the handle was let go";
    slider->setSliderDown(false);
    ASSERT_EQ(b.rig.wav->seeks.size(), before + 1);
    EXPECT_EQ(b.rig.wav->seeks.back(), 42000000);
    EXPECT_TRUE(b.bar->ticking()) << "the redraws go on after a seek";
    EXPECT_TRUE(b.rig.midi->seeks.empty());

    engine.StopPlaying();
    drainEvents();
    EXPECT_FALSE(slider->isEnabled()) << "nothing to seek while stopped";
}

// In Both mode both songs, the one that started last first; by title, otherwise by file name.
TEST(NowPlayingBar, BothModeNamesBothSongsTheLastStartedFirst) {
    Bar b;
    b.device(u"BothDevicesSelect"_s);
    QSignalSpy starts(&b.rig.form->engine(), &Engine::nowPlayingChanged);
    b.rig.form->engine().StartPlaying();
    QStringList started;
    for (const QList<QVariant> &start : starts) {
        if (!start.at(1).toString().isEmpty())
            started.prepend(start.at(0).value<Kind>() == Kind::WAV ? u"Seventy-Five"_s : u"untitled tune.mid"_s);
    }
    ASSERT_EQ(started.size(), 2);
    const QString expected = started.join(u"  \u00b7  "_s);
    QTRY_COMPARE_WITH_TIMEOUT(b.bar->songText(), expected, 5000);
    // The position is the named song's: the one that started last.
    const bool wavFirst = started.first() == u"Seventy-Five"_s;
    (wavFirst ? b.rig.wav : b.rig.midi)->heard = 2000000;
    (wavFirst ? b.rig.midi : b.rig.wav)->heard = 9000000;
    QTRY_VERIFY_WITH_TIMEOUT(b.bar->timeText().startsWith(u"0:02 / "_s), 5000);
    // The slider moves the song it shows, the one that started last, and only that one.
    ASSERT_TRUE(wavFirst) << "the engine starts the MIDI player first";
    auto *slider = b.part<QSlider>(u"NowPlayingPosition"_s);
    QTRY_VERIFY_WITH_TIMEOUT(slider->isEnabled(), 5000);
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(b.rig.wav->seeks.size(), 1u);
    EXPECT_EQ(b.rig.wav->seeks.back(), 7000000);
    EXPECT_TRUE(b.rig.midi->seeks.empty());
}

// The volume slider is the engine's Volume, as the media controls set it; the pause button pauses and
// resumes, and does nothing while stopped.
TEST(NowPlayingBar, VolumeSliderAndPauseButtonSteerTheEngine) {
    Bar b;
    Engine &engine = b.rig.form->engine();
    auto *volume = b.part<QSlider>(u"NowPlayingVolume"_s);
    auto *pause = b.part<QPushButton>(u"NowPlayingPause"_s);
    ASSERT_TRUE(volume && pause);
    EXPECT_EQ(volume->value(), 100);
    Options o = engine.options();
    o.Volume = 0.3;
    engine.setOptions(o);
    EXPECT_EQ(volume->value(), 30) << "a change from elsewhere shows";
    volume->setValue(70);
    EXPECT_DOUBLE_EQ(engine.options().Volume, 0.7);
    volume->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_DOUBLE_EQ(engine.options().Volume, 0.6);

    EXPECT_FALSE(pause->isEnabled());
    b.device(u"WAVDeviceSelect"_s);
    engine.StartPlaying();
    ASSERT_TRUE(pause->isEnabled());
    struct Step {
        bool paused;
        const char *caption;
    };
    const Step steps[] = {{true, "Resume"}, {false, "Pause"}, {true, "Resume"}};
    EXPECT_EQ(pause->text(), u"Pause"_s);
    for (const Step &s : steps) {
        pause->click();
        EXPECT_EQ(engine.isPaused(), s.paused);
        EXPECT_EQ(pause->text(), QLatin1StringView(s.caption));
    }
    engine.StopPlaying();
    drainEvents();
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_EQ(pause->text(), u"Pause"_s);
}

// The bar redraws on a timer only while it is seen and a song plays.
TEST(NowPlayingBar, TakesATimerOnlyWhileSeenAndPlaying) {
    for (bool trayThere : {true, false}) {
        SCOPED_TRACE(trayThere ? "minimised into the tray" : "minimised with no tray");
        Bar b(trayThere);
        Engine &engine = b.rig.form->engine();
        EXPECT_FALSE(b.bar->ticking()) << "stopped";
        b.device(u"WAVDeviceSelect"_s);
        engine.StartPlaying();
        EXPECT_TRUE(b.bar->ticking()) << "playing";
        engine.Pause();
        EXPECT_FALSE(b.bar->ticking()) << "paused";
        engine.Resume();
        EXPECT_TRUE(b.bar->ticking()) << "resumed";
        b.rig.form->setWindowState(b.rig.form->windowState() | Qt::WindowMinimized);
        drainEvents();
        EXPECT_FALSE(b.bar->ticking()) << "minimised";
        b.rig.form->restoreFromTray();
        drainEvents();
        EXPECT_TRUE(b.bar->ticking()) << "restored";
        item(*b.rig.form, u"NowPlayingBar"_s)->trigger();
        EXPECT_FALSE(b.bar->ticking()) << "the bar hidden";
        item(*b.rig.form, u"NowPlayingBar"_s)->trigger();
        EXPECT_TRUE(b.bar->ticking()) << "the bar shown again";
        engine.StopPlaying();
        drainEvents();
        EXPECT_FALSE(b.bar->ticking()) << "stopped again";
    }
}

// "Now Playing Bar" is stored beside the other options; an absent value reads as shown.
TEST(NowPlayingBar, OptionMarkShowsHidesAndIsStored) {
    Rig rig;
    rig.build(QString(), [](Rig &r) {
        Options stored;
        stored.NowPlayingBar = false;
        r.settings->stored = stored;
    });
    rig.form->show();
    auto *bar = rig.form->findChild<NowPlayingBar *>(u"NowPlayingBar"_s);
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(item(*rig.form, u"NowPlayingBar"_s)->isChecked());
    item(*rig.form, u"NowPlayingBar"_s)->trigger();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(item(*rig.form, u"NowPlayingBar"_s)->isChecked());
    item(*rig.form, u"Exit"_s)->trigger();
    ASSERT_TRUE(rig.settings->savedOptions);
    EXPECT_TRUE(rig.settings->savedOptions->NowPlayingBar);
}

} // namespace
} // namespace tombolix::test
