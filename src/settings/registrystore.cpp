#include "settings/registrystore.h"

#include "base/filebytes.h"
#include "settings/regedit4.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QThread>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tombolix {

namespace {

// A change holds the lock for one read and one write of a few hundred bytes. A lock older than this was
// left by a process that hung; one left by a process that died is taken over at once (Qt checks the pid).
constexpr auto kStaleLockTime = 10s;
constexpr auto kDefaultLockTimeout = 5s;
constexpr auto kLockRetryInterval = 5ms;
constexpr auto kUnfinishedLockGrace = 1000ms;
// Far more than a settings file holds (a few hundred bytes); a larger file is read no further than this,
// so a runaway file costs a bounded read at start-up and exit. The part past it is never read but is
// kept: a save writes it back as it stands after what it rewrote.
constexpr qint64 kMaxStoreSize = 1024 * 1024;
constexpr qint64 kCopyChunk = 64 * 1024;

struct Snapshot {
    QByteArray text;        // the whole file, or its whole lines within the first kMaxStoreSize bytes
    qint64 unreadFrom = -1; // where the part not read begins, when the file goes on past those lines
    bool readable = true;   // false: the file exists but could not be read, so it must not be replaced
    bool exists() const { return !text.isEmpty() || unreadFrom >= 0; }
};

// The end of the last whole line of `text` that does not continue on the next (a hex list ends such a
// line with a backslash), so the part not read begins with a line of its own. 0 when there is none.
qsizetype endOfLastWholeLine(QByteArrayView text) {
    qsizetype end = text.lastIndexOf('\n');
    while (end >= 0) {
        const qsizetype start = end == 0 ? 0 : text.lastIndexOf('\n', end - 1) + 1;
        if (!text.sliced(start, end - start).trimmed().endsWith('\\'))
            return end + 1;
        end = start - 1;
    }
    return 0;
}

Snapshot readStore(const QString &path) {
    Snapshot snapshot;
    const QFileInfo info(path);
    if (!info.exists())
        return snapshot;
    // Only a regular file is opened: a pipe or device in its place would block the read or never end.
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        snapshot.readable = false;
        return snapshot;
    }
    snapshot.text = file.read(kMaxStoreSize + 1);
    if (file.error() != QFileDevice::NoError) {
        snapshot.readable = false;
        snapshot.text.clear();
        return snapshot;
    }
    if (snapshot.text.size() > kMaxStoreSize) {
        snapshot.text.truncate(endOfLastWholeLine(QByteArrayView(snapshot.text).first(kMaxStoreSize)));
        snapshot.unreadFrom = snapshot.text.size();
    }
    return snapshot;
}

// The store's text as it is now: its file's, or the text kept in memory for a store without one. The
// first reading that stops short of the file's end says so, once for the store.
Snapshot readNow(const QString &path, const QByteArray &memory, bool &toldOfUnreadPart) {
    if (path.isEmpty())
        return Snapshot{memory};
    Snapshot snapshot = readStore(path);
    if (snapshot.unreadFrom >= 0 && !toldOfUnreadPart) {
        toldOfUnreadPart = true;
        qWarning("Tombolix: %s is longer than %lld bytes; only its first %lld are read, and the rest is "
                 "kept in it as it stands",
                 qUtf8Printable(QDir::toNativeSeparators(path)), kMaxStoreSize, snapshot.unreadFrom);
    }
    return snapshot;
}

// The section header line in force at the end of `text`, as written there; empty when there is none.
QByteArrayView lastSectionHeader(QByteArrayView text) {
    for (qsizetype end = text.size(); end > 0;) {
        const qsizetype start = text.lastIndexOf('\n', end - 1) + 1;
        const QByteArrayView line = text.sliced(start, end - start).trimmed();
        if (line.startsWith('['))
            return line;
        end = start - 1;
    }
    return {};
}

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Copies what is left of `in` to `out`.
bool copyRest(QFile &in, QSaveFile &out) {
    QByteArray chunk;
    while (!(chunk = in.read(kCopyChunk)).isEmpty()) {
        if (!writeWhole(out, chunk))
            return false;
    }
    return in.error() == QFileDevice::NoError;
}

// Writes the part of `path` from `from` on, not read, after the rewritten part in `out`. Its first
// values belonged to the section in force where reading stopped, which the rewrite may have moved, so
// that section's header goes before them unless the part begins with a header of its own.
bool copyUnreadPart(const QString &path, qint64 from, QByteArrayView header, QSaveFile &out) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly) || !in.seek(from))
        return false;
    QByteArray chunk;
    while (!header.isEmpty() && !(chunk = in.read(kCopyChunk)).isEmpty()) {
        const QByteArrayView bytes(chunk);
        const auto first = std::find_if_not(bytes.cbegin(), bytes.cend(), isLineSpace);
        if (first == bytes.cend()) {
            if (!writeWhole(out, bytes))
                return false;
            continue;
        }
        const qsizetype at = first - bytes.cbegin();
        if (!writeWhole(out, bytes.first(at)) ||
            (*first != '[' && (!writeWhole(out, header) || !writeWhole(out, "\r\n"))) ||
            !writeWhole(out, bytes.sliced(at)))
            return false;
        break;
    }
    return copyRest(in, out);
}

// Copies the damaged file, whole, to `copy`, replacing an older one only once the new one is complete.
bool keepDamagedCopy(const QString &path, const QString &copy) {
    QFile in(path);
    QSaveFile out(copy);
    return in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly) && copyRest(in, out) && out.commit();
}

// A file the rewrite does not hold whole is copied aside first. "<file>.bad" keeps the first such
// original and is never replaced; a later damaged original, whose unreadable lines the rewrite leaves
// out, goes to "<file>.bad.last" instead. A file too long to read whole but sound where it was read
// loses nothing, as its unread part is written back, so it needs a copy only when there is none yet.
bool keepOriginal(const QString &path, const Snapshot &snapshot, bool damaged) {
    if (!snapshot.exists() || (!damaged && snapshot.unreadFrom < 0))
        return true;
    const QString first = path + u".bad"_s;
    if (!QFileInfo::exists(first))
        return keepDamagedCopy(path, first);
    return !damaged || keepDamagedCopy(path, path + u".bad.last"_s);
}

// A holder killed between creating the lock file and writing its pid into it leaves an empty file that
// QLockFile can judge only by age, so every later change would fail until it goes stale. Past a short
// grace such a file is a leftover. Removing it is safe: removeStaleLockFile() refuses while a live holder
// keeps its native lock on the file, and the .rmlock keeps two removers from taking each other's locks.
void removeUnfinishedLock(QLockFile &lock) {
    const auto unfinished = [&] {
        const QFileInfo info(lock.fileName());
        return info.exists() && !lock.getLockInfo(nullptr, nullptr, nullptr) &&
               info.lastModified().msecsTo(QDateTime::currentDateTime()) > kUnfinishedLockGrace.count();
    };
    if (!unfinished())
        return;
    QLockFile remover(lock.fileName() + u".rmlock"_s);
    if (remover.tryLock(0) && unfinished())
        lock.removeStaleLockFile();
}

bool acquire(QLockFile &lock, std::chrono::milliseconds timeout) {
    // QLockFile's own wait backs off to whole seconds; settings changes come in quick bursts, so poll.
    const QDeadlineTimer deadline(timeout);
    while (!lock.tryLock(0)) {
        if (lock.error() != QLockFile::LockFailedError || deadline.hasExpired())
            return false;
        removeUnfinishedLock(lock);
        QThread::msleep(static_cast<unsigned long>(kLockRetryInterval.count()));
    }
    return true;
}

// Read-modify-write under the lock. `change` makes the document to write from the file as it is now and
// says whether it differs. `touched` holds the keys and values the change sets: in a file too long to read
// whole they are written first, so growth of the rewritten part cannot push them past what is read next.
template <typename Change>
RegStatus changeStore(const QString &path, std::chrono::milliseconds timeout, const regedit4::WriteFirst &touched,
                      Change change) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return RegStatus::WriteFailed;
    QLockFile lock(path + u".lock"_s);
    lock.setStaleLockTime(kStaleLockTime);
    if (!acquire(lock, timeout))
        return RegStatus::WriteFailed;

    const Snapshot snapshot = readStore(path);
    if (!snapshot.readable)
        return RegStatus::WriteFailed;
    regedit4::Document document;
    if (!change(snapshot, document))
        return RegStatus::Success;
    if (!keepOriginal(path, snapshot, document.damaged))
        return RegStatus::WriteFailed;

    QSaveFile out(path);
    // In tree order unless the file is, or now grows, too long to read whole.
    const bool whole = snapshot.unreadFrom < 0;
    QByteArray text = regedit4::serialize(document, whole ? regedit4::WriteFirst() : touched);
    if (whole && text.size() > kMaxStoreSize)
        text = regedit4::serialize(document, touched);
    if (!out.open(QIODevice::WriteOnly) || !writeWhole(out, text))
        return RegStatus::WriteFailed;
    if (!whole && !copyUnreadPart(path, snapshot.unreadFrom, lastSectionHeader(snapshot.text), out))
        return RegStatus::WriteFailed;
    return out.commit() ? RegStatus::Success : RegStatus::WriteFailed;
}

} // namespace

RegistryStore::RegistryStore(QString filePath)
    : filePath_(std::move(filePath)), lockTimeout_(kDefaultLockTimeout) {}

namespace {

// An absolute folder from the environment that is not the file system's root; empty otherwise.
QString baseFolder(const char *variable) {
    const QString folder = QDir::cleanPath(qEnvironmentVariable(variable));
    return folder.isEmpty() || QDir::isRelativePath(folder) || QDir(folder).isRoot() ? QString() : folder;
}

} // namespace

QString RegistryStore::defaultPath() {
    // The XDG base directory rules ignore a relative path here, and ask for a missing one to be made.
    QString base = baseFolder("XDG_CONFIG_HOME");
    if (base.isEmpty()) {
        // A home that is not there is not made: that would put a folder of ours where the system has
        // none (a service's "/nonexistent"), and a missing HOME would mean the root folder.
        const QString home = baseFolder("HOME");
        if (home.isEmpty() || !QFileInfo(home).isDir())
            return {};
        base = home + u"/.config"_s;
    }
    return base + u"/Quillmoor/Tombolix.reg"_s;
}

QString RegistryStore::filePath() const {
    return filePath_;
}

void RegistryStore::setLockTimeout(std::chrono::milliseconds timeout) {
    lockTimeout_ = timeout;
}

// Applies one change to `document`; true when it changed anything.
bool RegistryStore::apply(regedit4::Document &document, const Change &change) {
    if (change.createsKey) {
        if (document.keyExists(change.keyPath))
            return false;
        document.ensureKey(change.keyPath);
        return true;
    }
    // A key removed by hand while open comes back: the value is what the caller wants kept.
    document.ensureKey(change.keyPath).setValue(change.name, change.type, change.data);
    return true;
}

RegStatus RegistryStore::write(const QList<Change> &changes, const Transaction *basis) {
    const auto make = [&](const Snapshot &now, regedit4::Document &document) {
        // Unchanged since the transaction read it: its view already holds the changes.
        if (basis && basis->readText == now.text && basis->readUpTo == now.unreadFrom) {
            document = basis->view;
            return true;
        }
        document = regedit4::parse(now.text);
        bool changed = false;
        for (const Change &c : changes)
            changed = apply(document, c) || changed;
        return changed;
    };
    if (filePath_.isEmpty()) {
        regedit4::Document document;
        if (make(Snapshot{memory_}, document))
            memory_ = regedit4::serialize(document);
        return RegStatus::Success;
    }
    regedit4::WriteFirst touched;
    for (const Change &c : changes) {
        if (c.createsKey)
            touched.addKey(c.keyPath);
        else
            touched.addValue(c.keyPath, c.name);
    }
    return changeStore(filePath_, lockTimeout_, touched, make);
}

RegStatus RegistryStore::change(Change change) {
    if (!transaction_)
        return write({change}, nullptr);
    if (!transaction_->readable)
        return RegStatus::WriteFailed;
    if (apply(transaction_->view, change))
        transaction_->changes.append(std::move(change));
    return RegStatus::Success;
}

void RegistryStore::beginTransaction() {
    const Snapshot snapshot = readNow(filePath_, memory_, toldOfUnreadPart_);
    transaction_ =
        Transaction{regedit4::parse(snapshot.text), snapshot.text, snapshot.unreadFrom, snapshot.readable, {}};
}

RegStatus RegistryStore::commit(QStringList *lostValues) {
    if (!transaction_)
        return RegStatus::Success;
    const Transaction transaction = std::move(*transaction_);
    transaction_.reset();
    const QList<Change> &changes = transaction.changes;
    if (changes.isEmpty())
        return RegStatus::Success;
    const RegStatus status = write(changes, &transaction);
    if (status != RegStatus::Success && lostValues) {
        for (const Change &c : changes) {
            if (!c.createsKey)
                lostValues->append(c.name);
        }
    }
    return status;
}

void RegistryStore::rollback() {
    transaction_.reset();
}

RegStatus RegistryStore::createKey(const QString &path, RegistryKey &key) {
    key.close();
    if (!regedit4::isValidKeyPath(path))
        return RegStatus::NotFound;
    if (!keyExistsNow(path)) {
        const RegStatus status = change(Change{path, {}, 0, {}, true});
        if (status != RegStatus::Success)
            return status;
    }
    key.store_ = this;
    key.path_ = path;
    return RegStatus::Success;
}

RegStatus RegistryStore::openKey(const QString &path, RegistryKey &key) {
    key.close();
    if (!regedit4::isValidKeyPath(path) || !keyExistsNow(path))
        return RegStatus::NotFound;
    key.store_ = this;
    key.path_ = path;
    return RegStatus::Success;
}

bool RegistryStore::keyExistsNow(const QString &path) const {
    if (transaction_)
        return transaction_->view.keyExists(path);
    return readDocument().keyExists(path);
}

regedit4::Document RegistryStore::readDocument() const {
    return regedit4::parse(readNow(filePath_, memory_, toldOfUnreadPart_).text);
}

RegStatus RegistryStore::queryValue(const RegistryKey &key, const QString &name, QByteArray &buffer,
                                    qsizetype &size) const {
    if (key.store() != this)
        return RegStatus::InvalidHandle;
    const auto find = [&](const regedit4::Document &document) -> std::optional<QByteArray> {
        const regedit4::Key *stored = document.key(key.path());
        const regedit4::Value *value = stored ? stored->value(name) : nullptr;
        return value ? std::optional(value->data) : std::nullopt;
    };
    const std::optional<QByteArray> data =
        transaction_ ? find(transaction_->view) : find(readDocument());
    if (!data)
        return RegStatus::NotFound;
    size = data->size();
    if (size > buffer.size())
        return RegStatus::MoreData;
    std::copy(data->cbegin(), data->cend(), buffer.begin());
    return RegStatus::Success;
}

RegStatus RegistryStore::setValue(const RegistryKey &key, const QString &name, quint32 type,
                                  const QByteArray &data) {
    if (key.store() != this)
        return RegStatus::InvalidHandle;
    return change(Change{key.path(), name, type, data, false});
}

RegStatus RegistryStore::setStringValue(const RegistryKey &key, const QString &name, const QByteArray &text) {
    return setValue(key, name, regedit4::kRegSz, text + '\0');
}

} // namespace tombolix
