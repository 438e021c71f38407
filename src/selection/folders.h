#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace tombolix {

// A mounted volume as the drive list shows it. The root volume "/" plays the part of drive "c".
struct Volume {
    QString rootPath; // absolute, without a trailing separator except for "/"
    QString label;    // may be empty
    bool operator==(const Volume &) const = default;
};

// Lists the volumes to offer. Called on the UI thread whenever the selection dialog opens.
using VolumeLister = std::function<QList<Volume>()>;

// One line of the mount table (/proc/self/mounts).
struct MountPoint {
    QString rootPath;  // byte-preserving form (filebytes.h)
    QByteArray type;   // file system type, e.g. "ext4", "nfs4", "fuse.sshfs"
    QByteArray source; // device or share
};

// The lines of a mount table in the format of /proc/self/mounts, octal escapes (\040) undone.
QList<MountPoint> parseMountTable(QByteArrayView text);

// What a user would call a drive: the root, local disks, removable media and network shares; not the
// kernel's pseudo file systems, snap packages' images or containers' layers and volumes.
bool isUserDrive(const MountPoint &mount);

// Asks each volume whether it answers: the volume, or nothing when it is not ready. May block for as
// long as the volume takes (a dead network share: for ever); runs on worker threads.
using VolumeProbe = std::function<std::optional<Volume>(const QString &rootPath)>;

// The drives among `mounts` whose probe answered with a volume within `limit`, in table order. Each probe
// runs on a thread of its own; one that has not answered by then is left running and out of the list, so
// a dead share costs the caller at most `limit`.
QList<Volume> probeVolumes(const QList<MountPoint> &mounts, const VolumeProbe &probe,
                           std::chrono::milliseconds limit);

// `mounts` with the root "/" first when it lists none (a chroot's or a bare container's table may not).
QList<MountPoint> withRoot(QList<MountPoint> mounts);

// The drives of a mount table (the text of /proc/self/mounts) that answer within `limit`: each checked
// for being a readable folder and named by its label, off the calling thread. The root is among them
// whenever it can be read, listed in the table or not.
QList<Volume> volumesOfMountTable(QByteArrayView table, std::chrono::milliseconds limit);

// volumesOfMountTable of this process's mount table, within a second.
QList<Volume> mountedVolumes();

// The drives the dialog offers: the lister's volumes, "/" always present and first, the rest by path,
// each root once.
QList<Volume> driveList(const QList<Volume> &volumes);

// The index into `drives` of the volume that holds `path`: the longest root that contains it; "/" when
// none does. `drives` must be a driveList().
qsizetype driveOf(const QList<Volume> &drives, const QString &path);

// A folder that can be listed: it exists and its entries can be read.
bool isReadableFolder(const QString &path);

// An absolute, clean form of `path` ("/" stays "/").
QString cleanFolderPath(const QString &path);

// One read of a folder: its visible subfolders and its visible files (hidden ones left out, as the
// platform's own lists do), each sorted by name, case-insensitively.
struct FolderContents {
    QStringList folders;
    QStringList files;
};
FolderContents readFolder(const QString &path);

// Reads a folder for the selection dialog: its contents when it can be listed (isReadableFolder), else
// nothing. May block for as long as the file system takes (a dead network share: for ever), so it is
// called on a worker thread with a time limit (readFolderWithin).
using FolderReader = std::function<std::optional<FolderContents>(const QString &path)>;
// The reader of the real file system.
std::optional<FolderContents> readListableFolder(const QString &path);
// `reader`'s answer for `path` if it comes within `limit`, else nothing: the read goes on on its own
// thread, and its late answer is dropped, so a folder that does not answer costs the caller at most
// `limit`, like one that cannot be read.
std::optional<FolderContents> readFolderWithin(const FolderReader &reader, const QString &path,
                                               std::chrono::milliseconds limit);

// `names` (in their order) that match one of the wildcard patterns in `patterns` ("*.MID;*.WAV"),
// compared case-insensitively.
QStringList matchingNames(const QStringList &names, const QString &patterns);

} // namespace tombolix
