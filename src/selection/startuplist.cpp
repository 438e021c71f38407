#include "selection/startuplist.h"

#include "engine/engine.h"
#include "selection/entrylistmodel.h"
#include "selection/entryloading.h"
#include "selection/fileselectionform.h"
#include "selection/foldernavigator.h"

namespace tombolix {

QString startupListName(const QStringList &arguments)
{
    return arguments.mid(1).join(u' ');
}

void loadStartupList(Engine &engine, SelectionState &state, MessageSink &messages, const QString &fileName,
                     const VolumeLister &volumes)
{
    if (fileName.isEmpty())
        return;
    // In the order opening the dialog has them: the song lists, then the folder restore, whose message
    // the user sees at start-up as well; nothing else of the dialog matters here.
    EntryListModel entries;
    carrySongLists(entries, engine, messages);
    FolderNavigator(messages, volumes).restore(state.PrevFilePath);
    appendListFile(entries, fileName, messages);
    handOver(entries, engine);
    // Discarded as by Cancel: PrevFilePath keeps its value, TotalFileCount the count the selection had.
    state.TotalFileCount = static_cast<qint16>(entries.rowCount());
    engine.CreateSongLists();
}

} // namespace tombolix
