#include "trayicon.h"

#include "programicon.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace tombolix {

namespace {
constexpr int kWatchIntervalMs = 2000;
}

TrayIcon::~TrayIcon() = default;

SystemTrayIcon::SystemTrayIcon(QObject *parent)
    : TrayIcon(parent), icon_(std::make_unique<QSystemTrayIcon>(programIcon())) {
    // A right click opens the context menu by itself; a single left click does nothing.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            Q_EMIT doubleClicked();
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
    watch_->start();
}

void SystemTrayIcon::update(const QString &tip) {
    icon_->setToolTip(tip);
}

void SystemTrayIcon::remove() {
    watch_->stop();
    icon_->hide();
}

void SystemTrayIcon::checkStillThere() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    watch_->stop();
    Q_EMIT unavailable();
}

} // namespace tombolix
