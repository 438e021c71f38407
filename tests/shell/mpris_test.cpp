// Media controls as a desktop sees them: calls and properties over a private session bus.

#include "base/filebytes.h"
#include "engine/engine.h"
#include "fakeplayer.h"
#include "player/mediaplayers.h"
#include "privatebus.h"
#include "privatepulse.h"
#include "shell/mpris.h"
#include "soundfixtures.h"
#include "tags/songtags.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <sndfile.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

// Drives the MPRIS service the way a desktop client would and checks both the D-Bus answers and
// what the engine and its players were then told. Most tests use one fixture: a private bus with
// two connections, the service on one and the client on the other, both on the test's own thread,
// so calls and waits must keep the event loop running. Commands take effect after their reply,
// which is why the helpers process events before returning. Further tests cover file URLs, a
// shared tag cache and real players on a private sound server, and a last group checks property
// types and runs the playerctl program against the same bus.
const QString kService = u"org.mpris.MediaPlayer2.tombolix"_s;
const QString kPath = u"/org/mpris/MediaPlayer2"_s;
const QString kPlayer = u"org.mpris.MediaPlayer2.Player"_s;

// Collects PropertiesChanged signals seen by a client.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    // One map per signal, in the order of arrival, so last() is the newest announcement.
    QList<QVariantMap> changes;
public Q_SLOTS:
    // The parameter list must match the SLOT(changed(QString, QVariantMap, QStringList)) text used
    // when connecting, because that connection is looked up by signature at run time. The
    // interface name and the list of invalidated properties are dropped.
    void changed(const QString &, const QVariantMap &properties, const QStringList &)
    {
        changes.append(properties);
    }
};

// Collects Seeked signals seen by a client.
class SeekRecorder : public QObject {
    Q_OBJECT
public:
    // Positions in microseconds, in the order of arrival.
    QList<qlonglong> positions;
public Q_SLOTS:
    void seeked(qlonglong position) { positions.append(position); }
};

// EngineRig is a base class, so its engine, fake players, log and queue exist before the members
// below and outlive them.
class Mpris : public ::testing::Test, protected EngineRig {
protected:
    // Declared ahead of the service and the client, so it is destroyed after both.
    PrivateBus bus;
    // Counts calls of the raise callback handed to the service; quits does the same for the quit
    // callback.
    int raised = 0;
    int quits = 0;
    // The callbacks capture this and change the two counters, so those must stay declared above
    // the service.
    MprisService service{engine, {[this] { ++raised; }, [this] { ++quits; }}};
    // QDBusConnection has no default constructor, so this starts as an unconnected placeholder
    // until SetUp assigns the real connection.
    QDBusConnection client{QString()};

    // Leaves the service registered, the client connected, two MIDI songs and one WAV song listed,
    // and the engine stopped. An ASSERT that fails here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(bus.isUp()) << "dbus-daemon could not start";
        ASSERT_TRUE(service.registerOn(bus.connect(u"service"_s)));
        // A second connection of its own, so that calls and signals travel over the bus as they
        // would between two programs.
        client = bus.connect(u"client"_s);
        Options o;
        // Fixed order and no repeat make the sequence predictable: one.mid, then two.mid.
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
        // A call that gets no answer within 5000 ms comes back as an error message, so callers
        // look at the reply's type rather than wait without end.
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        message.setArguments(arguments);
        return client.call(message, QDBus::BlockWithGui, 5000);
    }
    // Reads a property through Get, whose reply wraps the value in a D-Bus variant. An error reply
    // gives an invalid QVariant, which reads as false, 0 or an empty string, so tests about
    // refusals look at the reply's type instead.
    QVariant property(const QString &interface, const QString &name)
    {
        QDBusMessage reply = send(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {interface, name});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    // Sets a property of the Player interface and tells whether the service accepted it: true for
    // a normal reply, false for an error.
    bool setProperty(const QString &name, const QVariant &value)
    {
        // Set takes its third argument as a D-Bus variant, hence the QDBusVariant wrapping; a bare
        // value would give the call a different signature.
        QDBusMessage reply = send(u"org.freedesktop.DBus.Properties"_s, u"Set"_s,
                                  {kPlayer, name, QVariant::fromValue(QDBusVariant(value))});
        // Runs whatever the Set left in the event loop, so that the caller can look at the engine
        // at once.
        QCoreApplication::processEvents();
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    // Sends a command without arguments and lets it take effect. The ASSERT inside needs a void
    // function, and when it fails it leaves this helper, not the test that called it.
    void call(const QString &interface, const QString &method)
    {
        QDBusMessage reply = send(interface, method);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
        // The command itself runs from the event loop, after the answer.
        QCoreApplication::processEvents();
    }
};

TEST_F(Mpris, IdentifiesItselfAndRaisesAndQuits)
{
    EXPECT_EQ(property(u"org.mpris.MediaPlayer2"_s, u"Identity"_s).toString(), u"Tombolix"_s);
    EXPECT_TRUE(property(u"org.mpris.MediaPlayer2"_s, u"CanQuit"_s).toBool());
    EXPECT_TRUE(property(u"org.mpris.MediaPlayer2"_s, u"CanRaise"_s).toBool());
    // Any non-empty name will do; the exact text is not pinned here.
    EXPECT_FALSE(property(u"org.mpris.MediaPlayer2"_s, u"DesktopEntry"_s).toString().isEmpty());
    call(u"org.mpris.MediaPlayer2"_s, u"Raise"_s);
    // No waiting is needed, because call() has already processed the events that run the callback.
    EXPECT_EQ(raised, 1);
    call(u"org.mpris.MediaPlayer2"_s, u"Quit"_s);
    EXPECT_EQ(quits, 1);
}

TEST_F(Mpris, PlayPauseNextAndStopDriveTheEngine)
{
    EXPECT_EQ(property(kPlayer, u"PlaybackStatus"_s).toString(), u"Stopped"_s);
    EXPECT_FALSE(property(kPlayer, u"CanGoNext"_s).toBool());
    // Sent although CanGoNext is false: a client may ignore that property, so the command itself
    // has to be harmless.
    call(kPlayer, u"Next"_s);
    EXPECT_TRUE(log.isEmpty()) << "Next does nothing while stopped";

    call(kPlayer, u"PlayPause"_s);
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(property(kPlayer, u"PlaybackStatus"_s).toString(), u"Playing"_s);
    EXPECT_TRUE(property(kPlayer, u"CanGoNext"_s).toBool());
    call(kPlayer, u"Play"_s);
    // played() lists each song started, so a restart by the second Play would make this 2.
    EXPECT_EQ(midi.played().size(), 1) << "Play while playing changes nothing";

    call(kPlayer, u"Next"_s);
    // The queue is drained before played() is read, so that the change to the second song has
    // happened.
    queue.drain();
    EXPECT_EQ(midi.played(), (QStringList{u"/music/one.mid"_s, u"/music/two.mid"_s}));

    call(kPlayer, u"Stop"_s);
    EXPECT_FALSE(engine.isPlaying());
    call(kPlayer, u"Stop"_s);
    EXPECT_FALSE(engine.isPlaying()) << "Stop while stopped must not start";
}

// Each command from each state: what the engine and PlaybackStatus are then, and what the players were
// told. Play resumes a paused engine, PlayPause toggles, Pause does nothing unless playing, and Stop
// stops from pause too.
TEST_F(Mpris, PauseAndResumeFollowTheCommands)
{
    // Read while the engine is stopped: CanPause does not depend on something playing.
    EXPECT_TRUE(property(kPlayer, u"CanPause"_s).toBool());
    // One row of the command sequence with the state expected right after it.
    struct Step {
        const char *command;
        const char *status; // PlaybackStatus after it
        const char *told;   // the last thing the MIDI player was told, or "" for nothing new
    };
    // The rows form one continuous run, each starting in the state the row above left. PlayPause,
    // for example, means start in the second row, pause in the third and resume in the eighth.
    // Moving or removing a row changes what the later ones test.
    const Step steps[] = {
        {"Pause", "Stopped", ""},        // nothing to pause
        {"PlayPause", "Playing", "MIDI:Play"},
        {"PlayPause", "Paused", "MIDI:Pause"},
        {"Pause", "Paused", ""},         // already paused
        {"Play", "Playing", "MIDI:Resume"},
        {"Play", "Playing", ""},         // already playing
        {"Pause", "Paused", "MIDI:Pause"},
        {"PlayPause", "Playing", "MIDI:Resume"},
        {"Pause", "Paused", "MIDI:Pause"},
        {"Stop", "Stopped", "MIDI:Resume"}, // the stop first, then the pause ends
        {"Play", "Playing", "MIDI:Play"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.command);
        // Marks where this step's log entries begin, so that those of earlier steps are not
        // counted again.
        const qsizetype before = log.size();
        call(kPlayer, QString::fromLatin1(step.command));
        EXPECT_EQ(property(kPlayer, u"PlaybackStatus"_s).toString(), QString::fromLatin1(step.status));
        // The window caption has to agree with PlaybackStatus: its own text for paused, another
        // for playing, and the bare program name when stopped.
        EXPECT_EQ(engine.windowCaption(), QString::fromLatin1(step.status) == u"Paused"
                                              ? u"Tombolix - Paused"_s
                                              : engine.isPlaying() ? u"Tombolix - Playing..."_s : u"Tombolix"_s);
        QStringList midiTold;
        // Keeps the MIDI player's entries and passes over anything else that was logged during the
        // step.
        for (qsizetype i = before; i < log.size(); ++i) {
            if (log[i].startsWith(u"MIDI:"))
                midiTold.append(log[i]);
        }
        // Just the last entry is compared. In the Stop row the player is told more than one thing,
        // and it is the closing Resume that counts. No entries at all compare as the empty string
        // in the table.
        EXPECT_EQ(midiTold.isEmpty() ? QString() : midiTold.last(), QString::fromLatin1(step.told));
    }
}

// The volume reads back as set, within 0 to 1; a value of another kind or no number is refused.
TEST_F(Mpris, VolumeReadsBackAsSet)
{
    // The starting point is full volume, before anything has been set.
    EXPECT_DOUBLE_EQ(property(kPlayer, u"Volume"_s).toDouble(), 1.0);
    struct Case {
        QVariant sent;
        double read;
    };
    // The order matters for the refused rows, which expect the value left by the row before: -0.2
    // is clamped to 0.0, then "loud" and the NaN must both leave 0.0 standing. The row with nine
    // decimals would show any rounding to coarse volume steps.
    const Case cases[] = {
        {QVariant(0.3), 0.3},
        {QVariant(0.0), 0.0},
        {QVariant(0.123456789), 0.123456789},
        {QVariant(1.5), 1.0},
        {QVariant(-0.2), 0.0},
        {QVariant(u"loud"_s), 0.0},                       // refused: stays as it was
        {QVariant(std::nan("")), 0.0},                   // refused
        {QVariant(0.75), 0.75},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent.toString().toStdString());
        // The result is ignored because some rows are refused; what counts is the value read back
        // afterwards.
        setProperty(u"Volume"_s, c.sent);
        EXPECT_DOUBLE_EQ(property(kPlayer, u"Volume"_s).toDouble(), c.read);
        // The engine's own option must hold the same number, so the service cannot be answering
        // from a copy that has drifted.
        EXPECT_DOUBLE_EQ(engine.options().Volume, c.read);
    }
}

TEST_F(Mpris, MetadataNamesTheSongThatStartedLastInBothMode)
{
    Options o = engine.options();
    // Both mode is chosen with the MIDI choice switched off, so that one device option is on at a
    // time.
    o.MIDIDeviceSelect = false;
    o.BothDevicesSelect = true;
    engine.setOptions(o);
    engine.StartPlaying();
    // MIDI starts first, then WAV: the WAV song is the one named.
    QVariantMap meta = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s));
    EXPECT_EQ(meta.value(u"xesam:title"_s).toString(), u"three"_s) << "no tags: the file name";
    EXPECT_EQ(meta.value(u"xesam:url"_s).toString(), u"file:///music/three.wav"_s);
    EXPECT_FALSE(meta.contains(u"xesam:artist"_s));
    EXPECT_FALSE(meta.contains(u"mpris:length"_s)) << "a file that cannot be read has no known length";
    // The track id is a D-Bus object path, not a string, so it is unpacked as QDBusObjectPath. The
    // WAV part of the path shows which player's song is named.
    const QString wavTrack = meta.value(u"mpris:trackid"_s).value<QDBusObjectPath>().path();
    EXPECT_TRUE(wavTrack.startsWith(u"/com/quillmoor/Tombolix/WAV/"_s)) << qPrintable(wavTrack);
    EXPECT_EQ(property(kPlayer, u"Position"_s).toLongLong(), 0) << "a player that cannot tell counts as 0";

    // The MIDI song ends and the next one starts: now it is the latest.
    midi.endSong();
    queue.drain(1);
    // A map inside a D-Bus variant arrives still marshalled, and qdbus_cast unpacks it into a
    // QVariantMap.
    meta = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s));
    EXPECT_EQ(meta.value(u"xesam:url"_s).toString(), u"file:///music/two.mid"_s);

    // With nothing playing, Metadata still has to carry a track id, and MPRIS reserves the NoTrack
    // path for that case.
    engine.StopPlaying();
    const QVariantMap none = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s));
    EXPECT_FALSE(none.contains(u"xesam:url"_s));
    EXPECT_EQ(none.value(u"mpris:trackid"_s).value<QDBusObjectPath>().path(),
              u"/org/mpris/MediaPlayer2/TrackList/NoTrack"_s);
}

TEST_F(Mpris, TrackIdStaysForOneSongAndChangesForTheNextEvenOfTheSameFile)
{
    // One song with repeat on: when it ends, the same file has to start again.
    engine.setSongLists({u"/music/one.mid"_s}, {});
    engine.CreateSongLists();
    Options o = engine.options();
    o.RepeatPlay = true;
    engine.setOptions(o);
    // Asks over the bus each time, so comparing two results really compares two answers of the
    // service.
    auto trackId = [this] {
        return qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s))
            .value(u"mpris:trackid"_s)
            .value<QDBusObjectPath>()
            .path();
    };
    engine.StartPlaying();
    const QString first = trackId();
    EXPECT_EQ(trackId(), first) << "asked again while the same song plays";
    midi.endSong();
    queue.drain(1);
    // Confirms that the file was started twice. Without this, the ids below could differ or agree
    // for some other reason.
    ASSERT_EQ(midi.played(), (QStringList{u"/music/one.mid"_s, u"/music/one.mid"_s}));
    const QString second = trackId();
    EXPECT_NE(second, first) << "the same file played again is another track";
    EXPECT_EQ(trackId(), second);
}

TEST_F(Mpris, LoopStatusAndShuffleRejectValuesOfTheWrongKind)
{
    // A property and a value of a kind it should not take; what names the case in a failure.
    struct Case {
        const char *what;
        QString property;
        QVariant value;
    };
    // Several of these would convert if the service were lenient: the number 1 to true, for
    // instance, which would turn Shuffle on. Both options start out false, so such a conversion
    // shows at once.
    const Case cases[] = {
        {"unknown loop status", u"LoopStatus"_s, u"Garbage"_s},
        {"loop status as a boolean", u"LoopStatus"_s, true},
        {"loop status as a number", u"LoopStatus"_s, 2},
        {"shuffle as a string", u"Shuffle"_s, u"true"_s},
        {"shuffle as a number", u"Shuffle"_s, 1},
    };
    for (const Case &c : cases) {
        setProperty(c.property, c.value); // an error reply or none: either way nothing changes
        EXPECT_FALSE(engine.options().RepeatPlay) << c.what;
        EXPECT_FALSE(engine.options().RandomPlay) << c.what;
        EXPECT_EQ(property(kPlayer, u"LoopStatus"_s).toString(), u"None"_s) << c.what;
        EXPECT_FALSE(property(kPlayer, u"Shuffle"_s).toBool()) << c.what;
    }
    // The right kinds still work.
    EXPECT_TRUE(setProperty(u"LoopStatus"_s, u"Track"_s));
    // Track means repeating one song, for which the engine's options used here have no separate
    // setting, so the list repeat is switched on.
    EXPECT_TRUE(engine.options().RepeatPlay) << "repeating the list is the nearest to Track";
    EXPECT_TRUE(setProperty(u"Shuffle"_s, true));
    EXPECT_TRUE(engine.options().RandomPlay);
}

TEST_F(Mpris, ShuffleAndLoopStatusAreRandomPlayAndRepeatPlay)
{
    // Subscribed before the first change, since a signal sent earlier would not be delivered.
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
    // Goes straight to the engine and not through the bus, as a change in the window would.
    o.RepeatPlay = false;
    engine.setOptions(o);
    // The two Sets above are announced as well, so the recorder may already hold entries. The wait
    // is therefore for the content of the newest one, not merely for something to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.changes.isEmpty() &&
                                 recorder.changes.last().value(u"LoopStatus"_s).toString() == u"None"_s,
                             5000);
    EXPECT_FALSE(recorder.changes.last().contains(u"Shuffle"_s)) << "only what changed is announced";
}

TEST_F(Mpris, ASecondInstanceTakesAnInstanceNameAndNoBusIsNoFailure)
{
    // A separate engine for the second service; the fixture's service already owns the plain bus
    // name.
    EngineRig other;
    MprisService second(other.engine, {[] {}, [] {}});
    ASSERT_TRUE(second.registerOn(bus.connect(u"second"_s)));
    // Checks the beginning of the name and leaves the ending open, since that part has to differ
    // between instances.
    EXPECT_TRUE(second.serviceName().startsWith(kService + u".instance"_s));

    MprisService offline(other.engine, {[] {}, [] {}});
    // No connection called "nowhere" was ever opened, so this object is disconnected and
    // registerOn has to report false instead of failing hard.
    EXPECT_FALSE(offline.registerOn(QDBusConnection(u"nowhere"_s)));
}

// A list entry as the player opens it: from the current folder when not absolute, every byte kept.
TEST(MprisUrl, IsAFileUrlOfTheAbsolutePathThePlayerOpens)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The current folder belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // Read back rather than taken from dir.path(), because the system may report the folder under
    // another path, for example with a symbolic link resolved.
    const QString here = QDir::currentPath(); // a temporary folder's path: nothing in it to escape
    struct Case {
        const char *what;
        QString entry;
        QString url;
    };
    // Escaping works on the bytes of the file name: é in UTF-8 is two bytes and gives %C3%A9,
    // while the single byte E9 gives %E9. Relative entries are joined to the current folder and
    // then cleaned: with /tmp/x as that folder, ../t.wav becomes /tmp/t.wav. In the last row the
    // text counts as a relative name, so its colon is escaped and its run of slashes shrinks to
    // one.
    const Case cases[] = {
        {"absolute", u"/music/one.mid"_s, u"file:///music/one.mid"_s},
        {"blanks and signs", u"/music/A & B #1.wav"_s, u"file:///music/A%20%26%20B%20%231.wav"_s},
        {"UTF-8", u"/music/café.wav"_s, u"file:///music/caf%C3%A9.wav"_s},
        {"a byte that is not UTF-8", pathFromBytes("/music/caf\xe9.wav"), u"file:///music/caf%E9.wav"_s},
        {"relative", u"sub/t.wav"_s, u"file://"_s + here + u"/sub/t.wav"_s},
        {"dot-dot", u"../t.wav"_s, u"file://"_s + QFileInfo(here).path() + u"/t.wav"_s},
        {"a tilde is a folder's name", u"~/t.wav"_s, u"file://"_s + here + u"/~/t.wav"_s},
        {"already a URL, taken as a name", u"file:///x/t.wav"_s, u"file://"_s + here + u"/file%3A/x/t.wav"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MprisService::fileUrl(c.entry), c.url) << c.what;
    // Done before dir goes out of scope, so the process is not left standing in a deleted folder.
    QDir::setCurrent(cwd);
}

// Format 0, 480 ticks per quarter at 120 beats per minute: a track name, then one note of 960 ticks.
QByteArray namedMidi(const QByteArray &name)
{
    // The explicit sizes are needed because the literals contain zero bytes, at which a plain C
    // string would end. The name's length is written as a single byte, so the name must stay below
    // 128 bytes.
    QByteArray events = QByteArray("\x00\xff\x03", 3) + char(name.size()) + name;
    events += QByteArray("\x00\xc0\x13\x00\x90\x45\x64\x87\x40\x80\x45\x00\x00\xff\x2f\x00", 16);
    QByteArray track = "MTrk" + QByteArray(4, 0) + events;
    // The track header holds the length of the events as four bytes, highest first, and the four
    // zeros after "MTrk" keep their place. For "Nocturne" the events are 3 + 1 + 8 + 16 = 28
    // bytes, so the field becomes 0, 0, 0, 28.
    const quint32 n = quint32(events.size());
    track[4] = char(n >> 24), track[5] = char(n >> 16), track[6] = char(n >> 8), track[7] = char(n);
    return QByteArray("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0", 14) + track;
}

TEST_F(Mpris, MetadataCarriesTheTagsOfTheSongFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A song file to create and the metadata expected from it. write returns false when the file
    // could not be made, and length is in microseconds.
    struct Case {
        const char *what;
        QString file;
        std::function<bool(const QString &)> write;
        QString title;
        QStringList artist;
        qlonglong length;
    };
    // Lengths follow from frames divided by rate: 12000 frames at 8000 per second are 1.5 s, or
    // 1500000 us, and 8000 frames at 16000 are 500000 us. The MIDI note of 960 ticks at 480 per
    // quarter lasts two quarters of half a second each, so 1000000 us. The untagged file falls
    // back to its name without the extension.
    const Case cases[] = {
        {"tagged WAV", u"a.wav"_s,
         [](const QString &p) { return writeTaggedFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 12000, "Dawn", "Ilse"); },
         u"Dawn"_s, {u"Ilse"_s}, 1500000},
        {"tagged FLAC", u"b.flac"_s,
         [](const QString &p) {
             return writeTaggedFile(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 8000, "Dusk", "Oren");
         },
         u"Dusk"_s, {u"Oren"_s}, 500000},
        {"named MIDI", u"c.mid"_s,
         [](const QString &p) {
             tombolix::testing::writeBytes(p, namedMidi("Nocturne"));
             return true;
         },
         u"Nocturne"_s, {}, 1000000},
        {"untagged WAV", u"plain.wav"_s,
         [](const QString &p) { return writeTaggedFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 4000, nullptr, nullptr); },
         u"plain"_s, {}, 500000},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(c.file);
        ASSERT_TRUE(c.write(path)) << c.what;
        // Ends the previous row's song before the lists are replaced; in the first row there is
        // nothing to stop.
        engine.StopPlaying();
        // Each file goes into the WAV list, the MIDI file too, so one device choice serves all
        // rows and the tags have to come from the file itself.
        engine.setSongLists({}, {path});
        engine.CreateSongLists();
        Options o = engine.options();
        o.MIDIDeviceSelect = false;
        o.WAVDeviceSelect = true;
        engine.setOptions(o);
        engine.StartPlaying();
        // The tags are read off the UI thread and announced when they arrive.
        QVariantMap meta;
        // The length is the sign that the tags have arrived: a title is there from the start,
        // taken from the file name, so waiting for the title would prove nothing. The condition
        // asks the bus again on each try.
        QTRY_VERIFY_WITH_TIMEOUT(
            (meta = qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s))).contains(u"mpris:length"_s), 5000);
        EXPECT_EQ(meta.value(u"xesam:title"_s).toString(), c.title) << c.what;
        EXPECT_EQ(meta.value(u"xesam:artist"_s).toStringList(), c.artist) << c.what;
        // MPRIS defines the length as a signed 64-bit integer, and clients may reject another
        // integer type even when the number is right.
        EXPECT_EQ(meta.value(u"mpris:length"_s).metaType(), QMetaType::fromType<qlonglong>()) << c.what;
        EXPECT_EQ(meta.value(u"mpris:length"_s).toLongLong(), c.length) << c.what;
        EXPECT_EQ(meta.value(u"xesam:url"_s).toString(), QUrl::fromLocalFile(path).toString()) << c.what;
    }
}

// The window's cache, given to the media controls, names the song from what it has already read: the
// file is gone by the time the song starts, so a second reading would find only its name.
TEST(MprisSharedTags, NameTheSongFromTheCacheTheyAreGiven)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"dawn.wav"_s);
    ASSERT_TRUE(writeTaggedFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 8000, "Dawn", nullptr));
    // Declared before the service that gets a pointer to it, so it outlives that service.
    SongTagCache shared;
    QSignalSpy read(&shared, &SongTagCache::tagsRead);
    // The first lookup finds nothing yet but sets off the reading, whose end is reported by
    // tagsRead.
    EXPECT_FALSE(shared.find(path));
    QTRY_COMPARE_WITH_TIMEOUT(read.size(), 1, 5000);
    // From here on the cache is the one place where the title "Dawn" can still be found.
    ASSERT_TRUE(QFile::remove(path));

    EngineRig rig;
    // Not registered on a bus: metadata() is called directly, as this test is about where the tags
    // come from.
    MprisService service(rig.engine, {[] {}, [] {}}, &shared);
    Options o;
    o.MIDIDeviceSelect = false;
    o.WAVDeviceSelect = true;
    o.RandomPlay = false;
    rig.engine.setOptions(o);
    rig.engine.setSongLists({}, {path});
    rig.engine.CreateSongLists();
    rig.engine.StartPlaying();
    // Read right after the start, with no waiting: tags already in the cache must be there at
    // once.
    EXPECT_EQ(service.metadata().value(u"xesam:title"_s).toString(), u"Dawn"_s);
    QCoreApplication::processEvents();
    // Still the one reading from before the file was removed; events were processed first so that
    // a second one could have shown up.
    EXPECT_EQ(read.size(), 1) << "read once";
}

// The real players on a private sound server: Position follows what the sink plays, not what was
// decoded and queued (a second ahead on a server).
TEST(MprisHeard, PositionAdvancesWithTheSoundAtTheSink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    tombolix::testing::PrivatePulse pulse(dir.filePath(u"pulse"_s));
    ASSERT_TRUE(pulse.start()) << "no private PulseAudio (package pulseaudio)";
    // Has to happen before the players are created and start playing, so that they find the
    // private server and not the user's own.
    pulse.exportClientEnvironment();
    const QString song = dir.filePath(u"tone.wav"_s);
    constexpr int kRate = tombolix::testing::PrivatePulse::kRate;
    // Four seconds of sound, well beyond the 1.5 s of waiting below, so the song does not end
    // while its position is measured.
    ASSERT_TRUE(tombolix::testing::writeToneFile(song, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {{440.0, 0.5}}, 4L * kRate));

    PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    // The engine holds these players, the messages and the random source by reference, so they are
    // declared before it and destroyed after it.
    std::unique_ptr<MediaPlayer> midiPlayer = createMIDIControl();
    std::unique_ptr<MediaPlayer> wavPlayer = createWAVControl();
    RecordingMessages messages;
    ScriptedRandom random;
    Engine engine(*midiPlayer, *wavPlayer, messages, random);
    Options o;
    o.MIDIDeviceSelect = false;
    o.WAVDeviceSelect = true;
    o.RandomPlay = false;
    o.RepeatPlay = false;
    engine.setOptions(o);
    engine.setSongLists({}, {song});
    engine.CreateSongLists();
    MprisService service(engine, {[] {}, [] {}});
    ASSERT_TRUE(service.registerOn(bus.connect(u"service"_s)));
    QDBusConnection client = bus.connect(u"client"_s);
    // Asks for Position as a client does and checks on the way that it arrives as a signed 64-bit
    // integer, the type MPRIS gives it.
    auto position = [&client] {
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, u"org.freedesktop.DBus.Properties"_s,
                                                          u"Get"_s);
        get.setArguments({kPlayer, u"Position"_s});
        const QDBusMessage reply = client.call(get, QDBus::BlockWithGui, 5000);
        const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
        EXPECT_EQ(value.metaType(), QMetaType::fromType<qlonglong>());
        return value.toLongLong();
    };

    // Started before the song, so that the recording contains the moment the sound begins.
    ASSERT_TRUE(pulse.startMonitor());
    engine.StartPlaying();
    // qWait keeps the event loop running, which the service needs during the pause.
    QTest::qWait(700);
    const qint64 early = position();
    QTest::qWait(800);
    const qint64 later = position();
    // Taken immediately after the second reading, so that both describe nearly the same moment.
    const std::vector<float> heard = pulse.takeMonitor();
    // The threshold of 0.02 lies far below the tone's level of 0.5, so the span begins at the tone
    // and not at faint noise.
    const tombolix::testing::SoundSpan span = tombolix::testing::soundSpan(heard, 0, 0.02f);
    ASSERT_GE(span.first, 0) << "nothing reached the sink";
    // The recording interleaves two channels, so half its size is the number of frames. Taking off
    // the silent frames before the tone and dividing by the rate gives how long it has sounded:
    // kRate frames after the first are 1000000 us. The multiplication comes first, in 64 bits, to
    // keep the fraction of a second.
    const qint64 atSink = (qint64(heard.size() / 2) - span.first) * 1000000 / kRate;

    EXPECT_GT(early, 0);
    EXPECT_GT(later, early);
    // A decoder's or a queue's position would be about a second ahead of the sink.
    std::printf("position heard %lld us, at the sink %lld us\n", (long long)later, (long long)atSink);
    // A quarter of a second leaves room for timing jitter, yet is far less than the one-second
    // lead of a position taken from the queue.
    EXPECT_NEAR(double(later), double(atSink), 250000.0)
        << "Position " << later << " us, sounding at the sink for " << atSink << " us";
    engine.StopPlaying();
    EXPECT_EQ(position(), 0);
}

} // namespace

#include "mpris_test.moc"

namespace {

// The writable Player properties as a desktop learns of them, with their D-Bus types.
struct TypedProperty {
    // signature is the D-Bus type code in the introspection XML and type is what Qt makes of it on
    // arrival; the two must describe the same type.
    const char *name;
    const char *signature;
    QMetaType type;
};
const TypedProperty kWritable[] = {
    {"Volume", "d", QMetaType::fromType<double>()},
    {"LoopStatus", "s", QMetaType::fromType<QString>()},
    {"Shuffle", "b", QMetaType::fromType<bool>()},
};

TEST_F(Mpris, VolumeLoopStatusAndShuffleAreListedWithTheirTypes)
{
    // Clients decide from this XML which types to send, so it is compared with what Get and GetAll
    // deliver.
    QDBusMessage introspection = send(u"org.freedesktop.DBus.Introspectable"_s, u"Introspect"_s);
    ASSERT_EQ(introspection.type(), QDBusMessage::ReplyMessage);
    const QString xml = introspection.arguments().value(0).toString();
    QDBusMessage all = send(u"org.freedesktop.DBus.Properties"_s, u"GetAll"_s, {kPlayer});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << qPrintable(all.errorMessage());
    const QVariantMap properties = qdbus_cast<QVariantMap>(all.arguments().value(0));
    for (const TypedProperty &p : kWritable) {
        SCOPED_TRACE(p.name);
        // Stops before the end of the tag on purpose, so that it matches whether the element
        // closes at once or has annotations inside. For Volume it reads <property name="Volume"
        // type="d" access="readwrite".
        const QString declared = u"<property name=\"%1\" type=\"%2\" access=\"readwrite\""_s.arg(
            QLatin1StringView(p.name), QLatin1StringView(p.signature));
        EXPECT_TRUE(xml.contains(declared)) << qPrintable(xml);
        ASSERT_TRUE(properties.contains(QLatin1StringView(p.name)));
        // Checked in GetAll and then again through Get, so that the two ways of reading cannot
        // disagree about the type.
        EXPECT_EQ(properties.value(QLatin1StringView(p.name)).metaType(), p.type);
        EXPECT_EQ(property(kPlayer, QLatin1StringView(p.name)).metaType(), p.type);
    }
    // The interface must be declared, and not twice, whichever part of the service answers for it.
    EXPECT_EQ(xml.count(u"<interface name=\"org.freedesktop.DBus.Properties\">"_s), 1);
    // Every property the interface names is in GetAll, and one it does not name is refused.
    for (const char *name : {"PlaybackStatus", "Metadata", "Position", "CanSeek", "Rate"})
        EXPECT_TRUE(properties.contains(QLatin1StringView(name))) << name;
    QDBusMessage missing = send(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {kPlayer, u"Loudness"_s});
    EXPECT_EQ(missing.type(), QDBusMessage::ErrorMessage);
    QDBusMessage elsewhere = send(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {kPlayer, u"Identity"_s});
    EXPECT_EQ(elsewhere.type(), QDBusMessage::ErrorMessage) << "Identity is the root interface's";
    // An empty interface name, which D-Bus allows, finds the property wherever it is.
    QDBusMessage anywhere = send(u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {QString(), u"Identity"_s});
    ASSERT_EQ(anywhere.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(anywhere.arguments().value(0).value<QDBusVariant>().variant().toString(), u"Tombolix"_s);
    // The value has the right type, so it is the read-only property that causes the error.
    QDBusMessage readOnly = send(u"org.freedesktop.DBus.Properties"_s, u"Set"_s,
                                 {kPlayer, u"PlaybackStatus"_s, QVariant::fromValue(QDBusVariant(u"Playing"_s))});
    EXPECT_EQ(readOnly.type(), QDBusMessage::ErrorMessage);
}

// Stricter than the earlier test of wrong kinds, which accepts any reply as long as nothing
// changes: here the reply itself has to be an error.
TEST_F(Mpris, ASetOfTheWrongTypeIsRefusedWithAnError)
{
    struct Case {
        const char *property;
        QVariant value;
    };
    // Plain integers count as wrong for Volume, although 1 would be a valid level, and so does the
    // text "0.5", which could be converted.
    const Case cases[] = {
        {"Volume", u"0.5"_s}, {"Volume", 1}, {"Volume", true},
        {"Shuffle", u"true"_s}, {"Shuffle", 1}, {"Shuffle", 1.0},
        {"LoopStatus", true}, {"LoopStatus", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.property) + " = " + c.value.toString().toStdString());
        EXPECT_FALSE(setProperty(QLatin1StringView(c.property), c.value)) << "answered with an error";
        // Still the initial values. The rows do not build on each other, because none of them may
        // change anything.
        EXPECT_EQ(engine.options().Volume, 1.0);
        EXPECT_FALSE(engine.options().RandomPlay);
        EXPECT_FALSE(engine.options().RepeatPlay);
    }
}

TEST_F(Mpris, VolumeAndShuffleAndLoopStatusChangesAreAnnounced)
{
    ChangeRecorder recorder;
    ASSERT_TRUE(client.connect(kService, kPath, u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s,
                               &recorder, SLOT(changed(QString, QVariantMap, QStringList))));
    // This copy is kept for both changes, so the second setOptions passes the volume 0.25 again.
    // An unchanged value must not be announced a second time.
    Options o = engine.options();
    o.Volume = 0.25;
    engine.setOptions(o);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.changes.isEmpty(), 5000);
    EXPECT_EQ(recorder.changes.last().value(u"Volume"_s).metaType(), QMetaType::fromType<double>());
    EXPECT_DOUBLE_EQ(recorder.changes.last().value(u"Volume"_s).toDouble(), 0.25);
    EXPECT_FALSE(recorder.changes.last().contains(u"Shuffle"_s));
    // Forgets the volume announcement, so that the next wait ends with a new signal.
    recorder.changes.clear();
    o.RandomPlay = true;
    o.RepeatPlay = true;
    engine.setOptions(o);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.changes.isEmpty(), 5000);
    // Shuffle and LoopStatus are both looked up in the last map, so the two changes have to travel
    // in a single signal.
    EXPECT_EQ(recorder.changes.last().value(u"Shuffle"_s).metaType(), QMetaType::fromType<bool>());
    EXPECT_TRUE(recorder.changes.last().value(u"Shuffle"_s).toBool());
    EXPECT_EQ(recorder.changes.last().value(u"LoopStatus"_s).toString(), u"Playlist"_s);
    EXPECT_FALSE(recorder.changes.last().contains(u"Volume"_s));
}

// playerctl, the command line most desktops' media keys and scripts use, pointed at the private bus.
// The service answers from this thread's event loop, so the loop runs while playerctl waits.
QString playerctl(const QString &busAddress, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces the session bus address for the child process alone; the test's own environment
    // stays as it is.
    environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, busAddress);
    process.setProcessEnvironment(environment);
    process.start(u"playerctl"_s, QStringList{u"--player=tombolix"_s} + arguments);
    // The text returned matches no expected output, so the comparison fails and shows the reason.
    if (!process.waitForStarted(5000))
        return u"<playerctl did not start>"_s;
    QElapsedTimer guard;
    guard.start();
    // Gives up after 20 s. If playerctl is still running then, the output so far is returned and
    // the process is killed when the QProcess is destroyed.
    while (process.state() != QProcess::NotRunning && guard.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Waits up to 5 ms for the child, which keeps the loop from spinning while there are no
        // events to process.
        process.waitForFinished(5);
    }
    // The last command may have been answered but not yet carried out when playerctl exits, so its
    // effect is brought about here.
    QCoreApplication::processEvents();
    // Errors are joined to the normal output, so a command expected to print nothing fails on any
    // complaint. Trimming removes the final line break.
    return QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError()).trimmed();
}

TEST_F(Mpris, PlayerctlSetsAndStepsVolumeAndTogglesLoopAndShuffle)
{
    const QString address = bus.address();
    Options o = engine.options();
    o.Volume = 0.5;
    engine.setOptions(o);
    // One playerctl command and the volume expected in the engine and in print.
    struct Step {
        QStringList command;
        double volume;     // afterwards
        const char *shown; // what `playerctl volume` then prints
    };
    // The steps add up from 0.5: 0.6, 0.7, back to 0.6, then 0.25 set outright. From there 0.5
    // less would be -0.25 and ends at 0, and 2 ends at the upper limit of 1.
    const Step steps[] = {
        {{u"volume"_s, u"0.1+"_s}, 0.6, "0.600000"},
        {{u"volume"_s, u"0.1+"_s}, 0.7, "0.700000"},
        {{u"volume"_s, u"0.1-"_s}, 0.6, "0.600000"},
        {{u"volume"_s, u"0.25"_s}, 0.25, "0.250000"},
        {{u"volume"_s, u"0.5-"_s}, 0.0, "0.000000"},
        {{u"volume"_s, u"2"_s}, 1.0, "1.000000"},
    };
    EXPECT_EQ(playerctl(address, {u"volume"_s}), u"0.500000"_s);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command.join(u' ').toStdString());
        EXPECT_EQ(playerctl(address, s.command), QString()) << "no complaint";
        // Compared with a small tolerance, because 0.1 has no exact binary form and repeated steps
        // gather tiny errors.
        EXPECT_NEAR(engine.options().Volume, s.volume, 1e-9);
        EXPECT_EQ(playerctl(address, {u"volume"_s}), QLatin1StringView(s.shown));
    }

    EXPECT_EQ(playerctl(address, {u"loop"_s}), u"None"_s);
    EXPECT_EQ(playerctl(address, {u"loop"_s, u"Playlist"_s}), QString());
    EXPECT_TRUE(engine.options().RepeatPlay);
    EXPECT_EQ(playerctl(address, {u"loop"_s}), u"Playlist"_s);
    EXPECT_EQ(playerctl(address, {u"loop"_s, u"None"_s}), QString());
    EXPECT_FALSE(engine.options().RepeatPlay);

    EXPECT_EQ(playerctl(address, {u"shuffle"_s}), u"Off"_s);
    EXPECT_EQ(playerctl(address, {u"shuffle"_s, u"On"_s}), QString());
    EXPECT_TRUE(engine.options().RandomPlay);
    EXPECT_EQ(playerctl(address, {u"shuffle"_s}), u"On"_s);
    EXPECT_EQ(playerctl(address, {u"shuffle"_s, u"Toggle"_s}), QString());
    EXPECT_FALSE(engine.options().RandomPlay);
}

// Seek (relative) and SetPosition (absolute, with the track id) through playerctl move the song
// Metadata names, each followed by Seeked with the new position; CanSeek follows the running state; a
// SetPosition with another track's id, or a negative position, is ignored. In Both mode the song named
// (the one started last) is the one moved.
TEST_F(Mpris, PlayerctlSeeksTheSongNamedAndAWrongTrackIdIsIgnored)
{
    const QString address = bus.address();
    // Connected before the first seek, so that no Seeked signal is missed.
    SeekRecorder seeked;
    ASSERT_TRUE(client.connect(kService, kPath, kPlayer, u"Seeked"_s, &seeked, SLOT(seeked(qlonglong))));
    auto trackId = [this] {
        return qdbus_cast<QVariantMap>(property(kPlayer, u"Metadata"_s))
            .value(u"mpris:trackid"_s)
            .value<QDBusObjectPath>()
            .path();
    };
    EXPECT_FALSE(property(kPlayer, u"CanSeek"_s).toBool()) << "nothing to seek while stopped";
    // playerctl asks CanSeek first, and says so.
    EXPECT_EQ(playerctl(address, {u"position"_s, u"2+"_s}), u"No player could handle this command"_s);
    // Sent directly, because playerctl stops at CanSeek and would never pass the call on.
    EXPECT_EQ(send(kPlayer, u"Seek"_s, {qlonglong(2000000)}).type(), QDBusMessage::ReplyMessage)
        << "the call itself is answered, and moves nothing";
    EXPECT_TRUE(midi.seeks.empty()) << "a seek while stopped moved something";

    call(kPlayer, u"PlayPause"_s);
    ASSERT_TRUE(engine.isPlaying());
    EXPECT_TRUE(property(kPlayer, u"CanSeek"_s).toBool());
    // The position the fake player reports, three seconds into the song.
    midi.heard = 3000000;
    struct Step {
        QStringList command;
        qint64 to; // where the MIDI player is sent
    };
    // The first row is absolute, so the 3 s do not matter to it; the others start from where the
    // row before ended: 5 + 2 = 7 s, 7 - 1.5 = 5.5 s, and 5.5 - 10 is below zero, which becomes 0.
    // This relies on the fake player reporting the place it was last sent to.
    const Step steps[] = {
        {{u"position"_s, u"5"_s}, 5000000},    // SetPosition with the current track's id
        {{u"position"_s, u"2+"_s}, 7000000},   // Seek +2 s
        {{u"position"_s, u"1.5-"_s}, 5500000}, // Seek -1.5 s
        {{u"position"_s, u"10-"_s}, 0},        // before the start: the start
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command.join(u' ').toStdString());
        const std::size_t before = midi.seeks.size();
        EXPECT_EQ(playerctl(address, s.command), QString()) << "no complaint";
        // Exactly one more seek: a command that moved the song twice would fail here even if it
        // ended in the right place.
        ASSERT_EQ(midi.seeks.size(), before + 1);
        EXPECT_EQ(midi.seeks.back(), s.to);
        // The signal reaches the client through the event loop and may come after playerctl has
        // finished, so it is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!seeked.positions.isEmpty() && seeked.positions.last() == s.to, 5000);
        EXPECT_EQ(property(kPlayer, u"Position"_s).toLongLong(), s.to);
    }
    EXPECT_TRUE(wav.seeks.empty());

    const QString id = trackId();
    ASSERT_TRUE(id.startsWith(u"/com/quillmoor/Tombolix/MIDI/"_s)) << qPrintable(id);
    // Counts before the refused calls; both must stand unchanged until the valid call further
    // down.
    const std::size_t seeks = midi.seeks.size();
    const qsizetype signals = seeked.positions.size();
    struct Refused {
        const char *name;
        QString track;
        qlonglong position;
    };
    // Appending a digit gives a well-formed object path that is not the current track's, so the
    // service has to compare ids and cannot rely on the path being malformed. The last row has the
    // right id, which leaves the position as the reason to ignore it.
    const Refused refused[] = {
        {"another track's id", id + u"9"_s, 1000000},
        {"the id of no track", u"/org/mpris/MediaPlayer2/TrackList/NoTrack"_s, 1000000},
        {"a negative position", id, -5},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        const QDBusMessage reply =
            send(kPlayer, u"SetPosition"_s, {QVariant::fromValue(QDBusObjectPath(r.track)), r.position});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << "ignored, not an error";
        EXPECT_EQ(midi.seeks.size(), seeks);
    }
    // The same call with the right id and a position that is not negative does move the song,
    // which shows that the rows above were ignored for their contents.
    send(kPlayer, u"SetPosition"_s, {QVariant::fromValue(QDBusObjectPath(id)), qlonglong(1000000)});
    ASSERT_EQ(midi.seeks.size(), seeks + 1) << "the right id did not move it";
    EXPECT_EQ(midi.seeks.back(), 1000000);
    // One signal more than before the refused calls, so none of those announced a seek either.
    QTRY_COMPARE_WITH_TIMEOUT(seeked.positions.size(), signals + 1, 5000);

    // Both mode: the WAV song started last, and it is the one moved.
    call(kPlayer, u"Stop"_s);
    ASSERT_FALSE(engine.isPlaying());
    EXPECT_FALSE(property(kPlayer, u"CanSeek"_s).toBool());
    Options o = engine.options();
    o.MIDIDeviceSelect = false;
    o.BothDevicesSelect = true;
    engine.setOptions(o);
    engine.StartPlaying();
    // Taken after the start in Both mode, so that the MIDI seeks made earlier in the test do not
    // count.
    const std::size_t midiSeeks = midi.seeks.size();
    // The WAV player stands at 1 s, so a step of 2 s has to send it to 3000000 us.
    wav.heard = 1000000;
    EXPECT_EQ(playerctl(address, {u"position"_s, u"2+"_s}), QString());
    ASSERT_EQ(wav.seeks.size(), 1u);
    EXPECT_EQ(wav.seeks.back(), 3000000);
    EXPECT_EQ(midi.seeks.size(), midiSeeks) << "the song not named was moved";
    engine.StopPlaying();
}

} // namespace
