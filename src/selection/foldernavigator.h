#pragma once

#include "selection/folders.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tombolix {

class MessageSink;

// Where the selection dialog's three linked lists stand: the drive, the folder the folder list shows (and
// the file list with it), the file pattern; and the fall-backs when a drive or folder cannot be read. No
// widgets: the dialog shows what this holds after each step, and the start-up list runs the folder
// restore without any dialog at all. UI thread only.
//
// Folders are read through `reader` on a worker thread: one that does not answer within kReadLimit (a
// dead network share) counts as one that cannot be read, so no step holds the UI thread longer than
// that per folder tried.
class FolderNavigator {
public:
    // As long as the drive list waits for a volume.
    static constexpr std::chrono::milliseconds kReadLimit{1000};

    // `volumes` lists the drives to offer (mounted volumes if empty); asked once, here. `reader` reads a
    // folder (the real file system if empty).
    FolderNavigator(MessageSink &messages, const VolumeLister &volumes, FolderReader reader = {});

    // The drives offered, in the order of the drive list.
    const QList<Volume> &drives() const { return drives_; }
    // The index into drives() of the drive that holds the folder shown.
    qsizetype drive() const { return driveOf(drives_, dirPath_); }
    // The folder shown ("/" for the root); the file list always lists this one.
    const QString &dirPath() const { return dirPath_; }
    const QStringList &subfolders() const { return subfolders_; }
    const QString &pattern() const { return pattern_; }
    // The folder's visible files that match the pattern, sorted by name.
    QStringList fileNames() const;

    void setPattern(const QString &pattern) { pattern_ = pattern; }
    // Moves to `path`. False, changing nothing, when it cannot be read.
    bool setDirListPath(const QString &path);
    // Moves to a folder the user chose; one that went away meanwhile is reported, nothing moves and the
    // result is false.
    bool enterFolder(const QString &path);
    // Shows the folder of the last OK, or, with none yet, the working folder. A drive or folder that
    // cannot be read is reported as "Drive not available" and drive "c" is shown instead.
    void restore(const QString &previous);
    // The user picked a drive: its current folder, or, when it cannot be read, "Drive not available" and
    // back to the drive of the folder still shown.
    void changeDrive(qsizetype index);

private:
    void showFirstReadable(const QStringList &candidates);
    QString driveFolder(qsizetype drive) const;

    bool readable(const QString &path) const;

    MessageSink &messages_;
    FolderReader reader_;
    QList<Volume> drives_;
    QString dirPath_;
    QString pattern_;
    QStringList subfolders_;
    QStringList folderFiles_; // every visible file of dirPath_, sorted
};

} // namespace tombolix
