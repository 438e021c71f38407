#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace tombolix {

// The notification-area icon as the main window drives it: there or not, shown with a tip, the tip
// changed, removed. A right click opens the pop-up menu given to it; the click that asks for the window
// back is reported.
//
// Threading: UI thread only. The signals are emitted from the event loop.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override;

    // True while the desktop has a notification area to put the icon in. Asked again at each use: a
    // panel can come and go while the program runs.
    virtual bool isSupported() const = 0;
    // The pop-up menu for a right click on the icon; owned by the caller, outlives the icon's use.
    virtual void setMenu(QMenu *menu) = 0;
    // Puts the icon in the notification area with the given tip.
    virtual void add(const QString &tip) = 0;
    // Changes the tip of the icon shown.
    virtual void update(const QString &tip) = 0;
    // Takes the icon out of the notification area; harmless when it is not there.
    virtual void remove() = 0;

Q_SIGNALS:
    // The user asked for the window back from the icon: a double click on an XEmbed tray, the primary
    // action (a left click) on a StatusNotifierItem tray, which never reports a double click.
    void restoreRequested();
    // The notification area went away while the icon was in it (the panel quit or restarted).
    void unavailable();
};

// The desktop's notification area through QSystemTrayIcon.
//
// Qt shows the icon one of two ways, chosen once per process as its first icon is made: a
// StatusNotifierItem, exported on the session bus for the host a StatusNotifierWatcher names, or an XEmbed
// window docked in an X11 tray, which never speaks D-Bus.
//
// What the UI thread may wait for here. Qt 6.4 asks the watcher synchronously, with D-Bus's 25 s
// timeout: as the first icon is made (introspection, then the IsStatusNotifierHostRegistered property),
// and, for a StatusNotifierItem icon, again on a connection of the icon's own whenever the icon gets its
// menu or is shown after being hidden, and whenever it is asked whether a tray is there. A watcher that
// owns its name and never answers would hold the window that long each time. So Qt is asked nothing that
// can reach the watcher unless the watcher has just answered a question of ours, asked asynchronously,
// never starting a service, and bounded to kProbeTimeoutMs: when this object is made, when the
// watcher's name changes owner (the bus daemon says so) or the watcher says a host came or went, and
// before each showing of a StatusNotifierItem icon. Nothing is polled on the bus. Qt makes its first icon,
// and gives a StatusNotifierItem icon its menu and shows it, only once the watcher has just answered or
// is known to be gone, so its own questions cost a live watcher's round trip or none; isSupported()
// answers from the last answer, never through Qt.
//
// A watcher that does not answer counts as absent until its name changes owner (its host signals are
// not heeded meanwhile), and there is no notification area: no icon is made, or the one made is not
// shown. An icon that cannot be shown, or whose watcher or host goes, reports unavailable() so that the
// window comes back. With no bus or no watcher, or a watcher that says no host is there, the first icon
// is Qt's XEmbed one, which Qt then keeps for the process: it is shown and given its menu directly, and
// asked about as an X11 question only. Qt
// reports no loss of an XEmbed tray, so while that icon is shown the X11 tray is looked for every two
// seconds.
class SystemTrayIcon final : public TrayIcon {
    Q_OBJECT
public:
    // How long the watcher may take to answer before it counts as absent.
    static constexpr int kProbeTimeoutMs = 1000;

    explicit SystemTrayIcon(QObject *parent = nullptr);
    ~SystemTrayIcon() override;

    bool isSupported() const override;
    void setMenu(QMenu *menu) override;
    void add(const QString &tip) override;
    void update(const QString &tip) override;
    void remove() override;

private:
    // What the last question to the watcher found.
    enum class Watcher { Unknown, None, Answers, Silent };
    // The kind of icon Qt chose for the process when the icon was made.
    enum class Kind { NotMade, XEmbed, StatusNotifierItem };

    void probeWatcher();
    void settle(Watcher watcher, bool hostRegistered);
    void makeIcon(Kind kind);
    void checkStillThere();

private Q_SLOTS:
    // The watcher says a host came or went.
    void hostChanged();

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    Kind kind_ = Kind::NotMade;
    Watcher watcher_ = Watcher::Unknown;
    bool hostRegistered_ = false;
    QMenu *menu_ = nullptr;
    bool wanted_ = false; // added and not removed since
    bool shown_ = false;  // Qt's icon is shown
    quint64 probe_ = 0;   // the question under way; an answer to an older one is stale
    // Qt reports no loss of an XEmbed tray, so it is asked now and then while the icon is shown.
    QTimer *watch_ = nullptr;
};

} // namespace tombolix
