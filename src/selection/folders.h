#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tombolix {

// A mounted volume as the drive list shows it. The root volume "/" plays the part of drive "c".
struct Volume {
    QString rootPath; // absolute, without a trailing separator except for "/"
    QString label;    // may be empty
    bool operator==(const Volume &) const = default;
};

// Lists the volumes to offer. Called on the UI thread whenever the selection dialog opens.
using VolumeLister = std::function<QList<Volume>()>;

// The mounted volumes that are ready and whose root is a folder; pseudo file systems are left out by Qt.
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

// `names` (in their order) that match one of the wildcard patterns in `patterns` ("*.MID;*.WAV"),
// compared case-insensitively.
QStringList matchingNames(const QStringList &names, const QString &patterns);

} // namespace tombolix
