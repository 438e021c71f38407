// The main window: layout, option and device menus, start-up and exit sequences, over recorders.

#include "shellfakes.h"

#include "shell/aboutform.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

// Finds a button by its object name. EXPECT_NE records a missing one without stopping the test,
// and the null is still returned, so callers that chain straight on to click() or text() need a
// name that exists. A caller looping over names can ASSERT on the result first.
QPushButton *button(MainForm &form, const QString &name) {
    auto *b = form.findChild<QPushButton *>(name);
    EXPECT_NE(b, nullptr) << name.toStdString();
    return b;
}

// The path of the song at a slot of the MIDI play order.
QString midiSong(Rig &rig, int slot) {
    // The play order holds indexes into the selected list, so a slot is looked up twice: with the
    // order {2, 0, 1}, slot 0 gives index 2 and so /music/song2.mid. Random play is on in a fresh
    // window, so tests ask for the song here and don't write a fixed path. The slot must be within
    // the order.
    const Engine &engine = rig.form->engine();
    return engine.SelectedMIDIFileList().at(engine.order(Kind::MIDI).at(slot));
}

// Replaces both of the engine's lists with made-up numbered paths, then has it build its song
// lists from them, so the setting must come first. giveSongs(rig, 3, 2) lists song0 to song2 and
// take0 to take1; a count of 0 leaves that kind empty.
void giveSongs(Rig &rig, int midiCount, int wavCount) {
    QStringList midi, wav;
    for (int i = 0; i < midiCount; ++i)
        midi << u"/music/song%1.mid"_s.arg(i);
    for (int i = 0; i < wavCount; ++i)
        wav << u"/music/take%1.wav"_s.arg(i);
    rig.form->engine().setSongLists(midi, wav);
    rig.form->engine().CreateSongLists();
}

// --- Layout --------------------------------------------------------------------------------------------

TEST(MainFormLayout, WindowInsideAndPlace) {
    Rig rig;
    rig.build();
    MainForm &form = *rig.form;
    // isVisible() is true only when the whole chain of parents is shown, so the window has to be
    // up before the bar's visibility can be checked.
    form.show();
    // The seeded inside, with the now-playing bar under it: the window grows by the bar's height alone.
    auto *inside = form.findChild<QWidget *>(u"Inside"_s);
    auto *bar = form.findChild<QWidget *>(u"NowPlayingBar"_s);
    ASSERT_NE(inside, nullptr);
    ASSERT_NE(bar, nullptr);
    // At 15 twips to the pixel, 3630 / 15 = 242 and 1815 / 15 = 121. The position below follows
    // the same rule: 4275 / 15 = 285 and 1425 / 15 = 95.
    EXPECT_EQ(inside->size(), QSize(242, 121)); // 3630 x 1815 twips
    // mapTo gives the inside's top left corner in window coordinates however deeply it is nested.
    // The menu bar's height depends on style and font, so it is measured here, and only the seeded
    // 242 and 121 are written as numbers.
    EXPECT_EQ(inside->mapTo(&form, QPoint(0, 0)), QPoint(0, form.menuBar()->height()));
    EXPECT_TRUE(bar->isVisible()) << "shown unless the option says otherwise";
    EXPECT_GT(bar->height(), 0);
    EXPECT_EQ(bar->mapTo(&form, QPoint(0, 0)), QPoint(0, form.menuBar()->height() + 121));
    EXPECT_EQ(form.pos(), QPoint(285, 95));            // 4275, 1425 twips
    EXPECT_EQ(form.minimumSize(), form.maximumSize()); // fixed border
    EXPECT_EQ(form.size(), QSize(242, 121 + form.menuBar()->height() + bar->height()));
    // Without the bar, the seeded window exactly.
    item(form, u"NowPlayingBar"_s)->trigger();
    // Hiding the bar can leave layout and resize work on the event queue; it has to run before the
    // sizes below are measured.
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(inside->size(), QSize(242, 121));
    // The window gives back exactly the bar's height, while the inside keeps its 242 x 121: a
    // fixed window has to be resized by code, since the user can't drag it.
    EXPECT_EQ(form.size(), QSize(242, 121 + form.menuBar()->height()));
    EXPECT_EQ(form.windowTitle(), u"Tombolix"_s);
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(form.windowIcon().isNull());
}

// Checks places as well as visibility, including for the two skip buttons that a stopped window
// hides: they already have their geometry, so they appear in the right spot once playback shows
// them.
TEST(MainFormLayout, ButtonsAtTheirPlaces) {
    Rig rig;
    rig.build();
    rig.form->show();
    struct Case {
        const char16_t *name;
        const char16_t *caption;
        // Relative to the button's parent, as x, y, width, height.
        QRect pixels;
        bool visible;
    };
    // The places leave gaps of three pixels: Prev ends at 12 + 61 = 73 and Start begins at 76,
    // Start ends at 76 + 89 = 165 and Next begins at 168, and Start's bottom at 28 + 41 = 69 lies
    // above Reshuffle at 72. Moving or widening one button means checking its neighbours.
    const Case cases[] = {
        {u"CommandButton", u"Start", {76, 28, 89, 41}, true},
        {u"CommandReshuffle", u"Reshuffle", {76, 72, 89, 29}, true},
        {u"CommandPrev", u"<-  Prev", {12, 40, 61, 49}, false},
        {u"CommandNext", u"Next ->", {168, 40, 61, 49}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.name).toStdString());
        QPushButton *b = button(*rig.form, QString::fromUtf16(c.name));
        // button() only records a missing button, so this ends the test before the null is used
        // below.
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), QString::fromUtf16(c.caption));
        EXPECT_EQ(b->geometry(), c.pixels);
        EXPECT_EQ(b->isVisible(), c.visible);
    }
}

// Walks the whole menu structure by position. The window is never shown here: an action's
// isVisible() is its own setting and doesn't depend on an open menu or a visible window.
TEST(MainFormLayout, MenusOfAFreshWindow) {
    Rig rig;
    rig.build();
    struct Entry {
        const char16_t *name;
        const char16_t *caption; // empty: separator
        bool checkable;
        bool checked;
        bool visible;
    };
    struct MenuCase {
        const char16_t *menu;
        const char16_t *title;
        std::vector<Entry> entries;
    };
    // Rows and entries are compared by index, so their order is part of what is tested. An item
    // put in the middle of a menu shifts the ones after it and needs its row at the same place
    // here.
    const MenuCase menus[] = {
        {u"FileMenu",
         u"&File",
         {{u"SelectFiles", u"&Select Files...", false, false, true},
          {u"Space1", u"", false, false, true},
          {u"Exit", u"E&xit", false, false, true}}},
        {u"OptionsMenu",
         u"&Options",
         {{u"RandomPlay", u"Random Play", true, true, true},
          {u"RepeatPlay", u"Repeat Play", true, true, true},
          // A fresh window has it hidden; the start-up sequence shows it because both marks are set.
          {u"Reshuffle", u"Random Reshuffle", true, false, true},
          {u"Space2", u"", false, false, true},
          {u"SaveSettings", u"Save Settings on Exit", true, true, true},
          // Added after the seeded items.
          {u"SpaceNotifications", u"", false, false, true},
          {u"SongNotifications", u"Song Notifications", true, true, true},
          {u"NowPlayingBar", u"Now Playing Bar", true, true, true},
          {u"RememberSelection", u"Remember Selection", true, true, true}}},
        {u"DeviceMenu",
         u"&Device",
         {{u"MIDIDeviceSelect", u"&1 MIDI Sequencer", true, true, true},
          {u"WAVDeviceSelect", u"&2 WAV Sound", true, false, true},
          {u"Space3", u"", false, false, true},
          {u"EitherDeviceSelect", u"&9 Either", true, false, true},
          {u"BothDevicesSelect", u"&0 Both", true, false, true},
          // Added after the seeded items.
          {u"SpaceSoundFont", u"", false, false, true},
          {u"SelectSoundFont", u"SoundFont...", false, false, true},
          {u"DefaultSoundFont", u"Default SoundFont", false, false, true}}},
        {u"SysTrayMenu",
         u"SysTrayPopup",
         {{u"CmdRestore", u"Restore Tombolix", false, false, true},
          {u"Space4", u"", false, false, true},
          {u"CmdButton", u"Start Playing", false, false, true},
          {u"CmdReshuffle", u"Reshuffle Play List", false, false, true},
          {u"CmdPrev", u"Previous Item", false, false, true},
          {u"CmdNext", u"Next Item", false, false, true},
          {u"Space5", u"", false, false, true},
          {u"CmdExit", u"Exit Tombolix", false, false, true},
          // Added after the seeded items; absent while stopped.
          {u"CmdPause", u"Pause", false, false, false}}},
        {u"HelpMenu", u"&Help", {{u"HelpAbout", u"&About...", false, false, true}}},
    };

    // Every menu but the tray's pop-up shows in the bar, in this order; the pop-up is hidden from the bar
    // by being none of its menus (so it is not in the bar's accessibility tree either).
    const QList<QAction *> bar = rig.form->menuBar()->actions();
    // Five menus less the pop-up makes four in the bar. The loop indexes the bar's actions without
    // a check of its own, so a wrong count has to end the test here.
    ASSERT_EQ(bar.size(), std::ssize(menus) - 1);
    // Advances only for menus that are in the bar. The pop-up is the fourth row and takes no
    // place, so the Help row, the fifth, is matched with bar[3].
    qsizetype inBar = 0;
    for (const MenuCase &c : menus) {
        SCOPED_TRACE(QString::fromUtf16(c.menu).toStdString());
        const bool popup = QStringView(c.menu) == u"SysTrayMenu";
        QMenu *menu = popup ? rig.form->findChild<QMenu *>(u"SysTrayMenu"_s) : bar[inBar++]->menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->objectName(), QString::fromUtf16(c.menu));
        EXPECT_EQ(menu->title(), QString::fromUtf16(c.title));
        EXPECT_EQ(bar.contains(menu->menuAction()), !popup);
        if (!popup) {
            EXPECT_TRUE(menu->menuAction()->isVisible());
        }
        const QList<QAction *> items = menu->actions();
        // Guards c.entries[i] below. In a loop, an ASSERT leaves the whole test and not just this
        // menu, so the menus after a wrong count go unchecked.
        ASSERT_EQ(items.size(), std::ssize(c.entries));
        for (qsizetype i = 0; i < items.size(); ++i) {
            const Entry &e = c.entries[i];
            SCOPED_TRACE(QString::fromUtf16(e.name).toStdString());
            EXPECT_EQ(items[i]->objectName(), QString::fromUtf16(e.name));
            // An empty caption in the table means a separator must stand here. Its text isn't
            // compared, but its name, marks and visibility are.
            EXPECT_EQ(items[i]->isSeparator(), QString::fromUtf16(e.caption).isEmpty());
            if (!items[i]->isSeparator()) {
                EXPECT_EQ(items[i]->text(), QString::fromUtf16(e.caption));
            }
            EXPECT_EQ(items[i]->isCheckable(), e.checkable);
            EXPECT_EQ(items[i]->isChecked(), e.checked);
            EXPECT_EQ(items[i]->isVisible(), e.visible);
        }
    }
    EXPECT_EQ(rig.form->findChild<QMenu *>(u"SysTrayMenu"_s)->defaultAction(),
              item(*rig.form, u"CmdRestore"_s));
}

// --- Options -------------------------------------------------------------------------------------------

TEST(MainFormOptions, ReshuffleControlsFollowRandomAndRepeat) {
    struct Case {
        const char *what;
        // Triggered in this order; the same name twice switches the option and then switches it
        // back.
        std::vector<const char16_t *> clicks;
        bool randomPlay, repeatPlay;
        bool buttonShown, itemShown;
    };
    const Case cases[] = {
        {"as started", {}, true, true, true, true},
        {"random off", {u"RandomPlay"}, false, true, false, false},
        {"random off and on", {u"RandomPlay", u"RandomPlay"}, true, true, true, true},
        {"repeat off", {u"RepeatPlay"}, true, false, true, false},
        {"repeat off, random off", {u"RepeatPlay", u"RandomPlay"}, false, false, false, false},
        {"repeat off, random off and on",
         {u"RepeatPlay", u"RandomPlay", u"RandomPlay"},
         true,
         false,
         true,
         false},
        {"random off, repeat off and on",
         {u"RandomPlay", u"RepeatPlay", u"RepeatPlay"},
         false,
         true,
         false,
         false},
        {"random off, repeat off, random on, repeat on",
         {u"RandomPlay", u"RepeatPlay", u"RandomPlay", u"RepeatPlay"},
         true,
         true,
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, since clicks change the engine's options and would carry over
        // into the next row.
        Rig rig;
        rig.build();
        rig.form->show();
        for (const char16_t *name : c.clicks)
            item(*rig.form, QString::fromUtf16(name))->trigger();
        const Options &o = rig.form->engine().options();
        EXPECT_EQ(o.RandomPlay, c.randomPlay);
        EXPECT_EQ(o.RepeatPlay, c.repeatPlay);
        // The engine's option and the menu's check mark are separate state, so both are compared
        // with the expected value.
        EXPECT_EQ(item(*rig.form, u"RandomPlay"_s)->isChecked(), c.randomPlay);
        EXPECT_EQ(item(*rig.form, u"RepeatPlay"_s)->isChecked(), c.repeatPlay);
        EXPECT_EQ(button(*rig.form, u"CommandReshuffle"_s)->isVisible(), c.buttonShown);
        EXPECT_EQ(item(*rig.form, u"Reshuffle"_s)->isVisible(), c.itemShown);
    }
}

// Each option is switched during playback and switched back. Besides the mark itself, the test
// holds that the players get no command, playback goes on and the play order stays as it was, even
// for RandomPlay and Reshuffle, which might be expected to reorder the songs at once.
TEST(MainFormOptions, TogglesInvertOneMarkAndLeavePlaybackAlone) {
    // The pointer to member lets one loop both flip the expected field and read it back, so a
    // further option needs only a row here.
    const std::pair<const char16_t *, bool Options::*> marks[] = {
        {u"RandomPlay", &Options::RandomPlay},     {u"RepeatPlay", &Options::RepeatPlay},
        {u"Reshuffle", &Options::Reshuffle},       {u"SaveSettings", &Options::SaveSettings},
        {u"SongNotifications", &Options::SongNotifications}, {u"RememberSelection", &Options::RememberSelection}};
    for (const auto &[name, mark] : marks) {
        SCOPED_TRACE(QString::fromUtf16(name).toStdString());
        Rig rig;
        rig.build();
        giveSongs(rig, 3, 0);
        rig.form->engine().StartPlaying();
        // A copy, so a change to the engine's own order can't also change what it is compared
        // with.
        const std::vector<qint16> orderBefore = rig.form->engine().order(Kind::MIDI);
        // Starting playback writes to the log as well; clearing it leaves only what the click
        // causes.
        rig.log.clear();

        Options expected = rig.form->engine().options();
        // The whole Options value is compared afterwards, so an item that also changed a second
        // option would fail. For RandomPlay the expected value goes from true to false here, and
        // back to true at the second click.
        expected.*mark = !(expected.*mark);
        item(*rig.form, QString::fromUtf16(name))->trigger();
        // Lets anything the click has queued reach the log before it is checked for being empty.
        drainEvents();
        EXPECT_EQ(rig.form->engine().options(), expected);
        EXPECT_EQ(item(*rig.form, QString::fromUtf16(name))->isChecked(), expected.*mark);
        EXPECT_TRUE(rig.log.isEmpty()) << rig.log.join(u", "_s).toStdString();
        EXPECT_TRUE(rig.form->engine().isPlaying());
        EXPECT_EQ(rig.form->engine().order(Kind::MIDI), orderBefore);

        item(*rig.form, QString::fromUtf16(name))->trigger();
        expected.*mark = !(expected.*mark);
        EXPECT_EQ(rig.form->engine().options(), expected);
    }
}

// --- Device items --------------------------------------------------------------------------------------

TEST(MainFormDevice, AnotherDeviceStopsPlaybackTheCheckedOneDoesNothing) {
    struct Case {
        const char16_t *click;
        bool stops;
        Options marks; // the device marks afterwards
    };
    // Sets only the four device fields and leaves the rest at their defaults. That is why the
    // results are compared field by field below and not as whole Options values.
    auto marks = [](bool m, bool w, bool e, bool b) {
        Options o;
        o.MIDIDeviceSelect = m;
        o.WAVDeviceSelect = w;
        o.EitherDeviceSelect = e;
        o.BothDevicesSelect = b;
        return o;
    };
    // MIDI is the device of a fresh window, so the first row clicks the item already checked. A
    // checkable action outside an exclusive group would clear its own mark when triggered, so the
    // row also holds that the mark stays on. In each other row exactly one mark moves.
    const Case cases[] = {
        {u"MIDIDeviceSelect", false, marks(true, false, false, false)},
        {u"WAVDeviceSelect", true, marks(false, true, false, false)},
        {u"EitherDeviceSelect", true, marks(false, false, true, false)},
        {u"BothDevicesSelect", true, marks(false, false, false, true)},
    };
    const char16_t *const names[] = {u"MIDIDeviceSelect", u"WAVDeviceSelect", u"EitherDeviceSelect",
                                     u"BothDevicesSelect"};
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.click).toStdString());
        Rig rig;
        rig.build();
        rig.form->show();
        // Songs of both kinds are listed, so when playback stops it is the change of device that
        // stops it and not a lack of songs for the new one.
        giveSongs(rig, 3, 2);
        button(*rig.form, u"CommandButton"_s)->click();
        drainEvents();
        ASSERT_TRUE(rig.form->engine().isPlaying());
        rig.log.clear();

        item(*rig.form, QString::fromUtf16(c.click))->trigger();
        drainEvents();

        const Options &o = rig.form->engine().options();
        EXPECT_EQ(o.MIDIDeviceSelect, c.marks.MIDIDeviceSelect);
        EXPECT_EQ(o.WAVDeviceSelect, c.marks.WAVDeviceSelect);
        EXPECT_EQ(o.EitherDeviceSelect, c.marks.EitherDeviceSelect);
        EXPECT_EQ(o.BothDevicesSelect, c.marks.BothDevicesSelect);
        // In the same order as names, since the loop pairs the two by index.
        const bool shown[] = {c.marks.MIDIDeviceSelect, c.marks.WAVDeviceSelect, c.marks.EitherDeviceSelect,
                              c.marks.BothDevicesSelect};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(item(*rig.form, QString::fromUtf16(names[i]))->isChecked(), shown[i])
                << QString::fromUtf16(names[i]).toStdString();

        // Caption, title and skip buttons must agree with the engine whether or not playback
        // stopped, so each is checked in both cases.
        EXPECT_EQ(rig.form->engine().isPlaying(), !c.stops);
        EXPECT_EQ(button(*rig.form, u"CommandButton"_s)->text(), c.stops ? u"Start"_s : u"Stop"_s);
        EXPECT_EQ(rig.form->windowTitle(), c.stops ? u"Tombolix"_s : u"Tombolix - Playing..."_s);
        EXPECT_EQ(button(*rig.form, u"CommandNext"_s)->isVisible(), !c.stops);
        if (c.stops) {
            // A change of device both tells the MIDI player to stop and puts the position back to
            // 0.
            EXPECT_TRUE(rig.log.contains(u"MIDI.Stop"_s));
            EXPECT_EQ(rig.form->engine().MIDIPosition(), 0);
        } else {
            // Clicking the device in use sends nothing at all, so the song goes on without a
            // break.
            EXPECT_TRUE(rig.log.isEmpty()) << rig.log.join(u", "_s).toStdString();
        }
    }
}

// The SoundFont items, over a fake loader that answers as the real one does (a text: why it is refused).
// A choice counts, and is saved, only once its font is in use; a refusal names the file and the reason
// and keeps the choice before it; a stored font that has gone is said once and forgotten; this run's
// font ("--soundfont") never replaces the stored choice.
TEST(MainFormDevice, SoundFontItemsChooseStoreAndRefuse) {
    struct Case {
        const char *what;
        QString stored;                 // the stored choice
        QString runFont;                // "--soundfont"
        QString startProblem;           // what start-up finds wrong with the font it starts with
        const char16_t *click;          // the item clicked, or null
        QString picked;                 // the file the dialog gives (empty: cancelled)
        QString refusal;                // the loader's answer
        QString expectStarted;          // the font start-up asked for
        // No value means the item never asked for a font, as when the dialog is cancelled. Any
        // value, even an empty one, means useSoundFont was called, as "Default SoundFont" does.
        std::optional<QString> expectUsed; // the font the item asked for (empty: the default)
        QString expectSaved;            // the choice saved at exit
        const char16_t *expectMessage;  // in the one message shown, or null for none
    };
    const QString a = u"/fonts/a.sf2"_s, b = u"/fonts/b.sf3"_s, c = u"/fonts/c.sf2"_s;
    // The last row ties the rules together: a is stored and the run starts with c, then b is
    // picked and accepted, so b is both used and saved. Without that pick, in "this run's font",
    // the same start saves a again. Where the loader refuses b, b is still asked for, but a is
    // what gets saved.
    const Case cases[] = {
        {"chosen", a, {}, {}, u"SelectSoundFont", b, {}, a, b, b, nullptr},
        {"refused", a, {}, {}, u"SelectSoundFont", b, u"it is not a SoundFont (.sf2 or .sf3)"_s, a, b, a,
         u"The SoundFont \"/fonts/b.sf3\" cannot be used: it is not a SoundFont (.sf2 or .sf3)."},
        {"dialog cancelled", a, {}, {}, u"SelectSoundFont", {}, {}, a, std::nullopt, a, nullptr},
        {"back to the default", a, {}, {}, u"DefaultSoundFont", {}, {}, a, u""_s, {}, nullptr},
        {"stored font gone", a, {}, u"the file does not exist"_s, nullptr, {}, {}, a, std::nullopt, {},
         u"The SoundFont \"/fonts/a.sf2\" cannot be used: the file does not exist."},
        {"this run's font", a, c, {}, nullptr, {}, {}, c, std::nullopt, a, nullptr},
        {"this run's font gone", a, c, u"the file does not exist"_s, nullptr, {}, {}, c, std::nullopt, a,
         u"The SoundFont \"/fonts/c.sf2\" cannot be used"},
        {"chosen in a run with its own font", a, c, {}, u"SelectSoundFont", b, {}, c, b, b, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig;
        QString started, folder;
        std::optional<QString> used;
        int asked = 0;
        rig.runSoundFont = k.runFont;
        // The hooks must be in place before build(), because start-up asks for its font during
        // that call.
        rig.startWithSoundFont = [&](const QString &path) {
            started = path;
            return k.startProblem;
        };
        rig.useSoundFont = [&](const QString &path, QObject *context, std::function<void(const QString &)> done) {
            used = path;
            // Answered later, on the event loop, as the loader thread's answer is.
            QMetaObject::invokeMethod(context, [done, reason = k.refusal] { done(reason); }, Qt::QueuedConnection);
        };
        rig.askSoundFontFile = [&](QWidget *, const QString &from) {
            ++asked;
            folder = from;
            return k.picked;
        };
        // The callback puts the stored choice in place before start-up loads the settings, so the
        // window starts as it would after an earlier run.
        rig.build(QString(), [&](Rig &r) {
            Options stored;
            stored.SoundFont = k.stored;
            r.settings->stored = stored;
        });
        EXPECT_EQ(started, k.expectStarted);
        if (k.click)
            item(*rig.form, QString::fromUtf16(k.click))->trigger();
        // Delivers the queued answer. Without this the exit below would come before the font is
        // accepted or refused, and the saved choice would not reflect the answer.
        QCoreApplication::processEvents();
        if (k.click && QStringView(k.click) == u"SelectSoundFont") {
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(folder, u"/fonts"_s) << "it opens where the stored choice is";
        }
        EXPECT_EQ(used, k.expectUsed);
        // The exit sequence is what writes the options, so only after it can the saved choice be
        // read.
        rig.form->runExitSequence();
        ASSERT_TRUE(rig.settings->savedOptions);
        EXPECT_EQ(rig.settings->savedOptions->SoundFont, k.expectSaved);
        if (k.expectMessage) {
            ASSERT_EQ(rig.messages.shown.size(), 1);
            // Only the beginning is compared, because the row for this run's missing font gives
            // the message just as far as "cannot be used".
            EXPECT_TRUE(rig.messages.shown[0].text.startsWith(QString::fromUtf16(k.expectMessage)))
                << rig.messages.shown[0].text.toStdString();
            EXPECT_EQ(rig.messages.shown[0].title, u"Error"_s);
        } else {
            EXPECT_TRUE(rig.messages.shown.isEmpty());
        }
    }
}

// --- Buttons -------------------------------------------------------------------------------------------

TEST(MainFormButtons, StartStopCaptionsAndSkipButtons) {
    Rig rig;
    rig.build();
    rig.form->show();
    giveSongs(rig, 3, 0);
    QPushButton *command = button(*rig.form, u"CommandButton"_s);

    command->click();
    EXPECT_EQ(command->text(), u"Stop"_s);
    EXPECT_EQ(rig.form->windowTitle(), u"Tombolix - Playing..."_s);
    EXPECT_TRUE(button(*rig.form, u"CommandPrev"_s)->isVisible());
    EXPECT_TRUE(button(*rig.form, u"CommandNext"_s)->isVisible());
    // The first song is sent to the player during the click itself, so no events need to be
    // drained before this check.
    EXPECT_EQ(rig.midi->played(), QStringList{midiSong(rig, 0)});

    // Next skips to slot 1 once the stopped song's notification arrives; Previous goes back to slot 0.
    button(*rig.form, u"CommandNext"_s)->click();
    drainEvents();
    button(*rig.form, u"CommandPrev"_s)->click();
    drainEvents();
    // played() keeps the whole history, so the way back adds slot 0 a second time. Three songs
    // guarantee that slot 1 exists, and the comparison by slot holds for any shuffle.
    EXPECT_EQ(rig.midi->played(), (QStringList{midiSong(rig, 0), midiSong(rig, 1), midiSong(rig, 0)}));

    command->click();
    drainEvents();
    EXPECT_EQ(command->text(), u"Start"_s);
    EXPECT_EQ(rig.form->windowTitle(), u"Tombolix"_s);
    EXPECT_FALSE(button(*rig.form, u"CommandPrev"_s)->isVisible());
    EXPECT_FALSE(button(*rig.form, u"CommandNext"_s)->isVisible());
}

// P in the window pauses and resumes (no button takes it, whichever has the focus); the caption and the
// tray tip follow; Stop from pause stops; P does nothing while stopped.
TEST(MainFormButtons, PauseKeyPausesAndResumes) {
    Rig rig;
    rig.build();
    rig.form->show();
    // A window shortcut fires only in the active window.
    rig.form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.form.get()));
    giveSongs(rig, 3, 0);
    QPushButton *command = button(*rig.form, u"CommandButton"_s);
    // The button with the focus gets key presses first, so this puts the one that could start
    // playback in P's way.
    command->setFocus();
    QTest::keyClick(rig.form.get(), Qt::Key_P);
    EXPECT_FALSE(rig.form->engine().isPlaying()) << "P started playback";
    command->click();
    // Searches the log from the newest entry back and skips what isn't for the MIDI player, such
    // as entries from the other recorders. With no MIDI entry it returns an empty string, which
    // fails the comparison in the step.
    const auto lastToMidi = [&rig] {
        for (qsizetype i = rig.log.size() - 1; i >= 0; --i) {
            if (rig.log[i].startsWith(u"MIDI."))
                return rig.log[i];
        }
        return QString();
    };
    struct Step {
        const char *caption; // after P
        const char *told;    // the MIDI player's last command
    };
    // An odd number of presses, so the loop ends paused, as the tray check and the stop from pause
    // below both need.
    const Step steps[] = {{"Tombolix - Paused", "MIDI.Pause"}, {"Tombolix - Playing...", "MIDI.Resume"},
                          {"Tombolix - Paused", "MIDI.Pause"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.caption);
        QTest::keyClick(rig.form.get(), Qt::Key_P);
        EXPECT_EQ(rig.form->windowTitle(), QString::fromLatin1(step.caption));
        // A paused song still counts as playing, so the button goes on offering Stop.
        EXPECT_EQ(command->text(), u"Stop"_s);
        EXPECT_EQ(lastToMidi(), QString::fromLatin1(step.told));
    }
    // Hidden in the tray while paused, the tip says so.
    rig.form->setWindowState(rig.form->windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(rig.form->InSystemTray());
    EXPECT_TRUE(rig.tray->tip.startsWith(u"Tombolix - Paused"_s)) << qPrintable(rig.tray->tip);
    rig.form->restoreFromTray();
    command->click();
    drainEvents();
    EXPECT_EQ(rig.form->windowTitle(), u"Tombolix"_s);
    EXPECT_FALSE(rig.form->engine().isPaused());
}

// The keys Audacious's users know, whichever button has the focus: X plays (or resumes), C pauses and
// resumes, B is Next and Z Previous while playing, V stops; while stopped only X does anything.
TEST(MainFormButtons, PlaybackKeysStartSkipPauseAndStop) {
    Rig rig;
    rig.build();
    rig.form->show();
    rig.form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.form.get()));
    giveSongs(rig, 3, 0);
    // The focus is on a button other than Start here, so the keys have to work without the help of
    // the one that starts playback.
    button(*rig.form, u"CommandReshuffle"_s)->setFocus();
    const Engine &engine = rig.form->engine();
    // X is left out because it alone may start playback. Events are drained after each key so that
    // a start that came late would be seen too.
    for (Qt::Key key : {Qt::Key_V, Qt::Key_B, Qt::Key_Z, Qt::Key_C}) {
        QTest::keyClick(rig.form.get(), key);
        drainEvents();
        EXPECT_FALSE(engine.isPlaying()) << "a key other than X started playback: " << key;
    }
    EXPECT_TRUE(rig.midi->played().isEmpty());
    struct Step {
        Qt::Key key;
        bool playing, paused;
        int slot; // the MIDI play order's slot now sounding
        // Songs sent to the player so far, counted over the whole sequence. Pausing and resuming
        // must not raise it.
        int played;
    };
    // Traced through: X starts slot 0, B goes to slots 1 and 2, and Z returns to slot 1, which
    // makes four songs sent. From there C pauses, resumes and pauses, the first X resumes and the
    // second finds the song playing and changes nothing, so the count stays 4 until V stops.
    const Step steps[] = {
        {Qt::Key_X, true, false, 0, 1},  {Qt::Key_B, true, false, 1, 2}, {Qt::Key_B, true, false, 2, 3},
        {Qt::Key_Z, true, false, 1, 4},  {Qt::Key_C, true, true, 1, 4},  {Qt::Key_C, true, false, 1, 4},
        {Qt::Key_C, true, true, 1, 4},   {Qt::Key_X, true, false, 1, 4}, {Qt::Key_X, true, false, 1, 4},
        {Qt::Key_V, false, false, -1, 4},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(QKeySequence(s.key).toString().toStdString() + " to slot " + std::to_string(s.slot));
        QTest::keyClick(rig.form.get(), s.key);
        drainEvents();
        EXPECT_EQ(engine.isPlaying(), s.playing);
        EXPECT_EQ(engine.isPaused(), s.paused);
        EXPECT_EQ(rig.midi->played().size(), s.played);
        // -1 stands for nothing sounding; it isn't a slot and must not reach midiSong, which would
        // look it up in the order.
        if (s.slot >= 0) {
            EXPECT_EQ(engine.nowPlaying(Kind::MIDI), midiSong(rig, s.slot));
        }
    }
}

TEST(MainFormButtons, StartWithNothingSelectedSaysSo) {
    Rig rig;
    rig.build();
    // click() needs the button to be enabled, not visible, so the window doesn't have to be shown.
    // The message speaks of MIDI files, the device checked in a fresh window.
    button(*rig.form, u"CommandButton"_s)->click();
    ASSERT_EQ(rig.messages.shown.size(), 1u);
    EXPECT_EQ(rig.messages.shown[0], (Message{u"You have not selected any MIDI files"_s, u"Error"_s}));
    EXPECT_EQ(button(*rig.form, u"CommandButton"_s)->text(), u"Start"_s);
}

// The SoundFont is got ready as soon as MIDI songs are listed, and never for sound files alone.
TEST(MainFormButtons, MidiIsGotReadyOnlyWhenMidiSongsAreListed) {
    Rig rig;
    rig.build();
    EXPECT_EQ(rig.midiAheadCalls, 0) << "no songs at all";
    giveSongs(rig, 0, 3);
    EXPECT_EQ(rig.midiAheadCalls, 0) << "sound files alone";
    giveSongs(rig, 2, 3);
    EXPECT_GE(rig.midiAheadCalls, 1);
}

TEST(MainFormButtons, SelectFilesAndAboutOpenModelessOnce) {
    Rig rig;
    rig.build();
    rig.form->show();
    item(*rig.form, u"SelectFiles"_s)->trigger();
    EXPECT_TRUE(rig.log.contains(u"selection.show"_s));
    EXPECT_EQ(rig.selection->shownOver, rig.form.get());

    // Triggered twice in a row: the second click must find the window already open and not add
    // another.
    item(*rig.form, u"HelpAbout"_s)->trigger();
    item(*rig.form, u"HelpAbout"_s)->trigger();
    const auto abouts = rig.form->findChildren<AboutForm *>();
    ASSERT_EQ(abouts.size(), 1);
    EXPECT_TRUE(abouts[0]->isVisible());
    EXPECT_FALSE(abouts[0]->isModal());

    // Once closed, the next "About..." opens a new one.
    abouts[0]->close();
    // Closing only schedules the window's deletion, and a deferred delete isn't carried out by
    // simply processing events here, so it is sent by hand. After this line abouts holds a
    // dangling pointer and must not be used again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(rig.form->findChildren<AboutForm *>().isEmpty());
    item(*rig.form, u"HelpAbout"_s)->trigger();
    EXPECT_EQ(rig.form->findChildren<AboutForm *>().size(), 1);
}

// --- Start-up ------------------------------------------------------------------------------------------

TEST(MainFormStartup, StampsLoadsAndAppliesBeforeTheStartupList) {
    // Several values are the opposite of a fresh window's, such as RandomPlay off, Reshuffle on
    // and EitherDeviceSelect in place of MIDI. If loading were skipped, or didn't reach the menus,
    // the checks below would fail.
    Options stored;
    stored.RandomPlay = false;
    stored.RepeatPlay = true;
    stored.Reshuffle = true;
    stored.SaveSettings = false; // stored off: everything else is read all the same
    stored.MIDIDeviceSelect = false;
    stored.WAVDeviceSelect = false;
    stored.EitherDeviceSelect = true;
    stored.SongNotifications = false;

    Rig rig;
    rig.build(u"/lists/my songs.tb"_s, [&](Rig &r) {
        r.settings->stored = stored;
        r.settings->storedPath = u"/music/old"_s;
    });
    rig.form->show();
    // The whole log is compared, so the order counts: the stamp, then the settings, then the list
    // given on the command line. It also shows that start-up sends no command to a player.
    EXPECT_EQ(rig.log, (QStringList{u"settings.StampVersion"_s, u"settings.LoadSettings"_s,
                                    u"selection.loadStartupList /lists/my songs.tb"_s}));
    EXPECT_EQ(rig.form->engine().options(), stored);
    EXPECT_EQ(rig.selection->path, u"/music/old"_s);
    EXPECT_FALSE(item(*rig.form, u"RandomPlay"_s)->isChecked());
    EXPECT_TRUE(item(*rig.form, u"Reshuffle"_s)->isChecked());
    EXPECT_FALSE(item(*rig.form, u"SaveSettings"_s)->isChecked());
    EXPECT_TRUE(item(*rig.form, u"EitherDeviceSelect"_s)->isChecked());
    EXPECT_FALSE(item(*rig.form, u"MIDIDeviceSelect"_s)->isChecked());
    EXPECT_FALSE(item(*rig.form, u"SongNotifications"_s)->isChecked());
    // Checked but hidden: the stored mark is kept although random play is off, because mark and
    // visibility are separate.
    EXPECT_FALSE(item(*rig.form, u"Reshuffle"_s)->isVisible());
    EXPECT_FALSE(button(*rig.form, u"CommandReshuffle"_s)->isVisible());
    EXPECT_EQ(rig.form->windowTitle(), u"Tombolix"_s);
    EXPECT_FALSE(rig.form->engine().isPlaying());
    EXPECT_EQ(rig.form->engine().MIDIPosition(), 0);
    EXPECT_EQ(rig.form->engine().WAVPosition(), 0);
}

TEST(MainFormStartup, NoCommandLineNoStartupList) {
    Rig rig;
    rig.build();
    // Comparing the complete log is what proves that no start-up list was loaded; looking for the
    // two entries alone would not.
    EXPECT_EQ(rig.log, (QStringList{u"settings.StampVersion"_s, u"settings.LoadSettings"_s}));
}

// --- Exit ----------------------------------------------------------------------------------------------

TEST(MainFormExit, EveryWayOutSavesOnceAsExitDoes) {
    struct Way {
        const char *what;
        std::function<void(MainForm &)> go;
    };
    const Way ways[] = {
        {"File, Exit", [](MainForm &f) { item(f, u"Exit"_s)->trigger(); }},
        {"close box", [](MainForm &f) { f.close(); }},
        {"tray pop-up, Exit Tombolix", [](MainForm &f) { item(f, u"CmdExit"_s)->trigger(); }},
        {"media controls", [](MainForm &f) { f.runExitSequence(); }},
    };
    for (const Way &way : ways) {
        // Both settings for each way out, eight runs in all.
        for (bool save : {true, false}) {
            SCOPED_TRACE(std::string(way.what) + (save ? ", saving" : ", not saving"));
            Rig rig;
            rig.build();
            rig.form->show();
            if (!save)
                item(*rig.form, u"SaveSettings"_s)->trigger();
            // Moves the options away from what start-up loaded, so the saved values can only match
            // if they are the current ones.
            item(*rig.form, u"RepeatPlay"_s)->trigger();
            item(*rig.form, u"BothDevicesSelect"_s)->trigger();
            rig.selection->path = u"/music/new"_s;
            // Copied once the clicks are done and before the exit, so it holds what the user had
            // chosen when leaving.
            const Options chosen = rig.form->engine().options();
            rig.log.clear();

            way.go(*rig.form);
            // Whatever follows (the close that a quit brings, a second click) saves nothing more.
            rig.form->close();
            rig.form->runExitSequence();
            item(*rig.form, u"Exit"_s)->trigger();

            // With saving switched off, the exit still makes one store call, the one for the flag
            // itself. The fake's savedOptions is filled either way, but the folder is checked only
            // after a full save.
            const QString store = save ? u"settings.StoreSettings"_s : u"settings.StoreSaveSettingsFlag"_s;
            // Three entries in all, although four requests to leave were made: the settings are
            // stored first, then the selection windows close, then the program ends.
            EXPECT_EQ(rig.log, (QStringList{store, u"selection.closeAll"_s, u"end"_s}));
            ASSERT_TRUE(rig.settings->savedOptions);
            EXPECT_EQ(*rig.settings->savedOptions, chosen);
            if (save) {
                EXPECT_EQ(rig.settings->savedPath, u"/music/new"_s);
            }
            EXPECT_FALSE(rig.form->isVisible());
            EXPECT_TRUE(rig.form->exitSequenceRan());
        }
    }
}

// A logout saves early and may still be cancelled, so the later exit has to decide whether to save
// again. It does so when an option or the folder has changed since, or when the early save failed;
// otherwise one store is enough. A second request from the session with nothing changed adds none.
TEST(MainFormExit, LogoutSavesOnceAndACancelledLogoutLosesNothing) {
    struct Case {
        const char *what;
        std::function<void(Rig &)> between; // after the logout's save, before the exit
        QStringList stores;
        // How many store calls fail, counted from the first. With 1, the logout's attempt fails
        // but is still logged, and the exit makes the second, so two entries are expected.
        int failingStores = 0;
    };
    const QString store = u"settings.StoreSettings"_s;
    const Case cases[] = {
        {"logout goes through", [](Rig &) {}, {store}},
        {"asked twice", [](Rig &r) { r.form->commitSessionData(); }, {store}},
        {"cancelled, then an option changes",
         [](Rig &r) { item(*r.form, u"RepeatPlay"_s)->trigger(); },
         {store, store}},
        {"cancelled, then another folder",
         [](Rig &r) { r.selection->path = u"/music/other"_s; },
         {store, store}},
        {"the logout's save failed", [](Rig &) {}, {store, store}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.build();
        rig.form->show();
        rig.log.clear();
        rig.settings->failingStores = c.failingStores;
        rig.form->commitSessionData();
        EXPECT_TRUE(rig.form->isVisible()); // the session, not the program, decides when it ends
        EXPECT_EQ(rig.ended, 0);
        c.between(rig);
        rig.form->runExitSequence();
        // The closing of windows isn't at issue here, so its entries are taken out and the log is
        // left with the stores and the end.
        rig.log.removeAll(u"selection.closeAll"_s);
        EXPECT_EQ(rig.log, c.stores + QStringList{u"end"_s});
        ASSERT_TRUE(rig.settings->savedOptions);
        // Whatever the number of stores, the last one must hold the options and folder as they are
        // now.
        EXPECT_EQ(*rig.settings->savedOptions, rig.form->engine().options());
        EXPECT_EQ(rig.settings->savedPath, rig.selection->path);
    }
}

TEST(MainFormExit, OpenWindowsGoWithIt) {
    Rig rig;
    rig.build();
    rig.form->show();
    item(*rig.form, u"HelpAbout"_s)->trigger();
    ASSERT_EQ(rig.form->findChildren<AboutForm *>().size(), 1);
    item(*rig.form, u"Exit"_s)->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // After the deferred deletes a window may be gone or merely hidden, and both are accepted:
    // with none left, the loop has nothing to check.
    for (AboutForm *about : rig.form->findChildren<AboutForm *>())
        EXPECT_FALSE(about->isVisible());
    EXPECT_TRUE(rig.log.contains(u"selection.closeAll"_s));
}

} // namespace
} // namespace tombolix::test
