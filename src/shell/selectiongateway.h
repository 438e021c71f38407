#pragma once

#include <QList>
#include <QString>
#include <QUrl>

class QWidget;

namespace tombolix {

class Engine;
class MessageSink;

// The song selection as the main window reaches it: the state kept across openings of the selection
// dialog (the last folder used among it), the dialog itself and the start-up list.
//
// Threading: UI thread only.
class SelectionGateway {
public:
    virtual ~SelectionGateway();
    // The folder the selection dialog opens in; read and written by the settings.
    virtual QString &PrevFilePath() = 0;
    // Shows the selection dialog without making it modal, or brings it forward when it is open already.
    // Returns at once.
    virtual void showSelectFiles(Engine &engine, MessageSink &messages, QWidget *parent) = 0;
    // Loads the list file named on the command line into the song lists and builds the play orders;
    // a file that cannot be read is reported through `messages`; an open dialog is closed as by Cancel.
    // Returns when done.
    virtual void loadStartupList(Engine &engine, MessageSink &messages, const QString &fileName) = 0;
    // Files, folders and list files dropped on the main window become the selection, as if chosen in the
    // dialog and confirmed with OK in the current device mode; an open dialog is closed as by Cancel
    // first, since its selection would no longer be the program's. What cannot be a song is counted in
    // one message through `messages`. Returns when done; nothing starts.
    virtual void dropSelection(Engine &engine, MessageSink &messages, const QList<QUrl> &urls) = 0;
    // Closes the dialog if it is open, without touching the song lists (the program is ending).
    virtual void closeAll() = 0;
};

} // namespace tombolix
