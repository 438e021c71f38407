// One program per desktop session: the name on the bus and what the window does with a handed list.

#include "privatebus.h"
#include "sessioninstance.h"
#include "shellfakes.h"

#include <QDir>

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

} // namespace
} // namespace tombolix::test
