#include "folders.h"

#include "filebytes.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const QByteArray bytes = pathBytes(path);
    struct stat info {};
    return ::stat(bytes.constData(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(bytes.constData(), R_OK | X_OK) == 0;
}

QString cleanFolderPath(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

FolderContents readFolder(const QString &path)
{
    // Read by bytes: QDir decodes names that are not UTF-8 into replacement characters, which then name
    // no file at all.
    FolderContents contents;
    const QByteArray folder = pathBytes(path);
    DIR *dir = ::opendir(folder.constData());
    if (dir == nullptr)
        return contents;
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        // Hidden names (and "." and "..") are left out, as the platform's own lists do.
        if (entry->d_name[0] == '.')
            continue;
        bool isDir = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // A link counts as what it points to; a broken one is not listed.
            struct stat info {};
            if (::fstatat(dirFd, entry->d_name, &info, 0) != 0)
                continue;
            isDir = S_ISDIR(info.st_mode);
            isFile = S_ISREG(info.st_mode);
        }
        if (isDir || isFile)
            (isDir ? contents.folders : contents.files).append(pathFromBytes(entry->d_name));
    }
    ::closedir(dir);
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
            // The expression engine refuses the escaped bytes of a name that is not UTF-8; the shown form
            // has the same length and extension.
            return re.match(shownPath(name)).hasMatch();
        });
        if (match)
            matching.append(name);
    }
    return matching;
}

} // namespace tombolix
