#include "shell/mainform.h"

#include "engine/randomsource.h"
#include "player/mediaplayer.h"
#include "selection/dropping.h"
#include "selection/twips.h"
#include "shell/aboutform.h"
#include "shell/blockedclose.h"
#include "shell/boxmessagesink.h"
#include "shell/nowplayingbar.h"
#include "shell/programicon.h"
#include "shell/rememberedselection.h"
#include "shell/selectiongateway.h"
#include "shell/settingsgateway.h"
#include "shell/songline.h"
#include "shell/songnotifier.h"
#include "shell/trayicon.h"
#include "tags/songtags.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QKeySequence>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QSessionManager>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

constexpr QSize kInside = twipSize(3630, 1815);
constexpr QPoint kPlace = twipPoint(4275, 1425);

QPushButton *makeButton(QWidget *parent, const QString &name, const QString &caption, QRect twips) {
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(twips);
    button->setAutoDefault(false);
    return button;
}

QAction *makeItem(QMenu *menu, const QString &name, const QString &caption, bool checkable = false) {
    QAction *item = menu->addAction(caption);
    item->setObjectName(name);
    item->setCheckable(checkable);
    return item;
}

void makeSeparator(QMenu *menu, const QString &name) {
    menu->addSeparator()->setObjectName(name);
}

} // namespace

SettingsGateway::~SettingsGateway() = default;
SelectionGateway::~SelectionGateway() = default;

MainForm::MainForm(Parts parts, QWidget *parent)
    : QMainWindow(parent), MIDIControl_(std::move(parts.MIDIControl)),
      WAVControl_(std::move(parts.WAVControl)), settings_(std::move(parts.settings)),
      selection_(std::move(parts.selection)), tray_(std::move(parts.tray)),
      endProgram_(std::move(parts.endProgram)), midiAhead_(std::move(parts.midiAhead)),
      startWithSoundFont_(std::move(parts.startWithSoundFont)), useSoundFont_(std::move(parts.useSoundFont)),
      askSoundFontFile_(std::move(parts.askSoundFontFile)), runSoundFont_(std::move(parts.runSoundFont)),
      rememberedSelection_(std::move(parts.rememberedSelection)), setVolume_(std::move(parts.setVolume)),
      aboutMessages_(parts.messages) {
    Q_ASSERT(MIDIControl_ && WAVControl_ && settings_ && selection_);
    setObjectName(u"MainForm"_s);
    if (parts.messages) {
        messages_ = parts.messages;
    } else {
        ownMessages_ = std::make_unique<BoxMessageSink>(this);
        messages_ = ownMessages_.get();
    }
    RandomSource *random = parts.random;
    if (!random) {
        ownRandom_ = std::make_unique<ClockRandom>();
        random = ownRandom_.get();
    }
    if (!tray_)
        tray_ = std::make_unique<SystemTrayIcon>();
    if (!endProgram_)
        endProgram_ = [] { QCoreApplication::quit(); };

    // Owned here alone, whatever parent their factory gave them.
    MIDIControl_->setParent(nullptr);
    WAVControl_->setParent(nullptr);
    engine_ = std::make_unique<Engine>(*MIDIControl_, *WAVControl_, *messages_, *random);

    // A fixed dialog-style border with a minimise button and the close box, but no maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(programIcon());
    // Made before the controls: the now-playing bar names the songs from it too.
    songTags_ = std::make_unique<SongTagCache>();
    buildControls();
    buildMenus();
    // Songs dropped anywhere on the window become the selection.
    setAcceptDrops(true);
    // The window keeps exactly its inside plus whatever height the menu bar needs at that width.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Settle the size now: a window resized while it is first shown loses the frame-inclusive placement.
    ensurePolished();
    layout()->activate();
    move(kPlace);

    connect(engine_.get(), &Engine::optionsChanged, this, &MainForm::syncFromOptions);
    connect(engine_.get(), &Engine::songListsChanged, this, [this] {
        if (midiAhead_ && !engine_->SelectedMIDIFileList().isEmpty())
            midiAhead_();
    });
    connect(engine_.get(), &Engine::runningChanged, this, &MainForm::syncRunning);
    // The tip names the songs sounding: brought up to date as they change and as their tags arrive.
    connect(engine_.get(), &Engine::nowPlayingChanged, this, &MainForm::refreshTrayTip);
    connect(songTags_.get(), &SongTagCache::tagsRead, this, &MainForm::refreshTrayTip);
    // Hidden in the tray, the window has the desktop name each song as it starts, unless told not to.
    if (parts.notificationBus) {
        notifier_ = std::make_unique<SongNotifier>(*engine_, *songTags_, *parts.notificationBus, [this] {
            return InSystemTray_ && engine_->options().SongNotifications;
        });
    }

    tray_->setMenu(SysTrayMenu_);
    connect(tray_.get(), &TrayIcon::restoreRequested, this, &MainForm::restoreFromTray);
    // The panel went away (restarted or quit) while the window hid behind its icon: bring the window
    // back, or the program could be reached only by killing it.
    connect(tray_.get(), &TrayIcon::unavailable, this, [this] {
        if (InSystemTray_)
            restoreFromTray();
    });

    // A logout asks the program to save its data and then ends it; the settings are written once
    // between them.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, &MainForm::commitData);
        connect(app, &QCoreApplication::aboutToQuit, this, &MainForm::runExitSequence);
    }

    // A request to close is never refused, not even while a message box blocks the window.
    closeWatch_ = BlockedCloseWatch::watch(this, [this] { runExitSequence(); });

    runStartupSequence(parts.commandLine);
}

MainForm::~MainForm() {
    if (InSystemTray_)
        tray_->remove();
    // Windows opened over this one (the selection dialog, the About box) hold on to the engine and the
    // selection state: they go first, then the engine, then the players it drives.
    const auto children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        if (child->isWindow() && !qobject_cast<QMenu *>(child))
            delete child;
    }
    notifier_.reset(); // it asks the engine whether to speak
    engine_.reset();
}

void MainForm::buildControls() {
    // The seeded inside keeps its size and its controls their twips; the now-playing bar goes under it,
    // and the window grows by the bar's height while it shows.
    auto *client = new QWidget(this);
    client->setObjectName(u"Client"_s);
    auto *column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setCentralWidget(client);
    auto *inside = new QWidget(client);
    inside->setObjectName(u"Inside"_s);
    inside->setFixedSize(kInside);
    column->addWidget(inside);

    CommandButton_ = makeButton(inside, u"CommandButton"_s, u"Start"_s, twipRect(1140, 420, 1335, 615));
    CommandReshuffle_ =
        makeButton(inside, u"CommandReshuffle"_s, u"Reshuffle"_s, twipRect(1140, 1080, 1335, 435));
    CommandPrev_ = makeButton(inside, u"CommandPrev"_s, u"<-  Prev"_s, twipRect(180, 600, 915, 735));
    CommandNext_ = makeButton(inside, u"CommandNext"_s, u"Next ->"_s, twipRect(2520, 600, 915, 735));
    CommandPrev_->setVisible(false);
    CommandNext_->setVisible(false);
    // Their captions stay as they are; a screen reader says what they do.
    CommandPrev_->setAccessibleName(u"Previous"_s);
    CommandNext_->setAccessibleName(u"Next"_s);

    connect(CommandButton_, &QPushButton::clicked, engine_.get(), &Engine::CommandButtonClicked);
    connect(CommandReshuffle_, &QPushButton::clicked, engine_.get(), &Engine::CommandReshuffleClicked);
    connect(CommandPrev_, &QPushButton::clicked, engine_.get(), &Engine::Previous);
    connect(CommandNext_, &QPushButton::clicked, engine_.get(), &Engine::Next);

    nowPlaying_ = new NowPlayingBar(*engine_, *songTags_, kInside.width(), client);
    column->addWidget(nowPlaying_);
}

void MainForm::buildMenus() {
    QMenuBar *bar = menuBar();

    QMenu *fileMenu = bar->addMenu(u"&File"_s);
    fileMenu->setObjectName(u"FileMenu"_s);
    QAction *selectFiles = makeItem(fileMenu, u"SelectFiles"_s, u"&Select Files..."_s);
    makeSeparator(fileMenu, u"Space1"_s);
    QAction *exitItem = makeItem(fileMenu, u"Exit"_s, u"E&xit"_s);
    connect(selectFiles, &QAction::triggered, this,
            [this] { selection_->showSelectFiles(*engine_, *messages_, this); });
    connect(exitItem, &QAction::triggered, this, &MainForm::runExitSequence);

    QMenu *optionsMenu = bar->addMenu(u"&Options"_s);
    optionsMenu->setObjectName(u"OptionsMenu"_s);
    RandomPlay_ = makeItem(optionsMenu, u"RandomPlay"_s, u"Random Play"_s, true);
    RepeatPlay_ = makeItem(optionsMenu, u"RepeatPlay"_s, u"Repeat Play"_s, true);
    Reshuffle_ = makeItem(optionsMenu, u"Reshuffle"_s, u"Random Reshuffle"_s, true);
    makeSeparator(optionsMenu, u"Space2"_s);
    SaveSettings_ = makeItem(optionsMenu, u"SaveSettings"_s, u"Save Settings on Exit"_s, true);
    makeSeparator(optionsMenu, u"SpaceNotifications"_s);
    SongNotifications_ = makeItem(optionsMenu, u"SongNotifications"_s, u"Song Notifications"_s, true);
    const std::pair<QAction *, bool Options::*> optionItems[] = {{RandomPlay_, &Options::RandomPlay},
                                                                 {RepeatPlay_, &Options::RepeatPlay},
                                                                 {Reshuffle_, &Options::Reshuffle},
                                                                 {SaveSettings_, &Options::SaveSettings}};
    for (const auto &[item, mark] : optionItems)
        connect(item, &QAction::triggered, this, [this, mark = mark] { toggleOption(mark); });
    connect(SongNotifications_, &QAction::triggered, this,
            [this] { toggleOption(&Options::SongNotifications); });
    // Added after the seeded items too: the now-playing bar under the seeded controls, shown or not.
    NowPlayingBar_ = makeItem(optionsMenu, u"NowPlayingBar"_s, u"Now Playing Bar"_s, true);
    connect(NowPlayingBar_, &QAction::triggered, this, [this] { toggleOption(&Options::NowPlayingBar); });
    RememberSelection_ = makeItem(optionsMenu, u"RememberSelection"_s, u"Remember Selection"_s, true);
    connect(RememberSelection_, &QAction::triggered, this,
            [this] { toggleOption(&Options::RememberSelection); });

    QMenu *deviceMenu = bar->addMenu(u"&Device"_s);
    deviceMenu->setObjectName(u"DeviceMenu"_s);
    MIDIDeviceSelect_ = makeItem(deviceMenu, u"MIDIDeviceSelect"_s, u"&1 MIDI Sequencer"_s, true);
    WAVDeviceSelect_ = makeItem(deviceMenu, u"WAVDeviceSelect"_s, u"&2 WAV Sound"_s, true);
    makeSeparator(deviceMenu, u"Space3"_s);
    EitherDeviceSelect_ = makeItem(deviceMenu, u"EitherDeviceSelect"_s, u"&9 Either"_s, true);
    BothDevicesSelect_ = makeItem(deviceMenu, u"BothDevicesSelect"_s, u"&0 Both"_s, true);
    const std::pair<QAction *, DeviceMode> deviceItems[] = {{MIDIDeviceSelect_, DeviceMode::MIDI},
                                                            {WAVDeviceSelect_, DeviceMode::WAV},
                                                            {EitherDeviceSelect_, DeviceMode::Either},
                                                            {BothDevicesSelect_, DeviceMode::Both}};
    for (const auto &[item, mode] : deviceItems) {
        connect(item, &QAction::triggered, this, [this, mode = mode] {
            engine_->selectDevice(mode);
            // The click toggled the item's own mark; the engine's marks decide what shows.
            syncFromOptions();
        });
    }
    // Added after the seeded device items: the SoundFont MIDI sounds through.
    makeSeparator(deviceMenu, u"SpaceSoundFont"_s);
    QAction *selectSoundFont = makeItem(deviceMenu, u"SelectSoundFont"_s, u"SoundFont..."_s);
    QAction *defaultSoundFont = makeItem(deviceMenu, u"DefaultSoundFont"_s, u"Default SoundFont"_s);
    connect(selectSoundFont, &QAction::triggered, this, &MainForm::askForSoundFont);
    connect(defaultSoundFont, &QAction::triggered, this, [this] { useSoundFont(QString()); });

    // The notification-area icon's pop-up is the window's menu too, but kept out of the bar altogether,
    // not only hidden there: a hidden menu of the bar is still in the bar's accessibility tree, where a
    // screen reader would offer it. A menu that is no bar's stays out of the tree until it opens.
    SysTrayMenu_ = new QMenu(u"SysTrayPopup"_s, this);
    SysTrayMenu_->setObjectName(u"SysTrayMenu"_s);
    CmdRestore_ = makeItem(SysTrayMenu_, u"CmdRestore"_s, u"Restore Tombolix"_s);
    makeSeparator(SysTrayMenu_, u"Space4"_s);
    CmdButton_ = makeItem(SysTrayMenu_, u"CmdButton"_s, u"Command"_s);
    CmdReshuffle_ = makeItem(SysTrayMenu_, u"CmdReshuffle"_s, u"Reshuffle Play List"_s);
    CmdPrev_ = makeItem(SysTrayMenu_, u"CmdPrev"_s, u"Previous Item"_s);
    CmdNext_ = makeItem(SysTrayMenu_, u"CmdNext"_s, u"Next Item"_s);
    makeSeparator(SysTrayMenu_, u"Space5"_s);
    CmdExit_ = makeItem(SysTrayMenu_, u"CmdExit"_s, u"Exit Tombolix"_s);
    SysTrayMenu_->setDefaultAction(CmdRestore_);
    // Added after the seeded items: "Pause" while playing, "Resume" while paused, absent while stopped.
    CmdPause_ = makeItem(SysTrayMenu_, u"CmdPause"_s, u"Pause"_s);
    CmdPause_->setVisible(false);
    connect(CmdPause_, &QAction::triggered, this, &MainForm::togglePause);

    connect(SysTrayMenu_, &QMenu::aboutToShow, this,
            [this] { CmdButton_->setText(engine_->commandCaption() + u" Playing"_s); });
    connect(CmdRestore_, &QAction::triggered, this, &MainForm::restoreFromTray);
    connect(CmdButton_, &QAction::triggered, this, [this] {
        engine_->CommandButtonClicked();
        CmdButton_->setText(engine_->commandCaption() + u" Playing"_s);
        refreshTrayTip();
        setTrayItemsForRunning();
    });
    connect(CmdReshuffle_, &QAction::triggered, this, [this] {
        engine_->CommandReshuffleClicked();
        refreshTrayTip();
        CmdPrev_->setVisible(false);
        CmdNext_->setVisible(false);
    });
    connect(CmdPrev_, &QAction::triggered, engine_.get(), &Engine::Previous);
    connect(CmdNext_, &QAction::triggered, engine_.get(), &Engine::Next);
    connect(CmdExit_, &QAction::triggered, this, &MainForm::runExitSequence);

    QMenu *helpMenu = bar->addMenu(u"&Help"_s);
    helpMenu->setObjectName(u"HelpMenu"_s);
    QAction *helpAbout = makeItem(helpMenu, u"HelpAbout"_s, u"&About..."_s);
    connect(helpAbout, &QAction::triggered, this, &MainForm::showAbout);

    // Added after the seeded items, in no menu: P pauses what plays and resumes it. No control of the
    // window takes the key (its buttons take Space and Enter, the menus Alt and their letters).
    PauseKey_ = new QAction(this);
    PauseKey_->setObjectName(u"PauseKey"_s);
    PauseKey_->setShortcut(QKeySequence(Qt::Key_P));
    PauseKey_->setShortcutContext(Qt::WindowShortcut);
    addAction(PauseKey_);
    connect(PauseKey_, &QAction::triggered, this, &MainForm::togglePause);

    // The keys Audacious's users know, in no menu either, and taken by no control of the window: X plays
    // (Start, or Resume from pause), C pauses and resumes as P does, V stops, B is Next and Z Previous
    // (while playing, as the skip buttons).
    const struct {
        const char16_t *name;
        Qt::Key key;
        void (MainForm::*command)();
    } keys[] = {
        {u"PlayKey", Qt::Key_X, &MainForm::playKey},
        {u"PauseKeyC", Qt::Key_C, &MainForm::togglePause},
        {u"StopKey", Qt::Key_V, &MainForm::stopKey},
        {u"NextKey", Qt::Key_B, &MainForm::nextKey},
        {u"PreviousKey", Qt::Key_Z, &MainForm::previousKey},
    };
    for (const auto &k : keys) {
        auto *action = new QAction(this);
        action->setObjectName(QString::fromUtf16(k.name));
        action->setShortcut(QKeySequence(k.key));
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        connect(action, &QAction::triggered, this, k.command);
    }
}

void MainForm::playKey() {
    if (!engine_->isPlaying())
        engine_->CommandButtonClicked();
    else
        engine_->Resume();
}

// Pause while playing, Resume while paused; nothing while stopped (Pause holds nothing then).
void MainForm::togglePause() {
    if (engine_->isPaused())
        engine_->Resume();
    else
        engine_->Pause();
}

void MainForm::stopKey() {
    if (engine_->isPlaying())
        engine_->CommandButtonClicked();
}

void MainForm::nextKey() {
    if (engine_->isPlaying())
        engine_->Next();
}

void MainForm::previousKey() {
    if (engine_->isPlaying())
        engine_->Previous();
}

void MainForm::runStartupSequence(const QString &commandLine) {
    settings_->StampVersion();
    Options options = engine_->options();
    settings_->LoadSettings(options, selection_->PrevFilePath());
    engine_->setOptions(options);
    // The marks and the option-dependent controls follow the loaded settings, even when nothing changed.
    syncFromOptions();
    syncRunning();
    startWithChosenSoundFont();
    // A fresh engine and selection start at position 0 with no files counted.
    if (!commandLine.isEmpty())
        selection_->loadStartupList(*engine_, *messages_, commandLine);
    else
        loadRememberedSelection();
}

// Loaded as a start-up list is, without a word: a first run has none, and the folder or songs of the last
// run may be gone (songs are skipped when played, as any list's).
void MainForm::loadRememberedSelection() {
    if (rememberedSelection_.isEmpty() || !engine_->options().RememberSelection ||
        !QFileInfo::exists(rememberedSelection_))
        return;
    DebugMessages quiet;
    selection_->loadStartupList(*engine_, quiet, rememberedSelection_);
}

namespace {

QString soundFontRefusal(const QString &path, const QString &reason) {
    const QString what = path.isEmpty() ? u"The system's default SoundFont"_s
                                        : u"The SoundFont \"%1\""_s.arg(QDir::toNativeSeparators(path));
    return u"%1 cannot be used: %2."_s.arg(what, reason);
}

} // namespace

// The stored choice, or this run's, is what the first MIDI song loads. One that has gone since is said
// once: the default takes its place, and the choice is forgotten with the next save.
void MainForm::startWithChosenSoundFont() {
    Options options = engine_->options();
    const bool forThisRun = !runSoundFont_.isEmpty();
    const QString path = forThisRun ? runSoundFont_ : options.SoundFont;
    if (path.isEmpty() || !startWithSoundFont_)
        return;
    const QString problem = startWithSoundFont_(path);
    if (problem.isEmpty())
        return;
    messages_->showMessage(soundFontRefusal(path, problem) +
                               u" MIDI songs play through the system's default SoundFont."_s,
                           u"Error"_s);
    if (!forThisRun) {
        options.SoundFont.clear();
        engine_->setOptions(options);
    }
}

void MainForm::askForSoundFont() {
    const QString chosen = engine_->options().SoundFont;
    const QString folder = !chosen.isEmpty() ? QFileInfo(chosen).absolutePath() : u"/usr/share/sounds/sf2"_s;
    const QString path =
        askSoundFontFile_
            ? askSoundFontFile_(this, folder)
            : QFileDialog::getOpenFileName(this, u"SoundFont"_s, folder,
                                           u"SoundFonts (*.sf2 *.sf3);;All files (*)"_s);
    if (!path.isEmpty())
        useSoundFont(path);
}

// The font loads off the UI thread; the choice counts, and is stored, once the font is in use.
void MainForm::useSoundFont(const QString &path) {
    if (!useSoundFont_)
        return;
    const quint64 asked = ++soundFontAsked_;
    useSoundFont_(path, this, [this, asked, path](const QString &reason) {
        if (asked != soundFontAsked_)
            return; // a later choice is on its way
        if (!reason.isEmpty()) {
            messages_->showMessage(soundFontRefusal(path, reason) +
                                       u" MIDI songs go on with the SoundFont in use."_s,
                                   u"Error"_s);
            return;
        }
        Options options = engine_->options();
        options.SoundFont = path;
        engine_->setOptions(options);
    });
}

void MainForm::syncFromOptions() {
    const Options &o = engine_->options();
    RandomPlay_->setChecked(o.RandomPlay);
    RepeatPlay_->setChecked(o.RepeatPlay);
    Reshuffle_->setChecked(o.Reshuffle);
    SaveSettings_->setChecked(o.SaveSettings);
    SongNotifications_->setChecked(o.SongNotifications);
    NowPlayingBar_->setChecked(o.NowPlayingBar);
    nowPlaying_->setVisible(o.NowPlayingBar);
    RememberSelection_->setChecked(o.RememberSelection);
    MIDIDeviceSelect_->setChecked(o.MIDIDeviceSelect);
    WAVDeviceSelect_->setChecked(o.WAVDeviceSelect);
    EitherDeviceSelect_->setChecked(o.EitherDeviceSelect);
    BothDevicesSelect_->setChecked(o.BothDevicesSelect);
    Reshuffle_->setVisible(o.RandomPlay && o.RepeatPlay);
    CommandReshuffle_->setVisible(o.RandomPlay);
    if (setVolume_)
        setVolume_(o.Volume);
}

void MainForm::syncRunning() {
    const bool playing = engine_->isPlaying();
    setWindowTitle(engine_->windowCaption());
    CommandButton_->setText(engine_->commandCaption());
    CommandPrev_->setVisible(playing);
    CommandNext_->setVisible(playing);
    // The tip shows the window caption; a song list that ends by itself while the window is hidden must
    // not leave it saying "Playing...".
    refreshTrayTip();
    // Brought up to date as the pop-up opens too; set here as well because some notification areas show
    // an exported copy of the menu without announcing that it opens.
    CmdButton_->setText(engine_->commandCaption() + u" Playing"_s);
    CmdPause_->setText(engine_->isPaused() ? u"Resume"_s : u"Pause"_s);
    CmdPause_->setVisible(playing);
}

void MainForm::toggleOption(bool Options::*mark) {
    Options options = engine_->options();
    options.*mark = !(options.*mark);
    engine_->setOptions(options);
    syncFromOptions();
}

void MainForm::showAbout() {
    if (about_) {
        about_->show();
        about_->raise();
        about_->activateWindow();
        return;
    }
    about_ = new AboutForm(aboutMessages_, this);
    about_->setAttribute(Qt::WA_DeleteOnClose);
    about_->show();
}

// --- Exit ----------------------------------------------------------------------------------------------

void MainForm::runExitSequence() {
    if (exited_)
        return;
    exited_ = true;
    saveSettings();
    if (InSystemTray_) {
        tray_->remove();
        InSystemTray_ = false;
    }
    // The other windows go with this one, a message box too (its event loop returns); the players are
    // closed when the window is destroyed.
    BoxMessageSink::closeAll();
    selection_->closeAll();
    if (about_)
        about_->close();
    hide();
    endProgram_();
}

void MainForm::closeEvent(QCloseEvent *event) {
    // A request to close is never refused: it always ends the program. (One that comes while a modal
    // window blocks this one is heard by `closeWatch_`.)
    runExitSequence();
    event->accept();
}

// --- Drag and drop --------------------------------------------------------------------------------------

void MainForm::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasUrls() && mayDrop(event->mimeData()->urls()))
        event->acceptProposedAction();
}

void MainForm::dropEvent(QDropEvent *event) {
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    selection_->dropSelection(*engine_, *messages_, event->mimeData()->urls());
}

void MainForm::saveSettings() {
    const Options &o = engine_->options();
    const QString &path = selection_->PrevFilePath();
    const QStringList &midi = engine_->SelectedMIDIFileList();
    const QStringList &wav = engine_->SelectedWAVFileList();
    if (saved_ && saved_->options == o && saved_->PrevFilePath == path && saved_->midi == midi && saved_->wav == wav)
        return;
    bool stored = o.SaveSettings ? settings_->StoreSettings(o, path) : settings_->StoreSaveSettingsFlag(o);
    // Kept with the settings or not at all: a save the store refused (a full disk) leaves the folder as
    // it was, and the selection is tried again with the settings at exit.
    if (stored && o.SaveSettings && !rememberedSelection_.isEmpty())
        stored = storeRememberedSelection(rememberedSelection_, midi, wav, o.RememberSelection);
    // Only what reached the store counts as saved: a save that failed at logout is tried again at exit.
    if (stored)
        saved_ = Saved{o, path, midi, wav};
}

void MainForm::commitSessionData() {
    if (!exited_)
        saveSettings();
}

// Qt asks that the program not end inside this signal: the session manager ends it afterwards (the quit
// signal then runs the exit sequence), or the user cancels the logout and goes on working.
void MainForm::commitData(QSessionManager &manager) {
    Q_UNUSED(manager);
    commitSessionData();
}

// --- Notification-area icon ----------------------------------------------------------------------------

void MainForm::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || exited_)
        return;
    if (!tray_->isSupported())
        return; // minimised as any window is
    if (windowState() & Qt::WindowMinimized) {
        if (!InSystemTray_)
            hideBehindTray();
    } else if (!isVisible() && !InSystemTray_) {
        show();
    }
}

QString MainForm::trayTip() const {
    return tombolix::trayTip(windowTitle(), *engine_, *songTags_);
}

void MainForm::refreshTrayTip() {
    if (InSystemTray_)
        tray_->update(trayTip());
}

void MainForm::hideBehindTray() {
    tray_->add(trayTip());
    InSystemTray_ = true;
    setTrayItemsForRunning();
    // Hidden once the window manager has finished minimising; hiding inside its state change confuses some.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (InSystemTray_)
                hide();
        },
        Qt::QueuedConnection);
}

void MainForm::setTrayItemsForRunning() {
    const bool playing = engine_->commandCaption() != u"Start";
    CmdPrev_->setVisible(playing);
    CmdNext_->setVisible(playing);
}

void MainForm::restoreFromTray() {
    if (InSystemTray_) {
        tray_->remove();
        InSystemTray_ = false;
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainForm::loadHandedList(const QString &fileName) {
    // Forward first: a message about the list then has a window to stand over.
    restoreFromTray();
    if (fileName.isEmpty())
        return;
    // A box of ours is open, maybe inside an earlier hand-over's load, which goes on once it is dismissed
    // and would put its own list back over this one. So this list waits for the boxes to close; of lists
    // handed over meanwhile, the latest is the one that loads.
    if (BoxMessageSink::busy()) {
        const bool asked = !handedWaiting_.isEmpty();
        handedWaiting_ = fileName;
        if (!asked) {
            BoxMessageSink::whenIdle(this, [this] {
                const QString waiting = std::exchange(handedWaiting_, QString());
                if (!exited_)
                    loadHandedList(waiting);
            });
        }
        return;
    }
    // The state the start-up list meets: nothing playing, no songs, every list from its start.
    engine_->StopPlaying();
    engine_->setSongLists({}, {});
    selection_->loadStartupList(*engine_, *messages_, fileName);
}

} // namespace tombolix
