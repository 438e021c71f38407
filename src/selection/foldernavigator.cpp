#include "selection/foldernavigator.h"

#include "base/filebytes.h"
#include "engine/messagesink.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

const QString kDriveNotAvailable = u"Drive not available"_s;

} // namespace

FolderNavigator::FolderNavigator(MessageSink &messages, const VolumeLister &volumes, FolderReader reader)
    : messages_(messages), reader_(reader ? std::move(reader) : FolderReader(readListableFolder)),
      drives_(driveList(volumes ? volumes() : mountedVolumes())), pattern_(u"*.mid"_s)
{
}

bool FolderNavigator::readable(const QString &path) const
{
    return !path.isEmpty() && readFolderWithin(reader_, path, kReadLimit).has_value();
}

QStringList FolderNavigator::fileNames() const
{
    return matchingNames(folderFiles_, pattern_);
}

bool FolderNavigator::setDirListPath(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString clean = cleanFolderPath(path);
    std::optional<FolderContents> contents = readFolderWithin(reader_, clean, kReadLimit);
    if (!contents)
        return false;
    dirPath_ = clean;
    subfolders_ = std::move(contents->folders);
    folderFiles_ = std::move(contents->files);
    return true;
}

bool FolderNavigator::enterFolder(const QString &path)
{
    if (setDirListPath(path))
        return true;
    messages_.showMessage(u"The folder %1 cannot be read."_s.arg(shownPath(path)), kErrorTitle);
    return false;
}

void FolderNavigator::restore(const QString &previous)
{
    if (previous.isEmpty()) {
        showFirstReadable({QDir::currentPath(), QDir::homePath(), u"/"_s});
        return;
    }
    const qsizetype drive = driveOf(drives_, previous);
    if (QDir::isAbsolutePath(previous) && readable(drives_[drive].rootPath) && setDirListPath(previous))
        return;
    messages_.showMessage(kDriveNotAvailable, kErrorTitle);
    // Drive "c" is the root volume; should even that fail, the home folder is the last resort.
    showFirstReadable({driveFolder(0), QDir::homePath(), u"/"_s});
}

void FolderNavigator::changeDrive(qsizetype index)
{
    if (index < 0 || index >= drives_.size())
        return;
    if (setDirListPath(driveFolder(index)))
        return;
    messages_.showMessage(kDriveNotAvailable, kErrorTitle);
    // Back to the drive of the folder still shown, which shows that drive's current folder; failing
    // that, the folder still shown, then the home folder.
    showFirstReadable({driveFolder(drive()), dirPath_, QDir::homePath(), u"/"_s});
}

void FolderNavigator::showFirstReadable(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (setDirListPath(candidate))
            return;
    }
    // Nothing readable at all: show the home folder, empty, rather than go round again.
    dirPath_ = cleanFolderPath(QDir::homePath());
    subfolders_.clear();
    folderFiles_.clear();
}

QString FolderNavigator::driveFolder(qsizetype drive) const
{
    // A volume's "current folder" is the working folder when the volume holds it, else its root.
    const QString working = cleanFolderPath(QDir::currentPath());
    return driveOf(drives_, working) == drive ? working : drives_[drive].rootPath;
}

} // namespace tombolix
