// A D-Bus peer that never answers: a StatusNotifierWatcher that owns its name on the session bus (a bus of
// the test's own) and holds every call, as a hung panel's would. The tray icon asks it only
// asynchronously, so the UI thread keeps running its timers throughout; a silent watcher is no
// notification area, so the window never hides behind an icon no one shows; and once the name changes
// owner to a watcher that answers, the icon is made, shown and registered there.
//
// Qt chooses its kind of tray icon once per process, so the steps run in order in one test.

#include "privatebus.h"
#include "shell/trayicon.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

// A StatusNotifierWatcher with a host, on a raw libdbus connection of its own served by a thread of its
// own. While it answers, it answers what Qt and the tray icon ask; told to fall silent it stops reading
// its socket and keeps its name, so every call to it waits unanswered, as a hung panel's does.
class Watcher {
public:
    explicit Watcher(const QString &address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.toUtf8().constData(), &error);
        if (connection_ && !dbus_bus_register(connection_, &error)) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
        dbus_error_free(&error);
        if (!connection_)
            return;
        dbus_connection_add_filter(connection_, &Watcher::answer, this, nullptr);
        thread_ = std::thread([this] {
            while (!quit_) {
                if (answering_ && callers_ == 0) {
                    const std::lock_guard hold(io_);
                    dbus_connection_read_write_dispatch(connection_, 20);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    ~Watcher() {
        if (!connection_)
            return;
        quit_ = true;
        thread_.join();
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    bool isUp() const { return connection_ != nullptr; }
    void setAnswering(bool answering) { answering_ = answering; }
    // Takes the name, or waits in the bus's queue for it. The bus's answer is read here, with the serving
    // thread kept off the connection: libdbus lets a blocking call and another thread's dispatch loop
    // share one connection, but the call then sometimes waits far past its reply (10 to 60 s seen), and
    // that wait, on the UI thread, would read as the tray's.
    bool own() {
        const Exclusive hold(*this);
        const int result = dbus_bus_request_name(connection_, kWatcherName, 0, nullptr);
        return result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || result == DBUS_REQUEST_NAME_REPLY_IN_QUEUE;
    }
    bool disown() {
        const Exclusive hold(*this);
        return dbus_bus_release_name(connection_, kWatcherName, nullptr) == DBUS_RELEASE_NAME_REPLY_RELEASED;
    }
    int asked() const { return asked_; }
    int registered() const { return registered_; }

private:
    // The connection to the caller alone: the serving loop steps aside (a plain mutex would let it take
    // the lock straight back, time after time) until the call is done.
    class Exclusive {
    public:
        explicit Exclusive(Watcher &watcher) : watcher_(watcher), hold_((++watcher.callers_, watcher.io_)) {}
        ~Exclusive() { --watcher_.callers_; }

    private:
        Watcher &watcher_;
        std::lock_guard<std::mutex> hold_;
    };

    static DBusHandlerResult answer(DBusConnection *connection, DBusMessage *call, void *data) {
        auto *self = static_cast<Watcher *>(data);
        if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessage *reply = dbus_message_new_method_return(call);
        if (dbus_message_is_method_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
            const char *xml = kIntrospection;
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Get")) {
            ++self->asked_;
            DBusMessageIter args, variant;
            dbus_message_iter_init_append(reply, &args);
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
            const dbus_bool_t yes = TRUE;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
            dbus_message_iter_close_container(&args, &variant);
        } else if (dbus_message_is_method_call(call, "org.kde.StatusNotifierWatcher",
                                               "RegisterStatusNotifierItem")) {
            ++self->registered_;
        } else {
            dbus_message_unref(reply);
            reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not a watcher's method");
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    static constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char *kIntrospection =
        "<node><interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "</interface></node>";

    DBusConnection *connection_ = nullptr;
    std::mutex io_; // one user of the connection's socket at a time: the serving thread or a name call
    std::thread thread_;
    std::atomic<bool> answering_ = true, quit_ = false;
    std::atomic<int> asked_ = 0, registered_ = 0;
    std::atomic<int> callers_ = 0; // name calls waiting for, or holding, `io_`
};

// The longest the UI thread went without running a 20 ms timer, from when it is made.
class UiLateness {
public:
    UiLateness() {
        clock_.start();
        tick_.setInterval(20);
        QObject::connect(&tick_, &QTimer::timeout, [this] { note(); });
        tick_.start();
    }
    qint64 longestMs() {
        note();
        return longest_;
    }

private:
    void note() {
        longest_ = std::max(longest_, clock_.elapsed() - last_);
        last_ = clock_.elapsed();
    }
    QElapsedTimer clock_;
    QTimer tick_;
    qint64 last_ = 0, longest_ = 0;
};

// Runs the event loop for `ms`, checking `check` every 50 ms.
template <class Check> void spin(int ms, Check check) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        check();
        QTest::qWait(50);
    }
}

// A hang, not a speed: D-Bus's own timeout, which Qt's tray waits for, is 25 s.
constexpr qint64 kBoundMs = SystemTrayIcon::kProbeTimeoutMs + 4000;
constexpr int kSettleMs = 10000;

TEST(SilentPeer, ATrayWatcherThatNeverAnswersNeverHoldsTheWindowAndLosesNothing) {
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    // Before anything asks for the session bus: this process's session bus is the private one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toLocal8Bit());

    Watcher first(bus.address()), second(bus.address());
    ASSERT_TRUE(first.isUp() && second.isUp());
    first.setAnswering(false);
    ASSERT_TRUE(first.own());

    auto lateness = std::make_unique<UiLateness>();
    SystemTrayIcon tray;
    QSignalSpy unavailable(&tray, &TrayIcon::unavailable);
    // Each step ends with how late the UI thread ever was during it, printed as a figure too.
    const auto checkLateness = [&lateness](const char *step) {
        const qint64 longest = lateness->longestMs();
        std::printf("%s: the UI thread's 20 ms timer ran at most %lld ms apart\n", step,
                    static_cast<long long>(longest));
        EXPECT_LT(longest, kBoundMs) << "the UI thread waited for a watcher";
        lateness = std::make_unique<UiLateness>();
    };
    // Whether the tray never once said there is a notification area for `ms`.
    const auto staysUnsupported = [&](int ms) {
        bool everSupported = false;
        spin(ms, [&] { everSupported = everSupported || tray.isSupported(); });
        return !everSupported;
    };

    {
        SCOPED_TRACE("a watcher silent from the start");
        EXPECT_TRUE(staysUnsupported(3 * SystemTrayIcon::kProbeTimeoutMs))
            << "a notification area that does not answer was taken for one";
        checkLateness("a watcher silent from the start");
    }
    {
        SCOPED_TRACE("its name goes to a watcher that answers");
        ASSERT_TRUE(second.own()); // in the bus's queue behind the silent one
        ASSERT_TRUE(first.disown());
        EXPECT_TRUE(QTest::qWaitFor([&] { return tray.isSupported(); }, kSettleMs))
            << "the new owner was not asked";
        EXPECT_GE(second.asked(), 1);
        tray.add(u"Tombolix"_s);
        EXPECT_TRUE(QTest::qWaitFor([&] { return second.registered() >= 1; }, kSettleMs))
            << "the icon never reached the watcher";
        tray.update(u"Tombolix - s01"_s);
        tray.remove();
        EXPECT_EQ(unavailable.count(), 0);
        checkLateness("its name goes to a watcher that answers");
    }
    {
        SCOPED_TRACE("the watcher that answered stops answering, keeping its name");
        second.setAnswering(false);
        tray.add(u"Tombolix"_s);
        // The icon cannot be shown: the window that hid behind it is told to come back.
        EXPECT_TRUE(QTest::qWaitFor([&] { return unavailable.count() == 1; }, kSettleMs));
        EXPECT_FALSE(tray.isSupported());
        tray.remove();
        EXPECT_TRUE(staysUnsupported(2 * SystemTrayIcon::kProbeTimeoutMs))
            << "a silent watcher counted as there before its name changed owner";
        checkLateness("the watcher that answered stops answering, keeping its name");
    }
    {
        SCOPED_TRACE("the name changes owner again, to one that answers");
        first.setAnswering(true);
        const int registered = first.registered();
        ASSERT_TRUE(first.own());
        ASSERT_TRUE(second.disown());
        EXPECT_TRUE(QTest::qWaitFor([&] { return tray.isSupported(); }, kSettleMs));
        tray.add(u"Tombolix"_s);
        EXPECT_TRUE(QTest::qWaitFor([&] { return first.registered() > registered; }, kSettleMs))
            << "the icon never reached the new watcher";
        EXPECT_EQ(unavailable.count(), 1);
        checkLateness("the name changes owner again, to one that answers");
    }
    {
        SCOPED_TRACE("the watcher's name goes while the icon is shown");
        ASSERT_TRUE(first.disown());
        EXPECT_TRUE(QTest::qWaitFor([&] { return unavailable.count() == 2; }, kSettleMs))
            << "the window would stay hidden behind an icon no one shows";
        EXPECT_FALSE(tray.isSupported());
        tray.remove();
        checkLateness("the watcher's name goes while the icon is shown");
    }
}

} // namespace
} // namespace tombolix
