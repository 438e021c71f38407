#include "shell/trayicon.h"

#include "shell/programicon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace tombolix {

namespace {

constexpr int kWatchIntervalMs = 2000;
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Qt shows the icon one of two ways. With a StatusNotifierWatcher on the session bus as it first asks, it
// exports a StatusNotifierItem (so do platform themes with an icon of their own, such as KDE's); otherwise
// it embeds an XEmbed window, a widget of its own class, in the tray. Only that window reports the first
// half of a double click as a click of its own. Qt decides once per process, and registers the exported
// item under its connection's unique name only, so looking for the widget is the reliable test.
bool showsXEmbedIcon() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](const QWidget *window) {
        return qstrcmp(window->metaObject()->className(), "QSystemTrayIconSys") == 0;
    });
}

} // namespace

TrayIcon::~TrayIcon() = default;

SystemTrayIcon::SystemTrayIcon(QObject *parent) : TrayIcon(parent) {
    watch_ = new QTimer(this);
    watch_->setInterval(kWatchIntervalMs);
    connect(watch_, &QTimer::timeout, this, &SystemTrayIcon::checkStillThere);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // No bus: Qt has no watcher to ask either.
        settle(Watcher::None, false);
        return;
    }
    // The bus daemon itself says when the watcher's name changes owner, and the watcher says when a host
    // comes or goes: no one is polled.
    auto *owner =
        new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (kind_ == Kind::XEmbed)
                    return; // Qt chose for the process: it never asks a watcher again
                if (newOwner.isEmpty()) {
                    ++probe_; // an answer from the old owner no longer counts
                    settle(Watcher::None, false);
                } else {
                    probeWatcher();
                }
            });
    for (const char *signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus.connect(QString(), kWatcherPath, kWatcherService, QLatin1String(signal), this,
                    SLOT(hostChanged()));
    probeWatcher();
}

SystemTrayIcon::~SystemTrayIcon() = default;

void SystemTrayIcon::probeWatcher() {
    const quint64 serial = ++probe_;
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asking must not start a watcher: Qt's own check would not.
    call.setAutoStartService(false);
    auto *pending =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kProbeTimeoutMs), this);
    connect(
        pending, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher *answer) {
            answer->deleteLater();
            if (serial != probe_)
                return;
            const QDBusMessage reply = answer->reply();
            if (reply.type() == QDBusMessage::ReplyMessage) {
                settle(Watcher::Answers, reply.arguments().value(0).value<QDBusVariant>().variant().toBool());
                return;
            }
            // No owner: the bus says the name is unknown, or, as the question starts no service, has no
            // owner.
            if (answer->error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
                settle(Watcher::None, false);
                return;
            }
            switch (answer->error().type()) {
            case QDBusError::ServiceUnknown:
            case QDBusError::Disconnected:
                settle(Watcher::None, false);
                break;
            case QDBusError::NoReply:
            case QDBusError::Timeout:
            case QDBusError::TimedOut:
                settle(Watcher::Silent, false);
                break;
            default:
                // The watcher answered with an error of its own: Qt's question is answered too, with no host.
                settle(Watcher::Answers, false);
                break;
            }
        });
}

void SystemTrayIcon::hostChanged() {
    if (kind_ != Kind::XEmbed && watcher_ != Watcher::Silent)
        probeWatcher();
}

void SystemTrayIcon::settle(Watcher watcher, bool hostRegistered) {
    watcher_ = watcher;
    hostRegistered_ = hostRegistered;
    const bool answers = watcher == Watcher::Answers;
    if (kind_ == Kind::NotMade) {
        // Qt makes its choice now, asking the watcher what it just told us (or finding no owner).
        if (watcher == Watcher::None || (answers && !hostRegistered))
            makeIcon(Kind::XEmbed);
        else if (answers)
            makeIcon(Kind::StatusNotifierItem);
        return; // a silent watcher: no icon until its name changes owner
    }
    if (kind_ != Kind::StatusNotifierItem)
        return;
    const bool usable = answers && hostRegistered;
    if (wanted_ && !shown_ && usable) {
        // Qt asks the watcher again, synchronously, as it gives the icon a menu or shows it: only now
        // that it answered.
        if (icon_->contextMenu() != menu_)
            icon_->setContextMenu(menu_);
        icon_->show();
        shown_ = true;
    } else if (wanted_ && !usable) {
        // The icon cannot be shown, or its tray went: the window must not stay hidden behind it.
        wanted_ = false;
        Q_EMIT unavailable();
    }
}

void SystemTrayIcon::makeIcon(Kind kind) {
    icon_ = std::make_unique<QSystemTrayIcon>(programIcon());
    kind_ = kind;
    if (menu_)
        icon_->setContextMenu(menu_);
    // A right click opens the context menu by itself. On an XEmbed tray a single left click does nothing:
    // it arrives as Trigger, also as the first half of every double click. A StatusNotifierItem host
    // reports its primary action as Trigger and never a double click, so there Trigger restores.
    // Restoring takes the icon down, which must not happen inside the icon's own event or bus call.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        const bool restore = reason == QSystemTrayIcon::DoubleClick ||
                             (reason == QSystemTrayIcon::Trigger && !showsXEmbedIcon());
        if (restore)
            QMetaObject::invokeMethod(this, &TrayIcon::restoreRequested, Qt::QueuedConnection);
    });
}

bool SystemTrayIcon::isSupported() const {
    switch (kind_) {
    case Kind::XEmbed:
        return QSystemTrayIcon::isSystemTrayAvailable(); // an X11 question only, once Qt chose XEmbed
    case Kind::StatusNotifierItem:
        return watcher_ == Watcher::Answers && hostRegistered_;
    case Kind::NotMade:
        break;
    }
    return false;
}

void SystemTrayIcon::setMenu(QMenu *menu) {
    menu_ = menu;
    // A StatusNotifierItem icon asks the watcher as it gets a menu while hidden; it gets it when shown.
    if (icon_ && kind_ == Kind::XEmbed)
        icon_->setContextMenu(menu);
}

void SystemTrayIcon::add(const QString &tip) {
    wanted_ = true;
    if (!icon_) {
        // Only after isSupported(): the window must not hide behind an icon that is not there.
        wanted_ = false;
        QMetaObject::invokeMethod(this, &TrayIcon::unavailable, Qt::QueuedConnection);
        return;
    }
    icon_->setToolTip(tip);
    if (kind_ == Kind::StatusNotifierItem) {
        probeWatcher(); // shown once the watcher answers
        return;
    }
    icon_->show();
    shown_ = true;
    watch_->start();
}

void SystemTrayIcon::update(const QString &tip) {
    if (icon_)
        icon_->setToolTip(tip);
}

void SystemTrayIcon::remove() {
    wanted_ = false;
    shown_ = false;
    watch_->stop();
    if (icon_)
        icon_->hide();
}

void SystemTrayIcon::checkStillThere() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    watch_->stop();
    Q_EMIT unavailable();
}

} // namespace tombolix
