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
        bool boxOpen; // a hand-over's "Error loading list" box is open when the display goes
    };
    for (const Case &c : {Case{"the window alone", false}, Case{"a message box open", true}}) {
        SCOPED_TRACE(c.name);
        writeSettings("WAV Device", false);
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
        ASSERT_TRUE(program.setProperty(u"Volume"_s, 0.37));
        ASSERT_FALSE(bytesOf(settingsPath()).contains("\"Volume\"=\" 37\"")) << "saved before the end";

        display.kill();
        ASSERT_TRUE(program.process().waitForFinished(10000)) << "the program outlived its display";
        EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << "it crashed";
        EXPECT_TRUE(bytesOf(settingsPath()).contains("\"Volume\"=\" 37\"")) << bytesOf(settingsPath()).constData();
        // The save is whole: the seeded values are still there beside the new one.
        EXPECT_TRUE(bytesOf(settingsPath()).contains("\"WAV Device\"=\" 1\""));
    }
}

} // namespace
