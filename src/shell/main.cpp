#include "base/filebytes.h"
#include "shell/commandline.h"
#include "shell/displaychoice.h"
#include "shell/mainform.h"
#include "shell/mpris.h"
#include "shell/programicon.h"
#include "shell/programparts.h"
#include "shell/rememberedselection.h"
#include "shell/sessioninstance.h"
#include "shell/terminationsignals.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The arguments after the program name, byte for byte: the start-up list's name is a file system name.
QStringList argumentsOf(int argc, char *argv[]) {
    QStringList words;
    for (int i = 1; i < argc; ++i)
        words << tombolix::pathFromBytes(argv[i]);
    return words;
}

// Qt ends a program whose platform plugin cannot start (no display, a display that refuses it) with a
// fatal message and an abort. While the application is made, its messages are held back: on that
// failure the user reads one line and the program exits 1; otherwise they go out as they would have.
class PlatformStartWatch {
public:
    PlatformStartWatch() { previous_ = qInstallMessageHandler(&PlatformStartWatch::hold); }
    ~PlatformStartWatch()
    {
        qInstallMessageHandler(previous_);
        for (const auto &[type, context, text] : held_)
            qt_message_output(type, QMessageLogContext(context.file, context.line, context.function,
                                                       context.category), text);
        held_.clear();
    }
    PlatformStartWatch(const PlatformStartWatch &) = delete;
    PlatformStartWatch &operator=(const PlatformStartWatch &) = delete;

private:
    struct Context {
        const char *file;
        int line;
        const char *function;
        const char *category;
    };
    static void hold(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtFatalMsg) {
            const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
            std::fprintf(stderr,
                         "tombolix: cannot open a window: no display could be reached%s%s%s (DISPLAY is %s, "
                         "WAYLAND_DISPLAY is %s)\n",
                         platform.isEmpty() ? "" : " through \"", platform.constData(),
                         platform.isEmpty() ? "" : "\"", qEnvironmentVariableIsEmpty("DISPLAY") ? "unset" : "set",
                         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "unset" : "set");
            std::fflush(stderr);
            // Half-made Qt objects must not be torn down: leave at once.
            std::_Exit(1);
        }
        held_.push_back({type, Context{context.file, context.line, context.function, context.category}, text});
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::vector<std::tuple<QtMsgType, Context, QString>> held_;
};

// Qt's X11 platform ends the program with exit(1) when its connection to the display breaks (the X server
// died, the session's display went away), from inside the event loop on the UI thread, with no quit signal.
// The exit handlers then run the exit sequence first, so the settings are saved as at any other end. Exit
// handlers run newest first, and this one is registered once the window runs: what Qt and the libraries
// set up before then (all the start-up sequence used, which reads and writes the same settings file) is
// still there when it runs.
tombolix::MainForm *gRunningForm = nullptr;

extern "C" void runExitSequenceAtExit()
{
    tombolix::MainForm *form = std::exchange(gRunningForm, nullptr);
    if (form && QCoreApplication::instance() && QThread::currentThread() == form->thread())
        form->runExitSequence();
}

} // namespace

int main(int argc, char *argv[]) {
    // --help and --version answer before anything needs a display.
    const tombolix::CommandLine asked = tombolix::parseCommandLine(argumentsOf(argc, argv));
    if (asked.action == tombolix::CommandLine::Action::Misuse) {
        std::fprintf(stderr, "tombolix: %s\n", asked.problem.toLocal8Bit().constData());
        return 2;
    }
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

    std::optional<PlatformStartWatch> watch(std::in_place);
    QApplication app(argc, argv);
    watch.reset();
    QApplication::setApplicationName(u"Tombolix"_s);
    QApplication::setApplicationVersion(u"1.6"_s);
    QGuiApplication::setDesktopFileName(u"com.quillmoor.Tombolix"_s);
    QApplication::setWindowIcon(tombolix::programIcon());
    // The program ends through its exit sequence only: closing a message box or the About box while the
    // main window hides behind its tray icon must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Qt has taken its own options (-platform, ...) out; the rest names the start-up list.
    const QStringList words = QApplication::arguments().mid(1);
    const tombolix::CommandLine line = tombolix::parseCommandLine(words);

    // One program per desktop session: a later launch hands its list file to the one running, which
    // comes forward, and ends here, before it reads or writes any settings.
    tombolix::SessionInstance session;
    if (session.claim(QDBusConnection::sessionBus(), words, !line.newInstance) ==
        tombolix::SessionInstance::Claim::HandedOver)
        return 0;
    // A launch while this one ends runs on its own rather than hand over to a program that is going.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &session, &tombolix::SessionInstance::release);

    tombolix::MainForm::Parts parts = tombolix::programParts(line.listFile);
    if (!line.soundFont.isEmpty())
        parts.runSoundFont = QFileInfo(line.soundFont).absoluteFilePath();
    tombolix::MainForm form(std::move(parts));
    session.setHandler([&form](const tombolix::SessionInstance::Launch &handed) {
        form.loadHandedList(handed.listFile);
        if (handed.play)
            tombolix::playWhenStarted(form);
    });
    tombolix::tellWhenSilent(form);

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
    if (line.play)
        tombolix::playWhenStarted(form);
    gRunningForm = &form;
    std::atexit(runExitSequenceAtExit);
    const int code = app.exec();
    gRunningForm = nullptr;
    return code;
}
