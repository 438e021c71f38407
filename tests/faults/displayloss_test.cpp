// The X server dies under the running program (a crashed or killed display, a session whose display went
// away). Qt's X11 platform then ends the program at once; the exit sequence runs first, so a value set just
// before (the volume, over the media controls) is in the settings file when the program has ended. Also
// while a message box runs its own event loop.

#include "faultrig.h"
#include "privatedisplay.h"

#include <QDBusMessage>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DisplayLoss : public FaultRig {};

TEST_F(DisplayLoss, TheExitSequenceSavesTheSettingsBeforeTheProgramEnds)
{
    const QString broken = file(u"broken.tb"_s);
    writeBytes(broken, "Not a list\r\n");
    struct Case {
        const char *name;
        bool boxOpen;      // a hand-over's "Error loading list" box is open when the display goes
        double volume;     // set over the media controls just before
        QByteArray stored; // as the settings file then holds it
        bool untouched;    // the start-up finds nothing to write
    };
    // The first run starts on an earlier run's values and writes what is missing at start-up; the second
    // starts on the whole file the first one's end left, so its start-up writes nothing, and its end is
    // the first save of its run.
    writeSettings("WAV Device", false);
    for (const Case &c : {Case{"the window alone", false, 0.37, "\"Volume\"=\" 37\"", false},
                          Case{"a message box open, nothing saved before", true, 0.58, "\"Volume\"=\" 58\"", true}}) {
        SCOPED_TRACE(c.name);
        const QByteArray atStart = bytesOf(settingsPath());
        PrivateDisplay display;
        ASSERT_TRUE(display.isUp());
        ProgramDriver program(bus, configHome(), u"display"_s);
        program.setEnvironment(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        program.setEnvironment(u"DISPLAY"_s, display.name());
        ASSERT_TRUE(program.start());
        if (c.boxOpen) {
            QDBusMessage call = QDBusMessage::createMethodCall(u"com.quillmoor.Tombolix"_s,
                                                               u"/com/quillmoor/Tombolix"_s,
                                                               u"com.quillmoor.Tombolix"_s, u"HandOver"_s);
            call << dir.path() << QStringList{broken};
            ASSERT_EQ(program.connection().call(call).type(), QDBusMessage::ReplyMessage);
            ASSERT_TRUE(ProgramDriver::waitFor([&] { return display.windowsTitled(u"Error loading list"_s) == 1; }));
        }
        if (c.untouched) {
            ASSERT_EQ(bytesOf(settingsPath()), atStart) << "the start-up wrote the settings";
        }
        ASSERT_TRUE(program.setProperty(u"Volume"_s, c.volume));
        ASSERT_FALSE(bytesOf(settingsPath()).contains(c.stored)) << "saved before the end";

        display.kill();
        ASSERT_TRUE(program.process().waitForFinished(10000)) << "the program outlived its display";
        EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << "it crashed";
        EXPECT_TRUE(bytesOf(settingsPath()).contains(c.stored)) << bytesOf(settingsPath()).constData();
        // The save is whole: the seeded values are still there beside the new one.
        EXPECT_TRUE(bytesOf(settingsPath()).contains("\"WAV Device\"=\" 1\""));
    }
}

} // namespace
