// A D-Bus peer that never answers: a StatusNotifierWatcher that owns its name on the session bus (a bus of
// the test's own) and holds every call. The tray icon asks it only asynchronously, so the UI thread keeps
// answering throughout, there is no notification area meanwhile, and once the watcher answers again the
// icon is made and nothing was lost.

#include "privatebus.h"
#include "trayicon.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

// The watcher's object lives on a thread of its own, whose event loop the test holds: calls to it wait
// unanswered for as long as it is held, as a hung panel's would.
class HeldWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    bool hostRegistered() const
    {
        ++asked;
        return true;
    }
    mutable std::atomic<int> asked = 0;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &) {}
};

// The longest the UI thread went without running a timer while `during` ran, in milliseconds.
template <class Step> qint64 longestStall(int ms, Step during)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    tick.start();
    while (clock.elapsed() < ms) {
        during();
        QTest::qWait(50);
    }
    return std::max(longest, clock.elapsed() - last);
}

TEST(SilentPeer, ATrayWatcherThatNeverAnswersNeverHoldsTheWindow)
{
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    // Before anything asks for the session bus: this process's session bus is the private one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toLocal8Bit());

    QThread watcherThread;
    HeldWatcher watcher;
    watcher.moveToThread(&watcherThread);
    watcherThread.start();
    QDBusConnection watcherBus = bus.connect(u"watcher"_s);
    ASSERT_TRUE(watcherBus.registerObject(u"/StatusNotifierWatcher"_s, &watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(watcherBus.registerService(u"org.kde.StatusNotifierWatcher"_s));
    QSemaphore held;
    QMetaObject::invokeMethod(&watcher, [&held] { held.acquire(); }, Qt::QueuedConnection);

    // A hang, not a speed: D-Bus's own timeout is 25 s.
    constexpr qint64 kBoundMs = 2 * SystemTrayIcon::kProbeTimeoutMs + 1000;
    std::unique_ptr<SystemTrayIcon> tray;
    bool everSupported = false;
    const qint64 stall = longestStall(3 * SystemTrayIcon::kProbeTimeoutMs, [&] {
        if (!tray)
            tray = std::make_unique<SystemTrayIcon>();
        everSupported = everSupported || tray->isSupported();
    });
    EXPECT_LT(stall, kBoundMs) << "the UI thread waited for the watcher";
    EXPECT_FALSE(everSupported) << "a notification area that does not answer was taken for one";
    EXPECT_EQ(watcher.asked.load(), 0);

    // The watcher answers again: the questions it held reach it, the next one is answered, and the tray
    // is what Qt, asked now that it is safe, says it is.
    held.release();
    const qint64 after = longestStall(3 * SystemTrayIcon::kProbeTimeoutMs, [] {});
    EXPECT_LT(after, kBoundMs);
    EXPECT_GE(watcher.asked.load(), 1) << "the watcher was never asked";
    EXPECT_EQ(tray->isSupported(), QSystemTrayIcon::isSystemTrayAvailable());

    tray.reset();
    watcherBus.unregisterService(u"org.kde.StatusNotifierWatcher"_s);
    watcherBus.unregisterObject(u"/StatusNotifierWatcher"_s);
    watcherThread.quit();
    watcherThread.wait();
}

} // namespace
} // namespace tombolix

#include "silentpeer_test.moc"
