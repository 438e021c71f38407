#include "selection/folders.h"

#include "base/detachedcall.h"
#include "base/filebytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

const QString kRoot = u"/"_s;

// Names that differ only in case compare equal when folded, so the exact comparison breaks the
// tie: "A.mid" comes before "a.mid". Without it their order could vary, since std::sort does not
// keep equal elements in place.
bool lessByName(const QString &a, const QString &b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

bool contains(const QString &root, const QString &path)
{
    // The general test below would look for a slash after the root's own, and "/" already ends in
    // one.
    if (root == kRoot)
        return path.startsWith(u'/');
    // The slash after the prefix keeps "/mnt/ab" out of "/mnt/a". Equality is tested first, so a
    // path that passes startsWith is longer than the root and at() stays in range.
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

} // namespace

QList<MountPoint> parseMountTable(QByteArrayView text)
{
    // The kernel writes blank, tab, newline and backslash in names as \ooo.
    const auto unescape = [](QByteArrayView field) {
        QByteArray out;
        out.reserve(field.size());
        for (qsizetype i = 0; i < field.size(); ++i) {
            const auto octal = [&](qsizetype at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
            // Needs three octal digits after the backslash; otherwise the backslash is copied as
            // it stands. For "\040" the digits give 0, 4 << 3 and 0, that is 32, a blank, and the
            // loop then steps over the digits.
            if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                out.append(char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
                i += 3;
            } else {
                out.append(field[i]);
            }
        }
        return out;
    };
    QList<MountPoint> mounts;
    for (const QByteArrayView line : QByteArray::fromRawData(text.data(), text.size()).split('\n')) {
        // Splitting has to come before unescaping: a blank inside a name is still \040 here and so
        // cannot split a field. The order is source, mount point, type; the empty piece after the
        // last newline fails the size check.
        const QList<QByteArray> fields = line.toByteArray().simplified().split(' ');
        if (fields.size() < 3 || !fields[1].startsWith('/'))
            continue;
        mounts.append({pathFromBytes(unescape(fields[1])), fields[2], unescape(fields[0])});
    }
    return mounts;
}

bool isUserDrive(const MountPoint &mount)
{
    // Kernel and session file systems, package images (snap's squashfs) and container layers (overlay).
    static const QByteArrayList kPseudoTypes = {
        "autofs",  "binfmt_misc", "bpf",     "cgroup",     "cgroup2",   "configfs",   "debugfs",
        "devpts",  "devtmpfs",    "efivarfs", "fusectl",   "hugetlbfs", "mqueue",     "nsfs",
        "overlay", "proc",        "pstore",  "ramfs",      "rpc_pipefs", "securityfs", "selinuxfs",
        "squashfs", "sysfs",      "tmpfs",   "tracefs",    "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs",
        "nfsd",    "shm",         "aufs",    "fuse.snapfuse"};
    const QString &root = mount.rootPath;
    // Has to come before the type check, which would drop an overlay root.
    if (root == kRoot) // whatever it is (in a container, an overlay), it is drive "c"
        return true;
    if (kPseudoTypes.contains(mount.type))
        return false;
    // Removable media live under /media, /run/media or /mnt and stay; the rest of these trees belong to
    // the system, snap packages and container engines.
    static const QStringList kSystemTrees = {u"/proc"_s,           u"/sys"_s,
                                             u"/dev"_s,            u"/snap"_s,
                                             u"/var/snap"_s,       u"/var/lib/docker"_s,
                                             u"/var/lib/containers"_s, u"/var/lib/lxd"_s,
                                             u"/var/lib/kubelet"_s, u"/var/lib/snapd"_s,
                                             u"/boot"_s};
    // "/run/media/u/stick" passes, while "/run/user/1000" and "/run/media" itself are dropped by
    // the next check.
    const bool removable = contains(u"/run/media"_s, root) && root != u"/run/media"_s;
    if (!removable && contains(u"/run"_s, root))
        return false;
    return std::none_of(kSystemTrees.cbegin(), kSystemTrees.cend(),
                        [&root](const QString &tree) { return contains(tree, root); });
}

QList<Volume> probeVolumes(const QList<MountPoint> &mounts, const VolumeProbe &probe,
                           std::chrono::milliseconds limit)
{
    // The probing threads may outlive this call when a volume does not answer.
    QList<QString> roots;
    for (const MountPoint &mount : mounts) {
        if (isUserDrive(mount) && !roots.contains(mount.rootPath))
            roots.append(mount.rootPath);
    }
    using Call = DetachedCall<std::optional<Volume>>;
    std::vector<std::shared_ptr<Call>> calls;
    for (const QString &root : roots)
        calls.push_back(Call::start([probe, root] { return probe(root); }));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QList<Volume> volumes;
    for (const std::shared_ptr<Call> &call : calls) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (!call->waitFor(left))
            continue;
        if (std::optional<std::optional<Volume>> volume = call->take(); volume && *volume)
            volumes.append(**volume);
    }
    return volumes;
}

QList<MountPoint> withRoot(QList<MountPoint> mounts)
{
    // A chroot or a bare container may list no "/" at all; it is there all the same.
    const bool hasRoot = std::any_of(mounts.cbegin(), mounts.cend(),
                                     [](const MountPoint &mount) { return mount.rootPath == kRoot; });
    if (!hasRoot)
        mounts.prepend({kRoot, {}, {}});
    return mounts;
}

QList<Volume> volumesOfMountTable(QByteArrayView table, std::chrono::milliseconds limit)
{
    // Statting a share whose server is gone can hang the caller.
    return probeVolumes(withRoot(parseMountTable(table)), [](const QString &root) -> std::optional<Volume> {
        if (!isReadableFolder(root))
            return std::nullopt;
        const QStorageInfo storage(root);
        // The root with no entry of its own in the table is no known volume to Qt, yet it can be read.
        if (root == kRoot && !storage.isValid())
            return Volume{root, {}};
        if (!storage.isValid() || !storage.isReady())
            return std::nullopt;
        return Volume{root, storage.name()};
    }, limit);
}

QList<Volume> mountedVolumes()
{
    QFile table(u"/proc/self/mounts"_s);
    QByteArray text;
    if (table.open(QIODevice::ReadOnly))
        text = table.readAll();
    // A second is what the dialog waits.
    return volumesOfMountTable(text, std::chrono::seconds(1));
}

QList<Volume> driveList(const QList<Volume> &volumes)
{
    QList<Volume> drives{{kRoot, {}}};
    for (const Volume &volume : volumes) {
        const QString root = cleanFolderPath(volume.rootPath);
        if (root == kRoot) {
            // The root entry already exists, so a listed "/" only adds its label, and the first
            // label that is not empty wins.
            if (drives.front().label.isEmpty())
                drives.front().label = volume.label;
            continue;
        }
        const bool known = std::any_of(drives.cbegin(), drives.cend(),
                                       [&root](const Volume &d) { return d.rootPath == root; });
        if (!known)
            drives.append({root, volume.label});
    }
    // Sorting starts after the first element, so "/" keeps index 0, the fall-back of driveOf().
    std::sort(drives.begin() + 1, drives.end(),
              [](const Volume &a, const Volume &b) { return a.rootPath < b.rootPath; });
    return drives;
}

qsizetype driveOf(const QList<Volume> &drives, const QString &path)
{
    const QString clean = cleanFolderPath(path);
    // With drives "/", "/mnt/a" and "/mnt/a/b", the path "/mnt/a/b/c" gives 2 and "/home" stays at
    // 0.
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
    // stat follows links, so a link to a folder counts. Listing needs read permission, and
    // examining the entries needs search permission.
    return ::stat(bytes.constData(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(bytes.constData(), R_OK | X_OK) == 0;
}

QString cleanFolderPath(const QString &path)
{
    // A relative path is taken from the working folder. ".." is resolved in the text alone,
    // without following links: "/a/b/../c/" becomes "/a/c".
    return QDir::cleanPath(QDir(path).absolutePath());
}

FolderContents readFolder(const QString &path)
{
    // Read by bytes: QDir decodes names that are not UTF-8 into replacement characters, which then name
    // no file at all.
    FolderContents contents;
    const QByteArray folder = pathBytes(path);
    DIR *dir = ::opendir(folder.constData());
    // The result equals that of an empty folder; readListableFolder() checks first so that its
    // callers can tell the two apart.
    if (dir == nullptr)
        return contents;
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        // Hidden names (and "." and "..") are left out, as the platform's own lists do.
        if (entry->d_name[0] == '.')
            continue;
        bool isDir = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        // Some file systems do not report a type in the entry, so those entries are examined like
        // links.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // A link counts as what it points to; a broken one is not listed.
            struct stat info {};
            if (::fstatat(dirFd, entry->d_name, &info, 0) != 0)
                continue;
            isDir = S_ISDIR(info.st_mode);
            isFile = S_ISREG(info.st_mode);
        }
        // Pipes, sockets and devices are neither and are left out.
        if (isDir || isFile)
            (isDir ? contents.folders : contents.files).append(pathFromBytes(entry->d_name));
    }
    ::closedir(dir);
    std::sort(contents.folders.begin(), contents.folders.end(), lessByName);
    std::sort(contents.files.begin(), contents.files.end(), lessByName);
    return contents;
}

std::optional<FolderContents> readListableFolder(const QString &path)
{
    if (!isReadableFolder(path))
        return std::nullopt;
    return readFolder(path);
}

std::optional<FolderContents> readFolderWithin(const FolderReader &reader, const QString &path,
                                               std::chrono::milliseconds limit)
{
    // The reading thread outlives this call when the folder does not answer.
    std::optional<std::optional<FolderContents>> contents =
        callWithin<std::optional<FolderContents>>([reader, path] { return reader(path); }, limit);
    return contents ? std::move(*contents) : std::nullopt;
}

QStringList matchingNames(const QStringList &names, const QString &patterns)
{
    // "*.EXT" (the dialog's every pattern) is a name that ends in ".EXT": its extension, looked up among
    // the folded ones at once, however many there are; any other pattern is a wildcard expression.
    QSet<QString> extensions;
    QList<QRegularExpression> wildcards;
    const QStringList parts = patterns.split(u';', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString pattern = part.trimmed();
        const QStringView extension = QStringView(pattern).sliced(std::min<qsizetype>(2, pattern.size()));
        const bool plain = pattern.startsWith(u"*.") && !extension.isEmpty() &&
                           std::none_of(extension.begin(), extension.end(), [](QChar c) {
                               return c == u'.' || c == u'*' || c == u'?' || c == u'[' || c == u']' || c == u'\\';
                           });
        if (plain)
            extensions.insert(extension.toString().toCaseFolded());
        else if (!pattern.isEmpty())
            wildcards.append(QRegularExpression::fromWildcard(pattern, Qt::CaseInsensitive));
    }
    QStringList matching;
    for (const QString &name : names) {
        const qsizetype dot = name.lastIndexOf(u'.');
        bool match = dot >= 0 && !extensions.isEmpty() && extensions.contains(name.sliced(dot + 1).toCaseFolded());
        if (!match && !wildcards.isEmpty()) {
            // The expression engine refuses the escaped bytes of a name that is not UTF-8; the shown form
            // has the same length and extension.
            const QString shown = shownPath(name);
            match = std::any_of(wildcards.cbegin(), wildcards.cend(),
                                [&shown](const QRegularExpression &re) { return re.match(shown).hasMatch(); });
        }
        if (match)
            matching.append(name);
    }
    return matching;
}

} // namespace tombolix
