// The notification-area icon as the main window drives it, over a recording tray.

#include "shell/displaychoice.h"
#include "shellfakes.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

// The minimised flag is added to the state the window already has, so other flags such as
// maximised survive. The events are drained before returning because the callers check the tray,
// the tip and the window's visibility on their very next line.
void minimise(MainForm &form) {
    form.setWindowState(form.windowState() | Qt::WindowMinimized);
    drainEvents();
}

// The pop-up as a right click opens it: its items are brought up to date as it shows.
QString openPopup(Rig &rig) {
    // No menu is opened on screen: emitting the signal by hand stands in for the click, and the
    // caption is read straight afterwards, so the refresh must be complete when the emit returns.
    Q_EMIT rig.tray->menu->aboutToShow();
    return item(*rig.form, u"CmdButton"_s)->text();
}

// A built and shown window over made-up MIDI paths, /music/song0.mid and /music/song1.mid by
// default, with no WAV files. Passing 0 songs leaves both lists empty, for tests that supply their
// own or need none. The rig lives inside, so the window lasts as long as this object.
struct Shown {
    Rig rig;
    explicit Shown(int midiSongs = 2, bool trayThere = true) {
        rig.build(QString(), [&](Rig &r) { r.tray->supported = trayThere; });
        QStringList midi;
        for (int i = 0; i < midiSongs; ++i)
            midi << u"/music/song%1.mid"_s.arg(i);
        // The paths go in before CreateSongLists is called, and the window is shown last, so a
        // test starts stopped with its songs in place.
        rig.form->engine().setSongLists(midi, {});
        rig.form->engine().CreateSongLists();
        rig.form->show();
    }
};

TEST(Tray, WithoutANotificationAreaMinimisingIsOrdinary) {
    Shown s(2, false);
    minimise(*s.rig.form);
    EXPECT_FALSE(s.rig.form->InSystemTray());
    EXPECT_FALSE(s.rig.tray->shown);
    // Qt counts a minimised window as visible, so these two checks together tell ordinary
    // minimising from hiding in the tray, where isVisible is false.
    EXPECT_TRUE(s.rig.form->isVisible());
    EXPECT_TRUE(s.rig.form->isMinimized());
}

TEST(Tray, MinimiseHidesBehindTheIconAndRestoreBringsItBack) {
    Shown s;
    MainForm &form = *s.rig.form;
    // The tray holds the form's own menu, which is what lets openPopup reach the form by emitting
    // that menu's signal.
    EXPECT_EQ(s.rig.tray->menu, form.findChild<QMenu *>(u"SysTrayMenu"_s));
    minimise(form);
    EXPECT_TRUE(form.InSystemTray());
    EXPECT_TRUE(s.rig.tray->shown);
    EXPECT_EQ(s.rig.tray->tip, u"Tombolix"_s);
    EXPECT_FALSE(form.isVisible());

    struct Way {
        const char *what;
        std::function<void(Shown &)> go;
    };
    const Way ways[] = {
        {"the icon's restore click", [](Shown &x) { x.rig.tray->askForTheWindow(); }},
        {"Restore Tombolix", [](Shown &x) { item(*x.rig.form, u"CmdRestore"_s)->trigger(); }},
        {"the panel goes away", [](Shown &x) { x.rig.tray->vanish(); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        // Each way back gets a window of its own, minimised afresh, so no way can pass on the
        // state an earlier one left behind.
        Shown x;
        minimise(*x.rig.form);
        ASSERT_TRUE(x.rig.form->InSystemTray());
        way.go(x);
        drainEvents();
        EXPECT_FALSE(x.rig.form->InSystemTray());
        EXPECT_FALSE(x.rig.tray->shown);
        EXPECT_TRUE(x.rig.form->isVisible());
        // Being visible is not enough: the minimised flag that minimise added must be gone too, or
        // the window would come back only as a task bar entry.
        EXPECT_FALSE(x.rig.form->isMinimized());
    }
}

TEST(Tray, PopupCommandsCaptionsAndSkipItems) {
    Shown s;
    MainForm &form = *s.rig.form;
    QAction *prev = item(form, u"CmdPrev"_s);
    QAction *next = item(form, u"CmdNext"_s);

    minimise(form);
    // Stopped: the skip items are hidden and the command starts.
    EXPECT_FALSE(prev->isVisible());
    EXPECT_FALSE(next->isVisible());
    EXPECT_EQ(openPopup(s.rig), u"Start Playing"_s);

    // The pop-up is not reopened before the next checks, so the caption has to follow the start of
    // playback itself and not just the menu's refresh.
    item(form, u"CmdButton"_s)->trigger();
    EXPECT_TRUE(form.engine().isPlaying());
    EXPECT_EQ(item(form, u"CmdButton"_s)->text(), u"Stop Playing"_s);
    // The caption, then the song now sounding (these files cannot be read: by their file names).
    EXPECT_EQ(s.rig.tray->tip,
              u"Tombolix - Playing...\n"_s + QFileInfo(form.engine().nowPlaying(Kind::MIDI)).fileName());
    EXPECT_TRUE(prev->isVisible());
    EXPECT_TRUE(next->isVisible());
    EXPECT_EQ(openPopup(s.rig), u"Stop Playing"_s);

    // Next and Previous run the engine's commands.
    next->trigger();
    drainEvents();
    prev->trigger();
    drainEvents();
    const QStringList &songs = form.engine().SelectedMIDIFileList();
    const std::vector<qint16> &order = form.engine().order(Kind::MIDI);
    // The order holds indexes into the song list, so the expectation holds for either shuffle of
    // the two songs. With the order 1, 0 the player must have been given song1, then song0 for
    // Next, then song1 again for Previous.
    EXPECT_EQ(s.rig.midi->played(), (QStringList{songs[order[0]], songs[order[1]], songs[order[0]]}));

    // Reshuffle stops a running playback and hides the skip items.
    item(form, u"CmdReshuffle"_s)->trigger();
    drainEvents();
    EXPECT_FALSE(form.engine().isPlaying());
    EXPECT_EQ(s.rig.tray->tip, u"Tombolix"_s);
    EXPECT_FALSE(prev->isVisible());
    EXPECT_FALSE(next->isVisible());
    EXPECT_EQ(openPopup(s.rig), u"Start Playing"_s);

    // Stop from the pop-up.
    item(form, u"CmdButton"_s)->trigger();
    // One item both starts and stops. Reshuffle left playback stopped, so the trigger above starts
    // it and this one stops it.
    item(form, u"CmdButton"_s)->trigger();
    drainEvents();
    EXPECT_FALSE(form.engine().isPlaying());
    EXPECT_EQ(item(form, u"CmdButton"_s)->text(), u"Start Playing"_s);
    EXPECT_EQ(s.rig.tray->tip, u"Tombolix"_s);
    EXPECT_FALSE(prev->isVisible());
    EXPECT_TRUE(form.InSystemTray()); // none of these shows the window
    EXPECT_FALSE(form.isVisible());
}

// Added after the seeded items: "Pause" while playing, "Resume" while paused, absent while stopped.
TEST(Tray, PopupPausesAndResumesAndHasNoPauseWhileStopped) {
    // The steps run in turn on one window, each from the state the last one left, so their order
    // matters: the final step stops from a pause made by the step before it.
    Shown s;
    MainForm &form = *s.rig.form;
    QAction *pause = item(form, u"CmdPause"_s);
    minimise(form);
    const QList<QAction *> items = s.rig.tray->menu->actions();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items.last(), pause) << "after every seeded item";
    // The action is a plain function pointer, so the lambdas in the table cannot capture and get
    // the form as their argument. A null caption means the text is not checked, as in the two
    // steps where the item is hidden.
    struct Step {
        const char *what;
        void (*act)(MainForm &);
        bool visible;
        const char *caption;
        bool paused;
    };
    // The media key step calls the engine directly and not through the menu, which shows that the
    // caption follows the engine's state and not the item's own clicks.
    const Step steps[] = {
        {"stopped", [](MainForm &) {}, false, nullptr, false},
        {"started", [](MainForm &f) { item(f, u"CmdButton"_s)->trigger(); }, true, "Pause", false},
        {"paused from the pop-up", [](MainForm &f) { item(f, u"CmdPause"_s)->trigger(); }, true, "Resume", true},
        {"resumed from the pop-up", [](MainForm &f) { item(f, u"CmdPause"_s)->trigger(); }, true, "Pause", false},
        {"paused by the media keys", [](MainForm &f) { f.engine().Pause(); }, true, "Resume", true},
        {"stopped from pause", [](MainForm &f) { item(f, u"CmdButton"_s)->trigger(); }, false, nullptr, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.act(form);
        drainEvents();
        // Called for the refresh alone; the caption it returns belongs to CmdButton, not to the
        // pause item.
        openPopup(s.rig);
        EXPECT_EQ(pause->isVisible(), step.visible);
        if (step.caption) {
            EXPECT_EQ(pause->text(), QLatin1StringView(step.caption));
        }
        EXPECT_EQ(form.engine().isPaused(), step.paused);
    }
    EXPECT_FALSE(form.engine().isPlaying());
    EXPECT_TRUE(form.InSystemTray());
}

// Playback starts before the window is minimised, so no start or stop happens while it is hidden:
// minimising has to set the tip and the skip items from what the engine is already doing.
TEST(Tray, MinimisedWhilePlayingShowsTheSkipItems) {
    Shown s;
    s.rig.form->engine().StartPlaying();
    minimise(*s.rig.form);
    EXPECT_EQ(s.rig.tray->tip,
              u"Tombolix - Playing...\n"_s + QFileInfo(s.rig.form->engine().nowPlaying(Kind::MIDI)).fileName());
    EXPECT_TRUE(item(*s.rig.form, u"CmdPrev"_s)->isVisible());
    EXPECT_TRUE(item(*s.rig.form, u"CmdNext"_s)->isVisible());
}

// With a single song and repeating switched off, one endSong is the end of the whole list. The
// pop-up is not opened here, so the caption is checked without the refresh that opening brings.
TEST(Tray, ListEndingWhileHiddenUpdatesTipAndCommandNotSkipItems) {
    Shown s(1);
    item(*s.rig.form, u"RepeatPlay"_s)->trigger(); // the one song plays once, then playback stops
    s.rig.form->engine().StartPlaying();
    minimise(*s.rig.form);
    s.rig.midi->endSong();
    drainEvents();
    EXPECT_FALSE(s.rig.form->engine().isPlaying());
    EXPECT_EQ(s.rig.tray->tip, u"Tombolix"_s);
    // Right even where the notification area shows the menu without saying it opens.
    EXPECT_EQ(item(*s.rig.form, u"CmdButton"_s)->text(), u"Start Playing"_s);
    // The skip items change only when the window is minimised or the pop-up's own commands run.
    EXPECT_TRUE(item(*s.rig.form, u"CmdNext"_s)->isVisible());
}

// Writes 800 mono frames at 8000 a second, a tenth of a second of silence. A null title leaves the
// file untagged, so the tip has to fall back on its file name.
bool writeWav(const QString &path, const char *title) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    if (title)
        sf_set_string(file, SF_STR_TITLE, title);
    const short silence[800] = {};
    const bool whole = sf_writef_short(file, silence, 800) == 800;
    // The close comes first in the condition so that it runs even after a short write; with the
    // operands swapped, a failed write would leave the file open.
    return sf_close(file) == 0 && whole;
}

// Format 0, 480 ticks per quarter: a track name, then one note of 960 ticks.
QByteArray namedMidi(const QByteArray &name) {
    // The name's length is written as one byte, which a MIDI file's variable-length numbers allow
    // up to 127. The sizes passed with the literals are needed because they contain zero bytes,
    // where a plain C string would end.
    QByteArray events = QByteArray("\x00\xff\x03", 3) + char(name.size()) + name;
    events += QByteArray("\x00\xc0\x13\x00\x90\x45\x64\x87\x40\x80\x45\x00\x00\xff\x2f\x00", 16);
    // The track length is counted from the finished events and written high byte first, as MIDI
    // files require. For "Nocturne" it is 3 + 1 + 8 + 16 = 28, giving the bytes 0, 0, 0, 28.
    const quint32 n = quint32(events.size());
    return QByteArray("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk", 18) + char(n >> 24) + char(n >> 16) +
           char(n >> 8) + char(n) + events;
}

TEST(Tray, TipNamesTheSongsSoundingByTitleOrFileNameCutToFit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString named = dir.filePath(u"named.mid"_s);
    const QString longTitle = dir.filePath(u"long.wav"_s);
    const QString untagged = dir.filePath(u"plain tone.wav"_s);
    {
        // The file closes at the end of this block, so its contents are written out before the
        // engine opens it.
        QFile f(named);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(namedMidi("Nocturne"));
    }
    // The title is 73 characters long. The expected tip keeps 59 of them and adds an ellipsis, 60
    // in all, so the END must not appear.
    const QByteArray title = QByteArray(70, 'x') + "END";
    ASSERT_TRUE(writeWav(longTitle, title.constData()));
    ASSERT_TRUE(writeWav(untagged, nullptr));

    struct Case {
        const char *what;
        bool both;
        QStringList midi, wav;
        QString tip;
    };
    const Case cases[] = {
        {"Both mode: a MIDI name and a long WAV title", true, {named}, {longTitle},
         u"Tombolix - Playing...\nNocturne\n"_s + QString(59, u'x') + u'\u2026'},
        {"an untagged file by its name", false, {}, {untagged}, u"Tombolix - Playing...\nplain tone.wav"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // It starts with no songs because the lists come from the case. The device is chosen
        // before playback starts, and in Both mode the tip gives the MIDI song's line before the
        // WAV song's.
        Shown s(0);
        Engine &engine = s.rig.form->engine();
        engine.setSongLists(c.midi, c.wav);
        engine.CreateSongLists();
        item(*s.rig.form, c.both ? u"BothDevicesSelect"_s : u"WAVDeviceSelect"_s)->trigger();
        minimise(*s.rig.form);
        engine.StartPlaying();
        // The tags are read off the UI thread; the tip follows when they arrive.
        QTRY_COMPARE_WITH_TIMEOUT(s.rig.tray->tip, c.tip, 5000);
        engine.StopPlaying();
        drainEvents();
        EXPECT_EQ(s.rig.tray->tip, u"Tombolix"_s);
    }
}

TEST(Tray, ExitFromThePopupRemovesTheIconBeforeTheEnd) {
    Shown s;
    minimise(*s.rig.form);
    // Clearing the log drops what start-up and minimising recorded, so the comparison covers the
    // exit alone, in exact order: settings stored, icon removed, selections closed, then the end.
    s.rig.log.clear();
    item(*s.rig.form, u"CmdExit"_s)->trigger();
    EXPECT_EQ(s.rig.log, (QStringList{u"settings.StoreSettings"_s, u"tray.remove"_s, u"selection.closeAll"_s,
                                      u"end"_s}));
    EXPECT_FALSE(s.rig.tray->shown);
    EXPECT_FALSE(s.rig.form->InSystemTray());
}

TEST(Tray, StartWithNothingSelectedFromThePopupSaysSo) {
    Shown s(0);
    minimise(*s.rig.form);
    item(*s.rig.form, u"CmdButton"_s)->trigger();
    // An assertion and not an expectation, since the next line reads the first message and must
    // not run on an empty list.
    ASSERT_EQ(s.rig.messages.shown.size(), 1u);
    EXPECT_EQ(s.rig.messages.shown[0].text, u"You have not selected any MIDI files"_s);
    EXPECT_EQ(item(*s.rig.form, u"CmdButton"_s)->text(), u"Start Playing"_s);
    EXPECT_FALSE(item(*s.rig.form, u"CmdNext"_s)->isVisible());
}

// The minimise-to-tray round trip needs X11; on a Wayland session the program goes through XWayland when
// it is there, and leaves any platform the user named alone.
TEST(Tray, WaylandSessionsRunThroughXWaylandUnlessTheUserChose) {
    struct Case {
        const char *what;
        SessionDisplay session;
        QStringList arguments;
        QByteArray expected;
    };
    // An empty result means Qt's own choice is left alone; "xcb" is Qt's X11 platform. Either a
    // Wayland display or the session type marks a Wayland session, but an X display must be there
    // as well. An argument has to match in full: "-platforms.tb" merely begins like the option, so
    // it still gives "xcb".
    const Case cases[] = {
        {"X11 session", {"", "", ":0", "x11"}, {}, ""},
        {"Wayland with XWayland", {"", "wayland-0", ":0", "wayland"}, {}, "xcb"},
        {"Wayland named by the session type only", {"", "", ":1", "wayland"}, {u"songs.tb"_s}, "xcb"},
        {"Wayland display without a session type", {"", "wayland-1", ":0", ""}, {}, "xcb"},
        {"Wayland without XWayland", {"", "wayland-0", "", "wayland"}, {}, ""},
        {"user's QT_QPA_PLATFORM", {"wayland", "wayland-0", ":0", "wayland"}, {}, ""},
        {"-platform argument", {"", "wayland-0", ":0", "wayland"}, {u"-platform"_s, u"wayland"_s}, ""},
        {"--platform argument", {"", "wayland-0", ":0", "wayland"}, {u"--platform"_s, u"wayland"_s}, ""},
        {"list file that only looks like it",
         {"", "wayland-0", ":0", "wayland"},
         {u"-platforms.tb"_s},
         "xcb"},
        {"no display at all", {"", "", "", ""}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chooseQtPlatform(c.session, c.arguments), c.expected);
    }
}

} // namespace
} // namespace tombolix::test
