// One program per desktop session: the name on the bus and what the window does with a handed list.

#include "privatebus.h"
#include "shell/boxmessagesink.h"
#include "shell/dialogselection.h"
#include "shell/sessioninstance.h"
#include "shellfakes.h"

#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace tombolix::test {
namespace {

using Claim = SessionInstance::Claim;

TEST(SessionInstance, TheFirstOwnsTheSessionAndLaterLaunchesHandOver)
{
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    SessionInstance first;
    ASSERT_EQ(first.claim(bus.connect(u"first"_s), {}), Claim::Owner);
    QStringList handed;
    first.setHandler([&handed](const SessionInstance::Launch &launch) {
        handed << launch.listFile + (launch.play ? u" +play"_s : QString());
    });

    struct Case {
        const char *name;
        QStringList arguments;
        bool handOver;
        Claim claim;
        QStringList handed; // what the first program's window is given
    };
    const QString here = QDir::currentPath();
    const Case cases[] = {
        {"a list named from the later launch's folder", {u"my"_s, u"list.tb"_s}, true, Claim::HandedOver,
         {QDir(here).absoluteFilePath(u"my list.tb"_s)}},
        {"a full path", {u"/lists/a.tb"_s}, true, Claim::HandedOver, {u"/lists/a.tb"_s}},
        {"no list: only the window comes forward", {}, true, Claim::HandedOver, {QString()}},
        {"--play with a list", {u"--play"_s, u"/lists/a.tb"_s}, true, Claim::HandedOver, {u"/lists/a.tb +play"_s}},
        {"--play alone plays what is selected", {u"--play"_s}, true, Claim::HandedOver, {u" +play"_s}},
        {"--play after the list is part of its name", {u"/lists/a.tb"_s, u"--play"_s}, true, Claim::HandedOver,
         {u"/lists/a.tb --play"_s}},
        {"a second program on purpose", {u"/lists/a.tb"_s}, false, Claim::Alone, {}},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handed.clear();
        SessionInstance later;
        EXPECT_EQ(later.claim(bus.connect(u"later%1"_s.arg(round++)), c.arguments, c.handOver), c.claim);
        drainEvents();
        EXPECT_EQ(handed, c.handed);
    }

    // Once the first lets go (its exit sequence), the next launch owns the session.
    first.release();
    SessionInstance next;
    EXPECT_EQ(next.claim(bus.connect(u"next"_s), {}), Claim::Owner);
}

TEST(SessionInstance, WithoutABusEachLaunchRunsAlone)
{
    SessionInstance alone;
    EXPECT_EQ(alone.claim(QDBusConnection(u"not connected"_s), {u"/lists/a.tb"_s}), Claim::Alone);
}

TEST(SessionInstance, AHandOverBeforeTheWindowExistsWaitsForIt)
{
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    SessionInstance first;
    ASSERT_EQ(first.claim(bus.connect(u"first"_s), {}), Claim::Owner);
    SessionInstance later;
    ASSERT_EQ(later.claim(bus.connect(u"later"_s), {u"/lists/early.tb"_s}), Claim::HandedOver);
    drainEvents();
    QStringList handed;
    first.setHandler([&handed](const SessionInstance::Launch &launch) { handed << launch.listFile; });
    drainEvents();
    EXPECT_EQ(handed, QStringList{u"/lists/early.tb"_s});
}

// The window: forward from the tray first, then the list as at start-up, playback stopped.
TEST(HandedList, ComesForwardStopsAndLoadsAsAtStartup)
{
    Rig rig;
    rig.build(QString(), [](Rig &) {});
    rig.form->engine().setSongLists({u"/music/a.mid"_s, u"/music/b.mid"_s}, {});
    rig.form->engine().CreateSongLists();
    rig.form->show();
    rig.form->engine().StartPlaying();
    rig.form->setWindowState(rig.form->windowState() | Qt::WindowMinimized);
    drainEvents();
    ASSERT_TRUE(rig.form->InSystemTray());
    ASSERT_TRUE(rig.form->engine().isPlaying());

    // No list: the window comes forward and the song plays on.
    rig.log.clear();
    rig.form->loadHandedList(QString());
    drainEvents();
    EXPECT_FALSE(rig.form->InSystemTray());
    EXPECT_TRUE(rig.form->isVisible());
    EXPECT_FALSE(rig.form->isMinimized());
    EXPECT_TRUE(rig.form->engine().isPlaying());
    EXPECT_TRUE(rig.log.filter(u"selection."_s).isEmpty());

    rig.form->setWindowState(rig.form->windowState() | Qt::WindowMinimized);
    drainEvents();
    ASSERT_TRUE(rig.form->InSystemTray());
    rig.log.clear();
    rig.form->loadHandedList(u"/lists/new list.tb"_s);
    drainEvents();
    EXPECT_FALSE(rig.form->InSystemTray());
    EXPECT_TRUE(rig.form->isVisible());
    EXPECT_FALSE(rig.form->engine().isPlaying());
    EXPECT_FALSE(rig.midi->isPlaying());
    // The start-up list meets empty song lists, so it replaces the selection.
    EXPECT_TRUE(rig.form->engine().SelectedMIDIFileList().isEmpty());
    const qsizetype removed = rig.log.indexOf(u"tray.remove"_s);
    const qsizetype loaded = rig.log.indexOf(u"selection.loadStartupList /lists/new list.tb"_s);
    ASSERT_GE(removed, 0);
    EXPECT_GT(loaded, removed) << qPrintable(rig.log.join(u'\n'));
}

// Many later launches hand over a broken list one after another. Each used to open its "Error loading list"
// box inside the last one's event loop, a box and a loop per launch until the stack ran out. Now the first
// box stays the only one while it is open, every launch is answered meanwhile, and once it is dismissed
// the list handed over last (a good one) is the one that loads.
TEST(HandOverFlood, OneBoxForAFloodOfBrokenListsAndTheLatestListLoads)
{
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.isUp());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    const QString broken = dir.filePath(u"broken.tb"_s);
    const QString good = dir.filePath(u"good.tb"_s);
    ASSERT_TRUE(write(broken, "Not a list at all\r\n/music/x.mid\r\n"));
    ASSERT_TRUE(write(good, "Tombolix Save List\r\n/music/a.mid\r\n/music/b.wav\r\n"));

    Rig rig;
    rig.realMessageBoxes = true;
    rig.realSelection = std::make_unique<DialogSelection>();
    rig.build();
    rig.form->show();
    SessionInstance first;
    ASSERT_EQ(first.claim(bus.connect(u"first"_s), {}), Claim::Owner);
    first.setHandler([&rig](const SessionInstance::Launch &launch) { rig.form->loadHandedList(launch.listFile); });

    BoxWatch boxes;
    QDBusConnection later = bus.connect(u"later"_s);
    constexpr int kHandOvers = 2000;
    int answered = 0;
    const auto handOver = [&](const QString &list) {
        QDBusMessage call = QDBusMessage::createMethodCall(SessionInstance::kServiceName, SessionInstance::kObjectPath,
                                                           SessionInstance::kServiceName, u"HandOver"_s);
        call << dir.path() << QStringList{list};
        auto *reply = new QDBusPendingCallWatcher(later.asyncCall(call));
        QObject::connect(reply, &QDBusPendingCallWatcher::finished, [&answered](QDBusPendingCallWatcher *w) {
            if (!w->isError())
                ++answered;
            w->deleteLater();
        });
    };
    for (int i = 0; i < kHandOvers; ++i)
        handOver(broken);
    handOver(good);

    // The first box stays open until every launch has been answered (and a few turns more, for the lists
    // to reach the window), then OK. Past the deadline every box is dismissed, so a failure cannot hang.
    const QDeadlineTimer deadline(60000);
    bool dismissed = false;
    int turnsAfterAnswers = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (deadline.hasExpired()) {
            BoxWatch::dismiss();
            dismissed = true;
        } else if (!dismissed && answered == kHandOvers + 1 && ++turnsAfterAnswers > 5) {
            dismissed = BoxWatch::dismiss();
        }
    });
    tick.start();
    const auto loaded = [&rig] {
        return rig.form->engine().SelectedMIDIFileList() == QStringList{u"/music/a.mid"_s} &&
               rig.form->engine().SelectedWAVFileList() == QStringList{u"/music/b.wav"_s};
    };
    while (!deadline.hasExpired() && !(dismissed && !BoxMessageSink::busy() && loaded()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    EXPECT_EQ(answered, kHandOvers + 1) << "a later launch waited for a box";
    EXPECT_EQ(boxes.mostOpen, 1);
    EXPECT_EQ(boxes.opened, 1) << qPrintable(boxes.texts.join(u'\n'));
    EXPECT_EQ(boxes.texts.value(0), u"This is not a Tombolix Save List"_s);
    EXPECT_TRUE(loaded()) << "the last list handed over did not load";
    EXPECT_FALSE(rig.form->engine().isPlaying());
    EXPECT_EQ(BoxWatch::open(), nullptr);
}

// Songs that all fail end a pass with "None of the selected files can be played."; Play while that box is
// open (a media key) runs another pass, which ends as the first did but opens no second box.
TEST(MessageBoxes, AnAllFailedPassWhileItsBoxIsOpenOpensNoOther)
{
    Rig rig;
    rig.realMessageBoxes = true;
    rig.build();
    const QStringList songs{u"/music/a.mid"_s, u"/music/b.mid"_s};
    rig.midi->broken = songs;
    rig.form->engine().setSongLists(songs, {});
    rig.form->engine().CreateSongLists();
    rig.form->show();

    BoxWatch boxes;
    constexpr int kPasses = 3;
    int passes = 1;
    qsizetype playedInFirstPass = 0;
    bool dismissed = false;
    const QDeadlineTimer deadline(30000);
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!BoxWatch::open() || rig.form->engine().isPlaying())
            return; // a pass is under way
        if (passes == 1)
            playedInFirstPass = rig.midi->played().size();
        if (passes < kPasses && !deadline.hasExpired()) {
            ++passes;
            rig.form->engine().StartPlaying();
        } else {
            dismissed = BoxWatch::dismiss();
        }
    });
    tick.start();
    rig.form->engine().StartPlaying();
    while (!dismissed && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    drainEvents();

    EXPECT_EQ(passes, kPasses);
    EXPECT_GT(playedInFirstPass, 0);
    EXPECT_EQ(rig.midi->played().size(), kPasses * playedInFirstPass) << "a pass was cut short";
    EXPECT_EQ(boxes.mostOpen, 1);
    EXPECT_EQ(boxes.opened, 1) << qPrintable(boxes.texts.join(u'\n'));
    EXPECT_EQ(boxes.texts.value(0), u"None of the selected files can be played."_s);
    EXPECT_FALSE(rig.form->engine().isPlaying());
    EXPECT_FALSE(BoxMessageSink::busy());
}

} // namespace
} // namespace tombolix::test
