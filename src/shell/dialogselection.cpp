#include "shell/dialogselection.h"

#include "selection/dropping.h"
#include "selection/startuplist.h"

namespace tombolix {

DialogSelection::~DialogSelection() {
    // The dialog holds on to the state kept here.
    delete form_.data();
}

void DialogSelection::showSelectFiles(Engine &engine, MessageSink &messages, QWidget *parent) {
    if (!form_)
        form_ = new FileSelectionForm(engine, state_, messages, dialogs_, parent, volumes_);
    form_->show();
    form_->raise();
    form_->activateWindow();
}

void DialogSelection::loadStartupList(Engine &engine, MessageSink &messages, const QString &fileName) {
    // A list handed over by a second launch replaces the selection an open dialog would hand back on OK.
    if (form_ && !fileName.isEmpty())
        form_->reject();
    tombolix::loadStartupList(engine, state_, messages, fileName, volumes_);
}

void DialogSelection::dropSelection(Engine &engine, MessageSink &messages, const QList<QUrl> &urls) {
    if (form_)
        form_->reject(); // deletes itself once control returns to the event loop
    tombolix::dropSelection(engine, state_, messages, urls);
}

void DialogSelection::closeAll() {
    // Hidden, not closed: closing is Cancel, and nothing of the dialog's may run while the program ends.
    if (form_)
        form_->hide();
}

} // namespace tombolix
