// Media controls as a desktop sees them: calls and properties over a private session bus.

#include "engine.h"
#include "fakeplayer.h"
#include "mpris.h"
#include "privatebus.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

const QString kService = u"org.mpris.MediaPlayer2.tombolix"_s;
const QString kPath = u"/org/mpris/MediaPlayer2"_s;
const QString kPlayer = u"org.mpris.MediaPlayer2.Player"_s;

// Collects PropertiesChanged signals seen by a client.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> changes;
public Q_SLOTS:
    void changed(const QString &, const QVariantMap &properties, const QStringList &)
    {
        changes.append(properties);
    }
};

class Mpris : public ::testing::Test, protected EngineRig {
protected:
    PrivateBus bus;
    int raised = 0;
    int quits = 0;
    MprisService service{engine, {[this] { ++raised; }, [this] { ++quits; }}};
    QDBusConnection client{QString()};

    void SetUp() override
    {
        ASSERT_TRUE(bus.isUp()) << "dbus-daemon could not start";
        ASSERT_TRUE(service.registerOn(bus.connect(u"service"_s)));
        client = bus.connect(u"client"_s);
        Options o;
        o.RandomPlay = false;
        o.RepeatPlay = false;
        engine.setOptions(o);
        engine.setSongLists({u"/music/one.mid"_s, u"/music/two.mid"_s}, {u"/music/three.wav"_s});
        engine.CreateSongLists();
    }

    // The service lives on this thread, so every call waits with the event loop running (QDBusInterface
    // would introspect with a blocking call first and stall until its timeout).
    QDBusMessage send(const QString &interface, const QString &method, const QVariantList &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        message.setArguments(arguments);
        return client.call(message, QDBus::BlockWithGui, 5000);
    }
    QVariant property(const QString &interface, const QString &name)
    {
        QDBusMessage reply = send(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {interface, name});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    bool setProperty(const QString &name, const QVariant &value)
    {
        QDBusMessage reply = send(u"org.freedesktop.DBus.Properties"_s, u"Set"_s,
                                  {kPlayer, name, QVariant::fromValue(QDBusVariant(value))});
        QCoreApplication::processEvents();
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    void call(const QString &interface, const QString &method)
    {
        QDBusMessage reply = send(interface, method);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
        // The command itself runs from the event loop, after the answer.
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST_F(Mpris, IdentifiesItselfAndRaisesAndQuits)
{
    EXPECT_EQ(property(u"org.mpris.MediaPlayer2"_s, u"Identity"_s).toString(), u"Tombolix"_s);
    EXPECT_TRUE(property(u"org.mpris.MediaPlayer2"_s, u"CanQuit"_s).toBool());
    EXPECT_TRUE(property(u"org.mpris.MediaPlayer2"_s, u"CanRaise"_s).toBool());
    EXPECT_FALSE(property(u"org.mpris.MediaPlayer2"_s, u"DesktopEntry"_s).toString().isEmpty());
    call(u"org.mpris.MediaPlayer2"_s, u"Raise"_s);
    EXPECT_EQ(raised, 1);
    call(u"org.mpris.MediaPlayer2"_s, u"Quit"_s);
    EXPECT_EQ(quits, 1);
}

TEST_F(Mpris, PlayPauseNextAndStopDriveTheEngine)
{
    EXPECT_EQ(property(kPlayer, u"PlaybackStatus"_s).toString(), u"Stopped"_s);
    EXPECT_FALSE(property(kPlayer, u"CanGoNext"_s).toBool());
    call(kPlayer, u"Next"_s);
    EXPECT_TRUE(log.isEmpty()) << "Next does nothing while stopped";

    call(kPlayer, u"PlayPause"_s);
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(property(kPlayer, u"PlaybackStatus"_s).toString(), u"Playing"_s);
    EXPECT_TRUE(property(kPlayer, u"CanGoNext"_s).toBool());
    call(kPlayer, u"Play"_s);
    EXPECT_EQ(midi.played().size(), 1) << "Play while playing changes nothing";

    call(kPlayer, u"Next"_s);
    queue.drain();
    EXPECT_EQ(midi.played(), (QStringList{u"/music/one.mid"_s, u"/music/two.mid"_s}));

    call(kPlayer, u"Stop"_s);
    EXPECT_FALSE(engine.isPlaying());
    call(kPlayer, u"Stop"_s);
    EXPECT_FALSE(engine.isPlaying()) << "Stop while stopped must not start";
}

TEST_F(Mpris, MetadataNamesTheSongSoundingAndTheMIDIOneInBothMode)
{
    Options o = engine.options();
    o.MIDIDeviceSelect = false;
    o.BothDevicesSelect = true;
    engine.setOptions(o);
    engine.StartPlaying();
    const QVariantMap meta = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s));
    EXPECT_EQ(meta.value(u"xesam:title"_s).toString(), u"one"_s);
    EXPECT_EQ(meta.value(u"xesam:url"_s).toString(), u"file:///music/one.mid"_s);
    EXPECT_TRUE(meta.contains(u"mpris:trackid"_s));

    engine.StopPlaying();
    const QVariantMap none = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s));
    EXPECT_FALSE(none.contains(u"xesam:url"_s));
}

TEST_F(Mpris, ShuffleAndLoopStatusAreRandomPlayAndRepeatPlay)
{
    ChangeRecorder recorder;
    ASSERT_TRUE(client.connect(kService, kPath, u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s,
                               &recorder, SLOT(changed(QString, QVariantMap, QStringList))));

    EXPECT_FALSE(property(kPlayer, u"Shuffle"_s).toBool());
    EXPECT_EQ(property(kPlayer, u"LoopStatus"_s).toString(), u"None"_s);
    ASSERT_TRUE(setProperty(u"Shuffle"_s, true));
    ASSERT_TRUE(setProperty(u"LoopStatus"_s, u"Playlist"_s));
    EXPECT_TRUE(engine.options().RandomPlay);
    EXPECT_TRUE(engine.options().RepeatPlay);

    // A change made in the window reaches the desktop as a signal naming what changed.
    Options o = engine.options();
    o.RepeatPlay = false;
    engine.setOptions(o);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.changes.isEmpty() &&
                                 recorder.changes.last().value(u"LoopStatus"_s).toString() == u"None"_s,
                             5000);
    EXPECT_FALSE(recorder.changes.last().contains(u"Shuffle"_s)) << "only what changed is announced";
}

TEST_F(Mpris, ASecondInstanceTakesAnInstanceNameAndNoBusIsNoFailure)
{
    EngineRig other;
    MprisService second(other.engine, {[] {}, [] {}});
    ASSERT_TRUE(second.registerOn(bus.connect(u"second"_s)));
    EXPECT_TRUE(second.serviceName().startsWith(kService + u".instance"_s));

    MprisService offline(other.engine, {[] {}, [] {}});
    EXPECT_FALSE(offline.registerOn(QDBusConnection(u"nowhere"_s)));
}

#include "mpris_test.moc"
