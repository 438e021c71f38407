#include "commandline.h"
#include "displaychoice.h"
#include "filebytes.h"
#include "mainform.h"
#include "mpris.h"
#include "programicon.h"
#include "programparts.h"
#include "terminationsignals.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// The arguments after the program name, byte for byte: the start-up list's name is a file system name.
QStringList argumentsOf(int argc, char *argv[]) {
    QStringList words;
    for (int i = 1; i < argc; ++i)
        words << tombolix::pathFromBytes(argv[i]);
    return words;
}

} // namespace

int main(int argc, char *argv[]) {
    // --help and --version answer before anything needs a display.
    const tombolix::CommandLine asked = tombolix::parseCommandLine(argumentsOf(argc, argv));
    if (asked.action != tombolix::CommandLine::Action::Run) {
        const QString text = asked.action == tombolix::CommandLine::Action::Help
                                 ? tombolix::helpText(QFileInfo(QFile::decodeName(argv[0])).fileName())
                                 : tombolix::versionText();
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }

    // On a Wayland session the program runs through XWayland when it can (see chooseQtPlatform).
    const QByteArray platform =
        tombolix::chooseQtPlatform(tombolix::sessionDisplayFromEnvironment(), argumentsOf(argc, argv));
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);

    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Tombolix"_s);
    QApplication::setApplicationVersion(u"1.6"_s);
    QGuiApplication::setDesktopFileName(u"com.quillmoor.Tombolix"_s);
    QApplication::setWindowIcon(tombolix::programIcon());
    // The program ends through its exit sequence only: closing a message box or the About box while the
    // main window hides behind its tray icon must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Qt has taken its own options (-platform, ...) out; the rest names the start-up list.
    const QString listFile = tombolix::parseCommandLine(QApplication::arguments().mid(1)).listFile;
    tombolix::MainForm form(tombolix::programParts(listFile));

    // A logout or shutdown that ends the program by signal still saves the settings.
    tombolix::TerminationSignals termination;
    QObject::connect(&termination, &tombolix::TerminationSignals::received, &form,
                     &tombolix::MainForm::runExitSequence);

    // Media keys and desktop media controls; without a session bus the program runs on without them.
    tombolix::MprisService mpris(form.engine(),
                                 {[&form] { form.restoreFromTray(); }, [&form] { form.runExitSequence(); }},
                                 &form.songTags());
    mpris.registerOn(QDBusConnection::sessionBus());

    form.show();
    return app.exec();
}
