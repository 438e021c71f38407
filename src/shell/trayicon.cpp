#include "trayicon.h"

#include "programicon.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace tombolix {

namespace {

constexpr int kWatchIntervalMs = 2000;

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

SystemTrayIcon::SystemTrayIcon(QObject *parent)
    : TrayIcon(parent), icon_(std::make_unique<QSystemTrayIcon>(programIcon())) {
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
