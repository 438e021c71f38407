#pragma once

#include "engine/engine.h"
#include "player/mediaplayer.h"
#include "shell/selectiongateway.h"
#include "shell/settingsgateway.h"
#include "shell/trayicon.h"

#include <QDBusConnection>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QPushButton;
class QSessionManager;

namespace tombolix {

class AboutForm;
class BlockedCloseWatch;
class NowPlayingBar;
class SongNotifier;
class SongTagCache;
class MessageSink;
class RandomSource;

// The start-up window: the Start/Stop and skip buttons, the option and device menus over the engine, the
// hidden pop-up menu of the notification-area icon, and the start-up and exit sequences that bracket a run.
// It owns the engine and both players. Every way of closing it runs the exit sequence, once.
class MainForm : public QMainWindow {
    Q_OBJECT
public:
    // What the window is built from. The real program passes the stored settings, the selection dialog
    // and the sound players; tests pass recorders.
    struct Parts {
        std::unique_ptr<MediaPlayer> MIDIControl;
        std::unique_ptr<MediaPlayer> WAVControl;
        std::unique_ptr<SettingsGateway> settings;
        std::unique_ptr<SelectionGateway> selection;
        std::unique_ptr<TrayIcon> tray;   // null: the desktop's notification area
        MessageSink *messages = nullptr;  // null: the window's own message boxes
        RandomSource *random = nullptr;   // null: reseeded from the clock at every draw
        QString commandLine;              // the start-up list's file name, or empty
        std::function<void()> endProgram; // null: leave the event loop
        // Called whenever the MIDI list holds songs, so that what MIDI needs (the SoundFont) loads before
        // the first one plays; never for a list of sound files alone. Null: nothing to get ready.
        std::function<void()> midiAhead;
        // Sets the sound's volume (0 to 1) wherever it plays; called with the stored volume at start and
        // with every change. Null: the volume is kept but goes nowhere.
        std::function<void(double)> setVolume;
        // Where desktop notifications name the songs while the window hides in the tray. Null: none.
        std::optional<QDBusConnection> notificationBus;
        // At start-up, before any MIDI song: the SoundFont the first one loads (the stored choice, or
        // `runSoundFont`); returns why that file cannot be one, and then the default stays. Null: the
        // players keep their own font.
        std::function<QString(const QString &path)> startWithSoundFont;
        // Puts the SoundFont at `path` (empty: the system's default) in use for the MIDI songs that
        // start afterwards, and calls `done` on `context`'s thread with why it cannot be (empty: in use).
        // Null: the SoundFont items change nothing.
        std::function<void(const QString &path, QObject *context, std::function<void(const QString &reason)> done)>
            useSoundFont;
        // Asks the user for a SoundFont file, starting in `folder`; empty when cancelled. Null: a file dialog.
        std::function<QString(QWidget *parent, const QString &folder)> askSoundFontFile;
        // This run's SoundFont ("--soundfont"), in place of the stored choice, which it leaves as it is.
        QString runSoundFont;
        // The list file the selection is kept in between runs (rememberedselection.h). Empty: not kept.
        QString rememberedSelection;
    };

    // Runs the start-up sequence; the window is shown afterwards by the caller, stopped.
    explicit MainForm(Parts parts, QWidget *parent = nullptr);
    ~MainForm() override;

    Engine &engine() { return *engine_; }
    const Engine &engine() const { return *engine_; }
    // Set while the window is hidden behind the notification-area icon.
    bool InSystemTray() const { return InSystemTray_; }
    // The tags of the songs named on screen, read once for every view that names them.
    SongTagCache &songTags() { return *songTags_; }

    // Saves the settings, removes the tray icon, closes every window and ends the program. Runs once:
    // later calls (a close that follows "Exit", the quit signal after a logout) do nothing.
    void runExitSequence();
    bool exitSequenceRan() const { return exited_; }
    // Takes the icon out of the notification area and shows the window in its normal state, in front.
    // Also brings forward a window that was not in the tray.
    void restoreFromTray();
    // A logout is under way: saves the settings now, without ending the program (the session ends it,
    // or the logout is cancelled). The exit sequence that follows does not write the same settings again.
    void commitSessionData();
    // A later launch in the same desktop session handed over its list file (empty: none): the window
    // comes forward, restored from the tray, and the list is loaded as the start-up list is, in place of
    // the song lists, with playback stopped; nothing starts until Start. While a message box of ours is
    // open the list waits until none is, and a later hand-over's list takes its place.
    void loadHandedList(const QString &fileName);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void runStartupSequence(const QString &commandLine);
    void syncFromOptions();
    void syncRunning();
    void toggleOption(bool Options::*mark);
    // P and C, the tray's Pause/Resume item.
    void togglePause();
    // The window's other playback keys: X, V, B, Z.
    void playKey();
    void stopKey();
    void nextKey();
    void previousKey();
    void showAbout();
    void hideBehindTray();
    void setTrayItemsForRunning();
    // The tip: the caption, and while playing the songs now sounding.
    QString trayTip() const;
    void refreshTrayTip();
    void commitData(QSessionManager &manager);
    void saveSettings();
    void loadRememberedSelection();
    void startWithChosenSoundFont();
    void askForSoundFont();
    void useSoundFont(const QString &path);

    // The players outlive the engine that drives them.
    std::unique_ptr<MediaPlayer> MIDIControl_;
    std::unique_ptr<MediaPlayer> WAVControl_;
    std::unique_ptr<MessageSink> ownMessages_;
    std::unique_ptr<RandomSource> ownRandom_;
    MessageSink *messages_ = nullptr;
    std::unique_ptr<SettingsGateway> settings_;
    std::unique_ptr<SelectionGateway> selection_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<TrayIcon> tray_;
    std::function<void()> endProgram_;
    std::function<void()> midiAhead_;
    std::function<QString(const QString &)> startWithSoundFont_;
    decltype(Parts::useSoundFont) useSoundFont_;
    decltype(Parts::askSoundFontFile) askSoundFontFile_;
    QString runSoundFont_;
    QString rememberedSelection_;
    quint64 soundFontAsked_ = 0; // the latest choice; the answers to earlier ones are dropped
    std::function<void(double)> setVolume_;
    MessageSink *aboutMessages_ = nullptr;
    std::unique_ptr<SongTagCache> songTags_; // the titles the tip, the notification and MPRIS show
    std::unique_ptr<SongNotifier> notifier_;

    QPushButton *CommandButton_ = nullptr;
    QPushButton *CommandReshuffle_ = nullptr;
    QPushButton *CommandPrev_ = nullptr;
    QPushButton *CommandNext_ = nullptr;
    NowPlayingBar *nowPlaying_ = nullptr; // under the seeded controls

    QAction *RandomPlay_ = nullptr;
    QAction *RepeatPlay_ = nullptr;
    QAction *Reshuffle_ = nullptr;
    QAction *SaveSettings_ = nullptr;
    QAction *SongNotifications_ = nullptr;
    QAction *RememberSelection_ = nullptr;
    QAction *NowPlayingBar_ = nullptr;
    QAction *MIDIDeviceSelect_ = nullptr;
    QAction *WAVDeviceSelect_ = nullptr;
    QAction *EitherDeviceSelect_ = nullptr;
    QAction *BothDevicesSelect_ = nullptr;

    QMenu *SysTrayMenu_ = nullptr;
    QAction *CmdRestore_ = nullptr;
    QAction *CmdButton_ = nullptr;
    QAction *CmdReshuffle_ = nullptr;
    QAction *CmdPrev_ = nullptr;
    QAction *CmdNext_ = nullptr;
    QAction *CmdExit_ = nullptr;
    QAction *CmdPause_ = nullptr; // added after the seeded items
    // Not a seeded item: the window's own key for pausing and resuming (PauseKey).
    QAction *PauseKey_ = nullptr;

    QPointer<AboutForm> about_;
    // What the last save wrote, so a logout's save and the exit that follows it write once.
    struct Saved {
        Options options;
        QString PrevFilePath;
        QStringList midi, wav; // the selection kept
    };
    std::optional<Saved> saved_;
    // The latest list handed over while a message box was open; empty: none waits.
    QString handedWaiting_;
    // Hears a close request that a modal window keeps from this window; null where none can come.
    std::unique_ptr<BlockedCloseWatch> closeWatch_;
    bool InSystemTray_ = false;
    bool exited_ = false;
};

} // namespace tombolix
