#include "folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

const QString kRoot = u"/"_s;

bool lessByName(const QString &a, const QString &b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

bool contains(const QString &root, const QString &path)
{
    if (root == kRoot)
        return path.startsWith(u'/');
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

} // namespace

QList<Volume> mountedVolumes()
{
    QList<Volume> volumes;
    const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &storage : mounted) {
        if (!storage.isValid() || !storage.isReady() || !QFileInfo(storage.rootPath()).isDir())
            continue;
        volumes.append({storage.rootPath(), storage.name()});
    }
    return volumes;
}

QList<Volume> driveList(const QList<Volume> &volumes)
{
    QList<Volume> drives{{kRoot, {}}};
    for (const Volume &volume : volumes) {
        const QString root = cleanFolderPath(volume.rootPath);
        if (root == kRoot) {
            if (drives.front().label.isEmpty())
                drives.front().label = volume.label;
            continue;
        }
        const bool known = std::any_of(drives.cbegin(), drives.cend(),
                                       [&root](const Volume &d) { return d.rootPath == root; });
        if (!known)
            drives.append({root, volume.label});
    }
    std::sort(drives.begin() + 1, drives.end(),
              [](const Volume &a, const Volume &b) { return a.rootPath < b.rootPath; });
    return drives;
}

qsizetype driveOf(const QList<Volume> &drives, const QString &path)
{
    const QString clean = cleanFolderPath(path);
    qsizetype best = 0;
    for (qsizetype i = 1; i < drives.size(); ++i) {
        if (contains(drives[i].rootPath, clean) && drives[i].rootPath.size() > drives[best].rootPath.size())
            best = i;
    }
    return best;
}

bool isReadableFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isDir() && info.isReadable() && info.isExecutable();
}

QString cleanFolderPath(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

FolderContents readFolder(const QString &path)
{
    FolderContents contents;
    QDirIterator it(path, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        (info.isDir() ? contents.folders : contents.files).append(info.fileName());
    }
    std::sort(contents.folders.begin(), contents.folders.end(), lessByName);
    std::sort(contents.files.begin(), contents.files.end(), lessByName);
    return contents;
}

QStringList matchingNames(const QStringList &names, const QString &patterns)
{
    QList<QRegularExpression> wildcards;
    const QStringList parts = patterns.split(u';', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString pattern = part.trimmed();
        if (!pattern.isEmpty())
            wildcards.append(QRegularExpression::fromWildcard(pattern, Qt::CaseInsensitive));
    }
    QStringList matching;
    for (const QString &name : names) {
        const bool match = std::any_of(wildcards.cbegin(), wildcards.cend(), [&name](const QRegularExpression &re) {
            return re.match(name).hasMatch();
        });
        if (match)
            matching.append(name);
    }
    return matching;
}

} // namespace tombolix
