/*
 * Keeps the song selection in a list file beside the settings and starts playback once the event
 * loop runs. The path is derived from the settings path, and storing either rewrites the file or
 * removes it. Failures go to the debug output and the return value, not to a message box.
 */
#include "shell/rememberedselection.h"

#include "selection/listfile.h"
#include "shell/mainform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace tombolix {

void DebugMessages::showMessage(const QString &text, const QString &title)
{
    qDebug("tombolix: %s: %s", qUtf8Printable(title), qUtf8Printable(text));
}

QString rememberedSelectionPath(const QString &settingsPath)
{
    // Settings kept in memory only (no usable home) keep no selection either, and never in the folder
    // the program happens to run in.
    if (settingsPath.isEmpty())
        return {};
    // Settings at "/a/b.conf" give "/a/Tombolix Selection.tb".
    return QFileInfo(settingsPath).dir().filePath(u"Tombolix Selection.tb"_s);
}

bool storeRememberedSelection(const QString &path, const QStringList &midi, const QStringList &wav, bool keep)
{
    if (!keep) {
        // A file that is already absent counts as removed, so this succeeds on repeated exits.
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        qDebug("tombolix: the remembered selection %s could not be removed", qUtf8Printable(path));
        return false;
    }
    QStringList entries;
    entries.reserve(midi.size() + wav.size());
    for (const QStringList *list : {&midi, &wav}) {
        for (const QString &entry : *list) {
            if (!entry.contains(u'"'))
                entries.append(entry);
        }
    }
    // The result is not checked here: without the folder the write below fails and reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const ListWriteResult written = writeListFile(path, entries);
    if (written.status == ListWriteResult::Status::Saved)
        return true;
    qDebug("tombolix: the selection could not be kept in %s: %s", qUtf8Printable(path),
           qUtf8Printable(written.error));
    return false;
}

void playWhenStarted(MainForm &window)
{
    QMetaObject::invokeMethod(
        &window,
        [window = QPointer<MainForm>(&window)] {
            // The call is queued, so the window may be gone or its exit sequence run by the time
            // this executes.
            if (!window || window->exitSequenceRan())
                return;
            Engine &engine = window->engine();
            // A paused playback still counts as playing, so the pause is looked for only in the
            // second branch.
            if (!engine.isPlaying())
                engine.CommandButtonClicked();
            else if (engine.isPaused())
                engine.Resume();
        },
        Qt::QueuedConnection);
}

} // namespace tombolix
