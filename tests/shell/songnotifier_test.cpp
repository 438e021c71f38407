// The desktop notification that names each song while the window hides in the tray, against a stand-in
// for the notification daemon on a private session bus.

#include "privatebus.h"
#include "shellfakes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

const QString kDaemonService = u"org.freedesktop.Notifications"_s;
const QString kDaemonPath = u"/org/freedesktop/Notifications"_s;

// Records every Notify and answers with ids 1, 2, 3...; a silent one holds its answers until told.
class NotificationDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
    };

    explicit NotificationDaemon(QDBusConnection connection) : connection_(std::move(connection)) {}
    bool claim() {
        return connection_.registerObject(kDaemonPath, this, QDBusConnection::ExportAllSlots) &&
               connection_.registerService(kDaemonService);
    }
    // Answers the held call with `id`.
    void answer(uint id) {
        ASSERT_FALSE(held.isEmpty());
        connection_.send(held.takeFirst().createReply(QVariant::fromValue(id)));
    }

    bool silent = false;
    std::vector<Call> calls;
    QList<QDBusMessage> held;

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout,
                const QDBusMessage &message) {
        Q_UNUSED(appIcon);
        calls.push_back({appName, replacesId, summary, body, actions, hints, expireTimeout});
        if (silent) {
            message.setDelayedReply(true);
            held.append(message);
            return 0;
        }
        return uint(calls.size());
    }

private:
    QDBusConnection connection_;
};

void minimise(MainForm &form) {
    form.setWindowState(form.windowState() | Qt::WindowMinimized);
    drainEvents();
}

// Format 0: a track name, then one note.
QByteArray namedMidi(const QByteArray &name) {
    QByteArray events = QByteArray("\x00\xff\x03", 3) + char(name.size()) + name;
    events += QByteArray("\x00\xc0\x13\x00\x90\x45\x64\x87\x40\x80\x45\x00\x00\xff\x2f\x00", 16);
    const quint32 n = quint32(events.size());
    return QByteArray("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk", 18) + char(n >> 24) +
           char(n >> 16) + char(n >> 8) + char(n) + events;
}

// A window on a private bus with a daemon stand-in (not yet claiming its name), over a MIDI list of a
// song named "Nocturne" in its file and two untagged ones, played in order.
struct Desk {
    testing::PrivateBus bus;
    NotificationDaemon daemon{bus.connect(u"daemon"_s)};
    QTemporaryDir dir;
    Rig rig;

    Desk() {
        const QString named = dir.filePath(u"named.mid"_s);
        QFile f(named);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(namedMidi("Nocturne")) > 0);
        f.close();
        rig.notificationBus = bus.connect(u"program"_s);
        rig.build();
        item(*rig.form, u"RandomPlay"_s)->trigger();
        rig.form->engine().setSongLists({named, dir.filePath(u"second.mid"_s), dir.filePath(u"third.mid"_s)},
                                        {});
        rig.form->engine().CreateSongLists();
        rig.form->show();
    }
    void nextSong() {
        rig.midi->endSong();
        drainEvents();
    }
    // Waits until the daemon has had `count` calls, then lets anything late arrive too.
    void awaitCalls(size_t count) {
        QTRY_VERIFY_WITH_TIMEOUT(daemon.calls.size() >= count, 5000);
        QTest::qWait(100);
    }
};

TEST(SongNotifier, HiddenInTheTrayEachSongIsNamedAndReplacesTheLast) {
    Desk d;
    ASSERT_TRUE(d.bus.isUp());
    ASSERT_TRUE(d.daemon.claim());
    minimise(*d.rig.form);
    ASSERT_TRUE(d.rig.form->InSystemTray());

    d.rig.form->engine().StartPlaying();
    d.awaitCalls(1);
    ASSERT_EQ(d.daemon.calls.size(), 1u);
    const NotificationDaemon::Call &first = d.daemon.calls[0];
    EXPECT_EQ(first.appName, u"Tombolix"_s);
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, u"Nocturne"_s) << "the title from the file's tags";
    EXPECT_TRUE(first.actions.isEmpty());
    EXPECT_TRUE(first.hints.isEmpty());
    EXPECT_EQ(first.expireTimeout, -1);

    d.nextSong();
    d.awaitCalls(2);
    ASSERT_EQ(d.daemon.calls.size(), 2u);
    EXPECT_EQ(d.daemon.calls[1].summary, u"second.mid"_s) << "untagged: the file name";
    EXPECT_EQ(d.daemon.calls[1].replacesId, 1u) << "the id the daemon gave the last one";
    EXPECT_TRUE(d.rig.messages.shown.isEmpty());
}

// Each case first plays a song in a state that must stay quiet, then makes it right and plays the next:
// exactly one call, for that next song, shows the first was not merely late.
TEST(SongNotifier, NothingIsSentWhileNotWanted) {
    struct Case {
        const char *what;
        bool daemonFirst;                  // the daemon is on the bus from the start
        std::function<void(Desk &)> quiet; // before the first song
        std::function<void(Desk &)> allow; // before the second
    };
    const Case cases[] = {
        {"window shown", true, [](Desk &) {}, [](Desk &d) { minimise(*d.rig.form); }},
        {"Song Notifications off", true,
         [](Desk &d) {
             minimise(*d.rig.form);
             item(*d.rig.form, u"SongNotifications"_s)->trigger();
             EXPECT_FALSE(d.rig.form->engine().options().SongNotifications);
         },
         [](Desk &d) { item(*d.rig.form, u"SongNotifications"_s)->trigger(); }},
        {"no daemon on the bus", false, [](Desk &d) { minimise(*d.rig.form); },
         [](Desk &d) { ASSERT_TRUE(d.daemon.claim()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Desk d;
        ASSERT_TRUE(d.bus.isUp());
        // The private bus reads the machine's session service files: one that starts a real daemon
        // leaves no bus without one.
        if (!c.daemonFirst && d.bus.connect(u"probe"_s)
                                  .interface()
                                  ->activatableServiceNames()
                                  .value()
                                  .contains(kDaemonService)) {
            std::printf("skipped \"%s\": this machine's bus starts a notification daemon\n", c.what);
            continue;
        }
        if (c.daemonFirst) {
            ASSERT_TRUE(d.daemon.claim());
        }
        c.quiet(d);
        d.rig.form->engine().StartPlaying();
        QTest::qWait(300); // the first song's tags are read and any call would be made
        c.allow(d);
        d.nextSong();
        d.awaitCalls(1);
        ASSERT_EQ(d.daemon.calls.size(), 1u);
        EXPECT_EQ(d.daemon.calls[0].summary, u"second.mid"_s);
        EXPECT_EQ(d.daemon.calls[0].replacesId, 0u);
        EXPECT_TRUE(d.rig.messages.shown.isEmpty()) << "nothing said to the user";
        EXPECT_TRUE(d.rig.form->engine().isPlaying());
    }
}

TEST(SongNotifier, ADaemonThatDoesNotAnswerNeverHoldsTheWindow) {
    Desk d;
    ASSERT_TRUE(d.bus.isUp());
    ASSERT_TRUE(d.daemon.claim());
    d.daemon.silent = true;
    minimise(*d.rig.form);

    d.rig.form->engine().StartPlaying();
    QTRY_COMPARE_WITH_TIMEOUT(d.daemon.held.size(), 1, 5000);
    // The event loop runs while the call is unanswered. The daemon lives on this very thread: a call
    // that waited for its answer would have run out of time before the daemon even saw it, and the
    // answer given below would not count.
    bool fired = false;
    QTimer::singleShot(10, [&] { fired = true; });
    QTRY_VERIFY_WITH_TIMEOUT(fired, 5000);
    EXPECT_EQ(d.daemon.held.size(), 1);

    // The next song waits for the answer, so that it replaces what the answer names.
    d.nextSong();
    QTest::qWait(200);
    EXPECT_EQ(d.daemon.calls.size(), 1u);
    d.daemon.silent = false;
    d.daemon.answer(41);
    d.awaitCalls(2);
    ASSERT_EQ(d.daemon.calls.size(), 2u);
    EXPECT_EQ(d.daemon.calls[1].summary, u"second.mid"_s);
    EXPECT_EQ(d.daemon.calls[1].replacesId, 41u);
}

} // namespace
} // namespace tombolix::test

#include "songnotifier_test.moc"
