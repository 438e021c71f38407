#include "trayicon.h"

#include "programicon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

constexpr int kWatchIntervalMs = 2000;

// Qt (like KDE's own item) exports a StatusNotifierItem under a bus name made of the process id and a
// counter, and only when a StatusNotifierWatcher was there as the first icon was made; otherwise it embeds
// an XEmbed window. Asking the bus which kind it chose beats guessing from the watcher: Qt decides once
// per process, and platform themes may bring their own icon.
bool exportsStatusNotifierItem() {
    const QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    const QString ours = u"org.kde.StatusNotifierItem-%1-"_s.arg(QCoreApplication::applicationPid());
    const QStringList names = bus->registeredServiceNames().value();
    return std::any_of(names.begin(), names.end(),
                       [&](const QString &name) { return name.startsWith(ours); });
}

} // namespace

TrayIcon::~TrayIcon() = default;

SystemTrayIcon::SystemTrayIcon(QObject *parent)
    : TrayIcon(parent), icon_(std::make_unique<QSystemTrayIcon>(programIcon())) {
    // A right click opens the context menu by itself. On an XEmbed tray a single left click does nothing:
    // it arrives as Trigger, also as the first half of every double click. A StatusNotifierItem host
    // reports its primary action as Trigger and never a double click, so there Trigger restores.
    // Restoring takes the icon down, which must not happen inside the icon's own event or bus call.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        const bool restore = reason == QSystemTrayIcon::DoubleClick ||
                             (reason == QSystemTrayIcon::Trigger && statusNotifierItem_);
        if (restore)
            QMetaObject::invokeMethod(this, &TrayIcon::restoreRequested, Qt::QueuedConnection);
    });
    watch_ = new QTimer(this);
    watch_->setInterval(kWatchIntervalMs);
    connect(watch_, &QTimer::timeout, this, &SystemTrayIcon::checkStillThere);
}

SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::isSupported() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayIcon::setMenu(QMenu *menu) {
    icon_->setContextMenu(menu);
}

void SystemTrayIcon::add(const QString &tip) {
    icon_->setToolTip(tip);
    icon_->show();
    statusNotifierItem_ = exportsStatusNotifierItem();
    watch_->start();
}

void SystemTrayIcon::update(const QString &tip) {
    icon_->setToolTip(tip);
}

void SystemTrayIcon::remove() {
    watch_->stop();
    icon_->hide();
    statusNotifierItem_ = false;
}

void SystemTrayIcon::checkStillThere() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    watch_->stop();
    Q_EMIT unavailable();
}

} // namespace tombolix
