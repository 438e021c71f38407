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
class SystemTrayIcon final : public TrayIcon {
    Q_OBJECT
public:
    explicit SystemTrayIcon(QObject *parent = nullptr);
    ~SystemTrayIcon() override;

    bool isSupported() const override;
    void setMenu(QMenu *menu) override;
    void add(const QString &tip) override;
    void update(const QString &tip) override;
    void remove() override;

private:
    void checkStillThere();

    std::unique_ptr<QSystemTrayIcon> icon_;
    // Qt reports no loss of the notification area, so it is asked now and then while the icon is shown.
    QTimer *watch_ = nullptr;
};

} // namespace tombolix
