#include "selection/dropping.h"

#include "base/filebytes.h"
#include "engine/engine.h"
#include "engine/messagesink.h"
#include "selection/devicefilters.h"
#include "selection/entrylistmodel.h"
#include "selection/entryloading.h"
#include "selection/selectionstate.h"

#include <QSet>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

// A tree deeper than this is a link maze or a mistake, not a music collection.
constexpr int kMaxFolderDepth = 64;

// The local path a URL names, its bytes kept: a file manager percent-encodes a name's bytes as they
// are, and QUrl::toLocalFile would turn the ones that are not UTF-8 into U+FFFD.
QString localPath(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    return bytes.contains('\0') ? QString() : pathFromBytes(bytes);
}

enum class Kind { Missing, Folder, File };

// What `path` names, after links; by its bytes.
Kind kindOf(const QString &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(pathBytes(path).constData(), &st) != 0)
        return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

// The folder's own path with every link resolved, or empty.
QByteArray realFolder(const QString &folder)
{
    char buffer[PATH_MAX];
    return ::realpath(pathBytes(folder).constData(), buffer) ? QByteArray(buffer) : QByteArray();
}

bool isListFile(const QString &path)
{
    return path.endsWith(u".tb"_s, Qt::CaseInsensitive);
}

class Collector {
public:
    Collector(const QString &patterns, qsizetype room, MessageSink &messages)
        : patterns_(patterns), room_(room), messages_(messages)
    {
    }

    void add(const QUrl &url)
    {
        if (atRoom()) {
            overflowed_ = true;
            return;
        }
        const QString path = localPath(url);
        const Kind kind = kindOf(path);
        if (kind == Kind::Missing) {
            ++skipped_;
        } else if (kind == Kind::Folder) {
            const qsizetype before = shown.size();
            addFolder(cleanFolderPath(path), 0);
            if (shown.size() == before)
                ++skipped_;
        } else if (isListFile(path)) {
            const QStringList read = readListEntries(path, room_ - shown.size(), messages_);
            shown += read;
            paths += read;
        } else if (!matchingNames({fileName(path)}, patterns_).isEmpty()) {
            shown.append(fileName(path));
            paths.append(path);
        } else {
            ++skipped_;
        }
    }

    int skipped() const { return skipped_; }
    // Songs were left out because the selection is full.
    bool overflowed() const { return overflowed_; }
    bool atRoom() const { return shown.size() >= room_; }

    QStringList shown;
    QStringList paths;

private:
    static QString fileName(const QString &path) { return path.sliced(path.lastIndexOf(u'/') + 1); }

    void addFolder(const QString &folder, int depth)
    {
        // Reached through a link a second time: its songs are in already, and a loop would never end.
        const QByteArray real = realFolder(folder);
        if (depth > kMaxFolderDepth || real.isEmpty() || visited_.contains(real))
            return;
        visited_.insert(real);
        const FolderContents contents = readFolder(folder);
        const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
        for (const QString &name : matchingNames(contents.files, patterns_)) {
            if (atRoom()) {
                overflowed_ = true;
                return;
            }
            shown.append(name);
            paths.append(prefix + name);
        }
        for (const QString &sub : contents.folders) {
            if (atRoom()) {
                overflowed_ = true;
                return;
            }
            addFolder(prefix + sub, depth + 1);
        }
    }

    const QString &patterns_;
    qsizetype room_;
    MessageSink &messages_;
    int skipped_ = 0;
    bool overflowed_ = false;
    QSet<QByteArray> visited_;
};

void tellSkipped(int skipped, MessageSink &messages)
{
    if (skipped == 1)
        messages.showMessage(u"1 dropped item is not a song Tombolix can play and was skipped."_s, u"Tombolix"_s);
    else if (skipped > 1)
        messages.showMessage(
            u"%1 dropped items are not songs Tombolix can play and were skipped."_s.arg(skipped), u"Tombolix"_s);
}

} // namespace

QString songPatternsFor(const Options &options)
{
    return songPatternsOf(deviceFilterFor(options));
}

bool mayDrop(const QList<QUrl> &urls)
{
    return std::any_of(urls.cbegin(), urls.cend(), [](const QUrl &url) { return url.isLocalFile(); });
}

int dropEntries(EntryListModel &entries, int row, const QList<QUrl> &urls, const QString &patterns,
                MessageSink &messages)
{
    Collector collector(patterns, entries.room(), messages);
    for (const QUrl &url : urls)
        collector.add(url);
    const int added = static_cast<int>(collector.shown.size());
    // The collector took no more than there was room for, so nothing is cut here.
    entries.insert(row, collector.shown, collector.paths);
    if (collector.overflowed())
        tellSelectionFull(messages);
    tellSkipped(collector.skipped(), messages);
    return added;
}

void dropSelection(Engine &engine, SelectionState &state, MessageSink &messages, const QList<QUrl> &urls)
{
    EntryListModel entries;
    if (dropEntries(entries, 0, urls, songPatternsFor(engine.options()), messages) == 0)
        return;
    handOver(entries, engine);
    state.TotalFileCount = static_cast<qint16>(entries.rowCount());
    engine.CreateSongLists();
}

} // namespace tombolix
