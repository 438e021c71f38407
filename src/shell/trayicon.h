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
// Qt 6.4 asks a StatusNotifierWatcher on the session bus synchronously, with D-Bus's 25 s timeout: once
// per process, when its first icon is made, to choose between a StatusNotifierItem and an XEmbed icon
// (introspection, then the IsStatusNotifierHostRegistered property); and, once it chose the former, the
// same again on a connection of the icon's own whenever the icon gets its menu or is shown after being
// hidden, and whenever it is asked whether a tray is there. A watcher that owns its name and never
// answers would hold the window that long each time. So Qt is asked nothing that can reach the watcher
// unless the watcher has just answered a question of ours, asked asynchronously and bounded to
// kProbeTimeoutMs: when this object is made, when the watcher's name changes owner or its host comes or
// goes (the bus tells), and before a StatusNotifierItem icon is shown. A watcher that does not answer
// counts as absent until its name changes owner; meanwhile there is no notification area. No watcher at
// all (no bus, or no owner) is Qt's XEmbed icon at once, which never speaks D-Bus.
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
