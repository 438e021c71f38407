#include "fileselectionform.h"
#include "mainform.h"
#include "programicon.h"
#include "programparts.h"
#include "terminationsignals.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Tombolix"_s);
    QApplication::setApplicationVersion(u"1.6"_s);
    QApplication::setWindowIcon(tombolix::programIcon());
    // The program ends through its exit sequence only: closing a message box or the About box while the
    // main window hides behind its tray icon must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    tombolix::MainForm form(tombolix::programParts(tombolix::startupListName(QApplication::arguments())));

    // A logout or shutdown that ends the program by signal still saves the settings.
    tombolix::TerminationSignals termination;
    QObject::connect(&termination, &tombolix::TerminationSignals::received, &form,
                     &tombolix::MainForm::runExitSequence);

    form.show();
    return app.exec();
}
