#include "mainform.h"
#include "programicon.h"
#include "programparts.h"
#include "terminationsignals.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Tombolix"_s);
    QApplication::setApplicationVersion(u"1.6"_s);
    QApplication::setWindowIcon(tombolix::programIcon());
    // The program ends through its exit sequence only: closing a message box or the About box while the
    // main window hides behind its tray icon must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The whole command line after the program name is the start-up list's file name.
    QStringList words = QApplication::arguments();
    if (!words.isEmpty())
        words.removeFirst();
    tombolix::MainForm form(tombolix::programParts(words.join(u' ')));

    // A logout or shutdown that ends the program by signal still saves the settings.
    tombolix::TerminationSignals termination;
    QObject::connect(&termination, &tombolix::TerminationSignals::received, &form,
                     &tombolix::MainForm::runExitSequence);

    form.show();
    return app.exec();
}
