#include "registrystore.h"

#include "filebytes.h"
#include "regedit4.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QThread>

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
// Far more than a settings file holds (a few hundred bytes); a larger file is read no further than this
// and counts as damaged, so a runaway file costs a bounded read at start-up and exit.
constexpr qint64 kMaxStoreSize = 1024 * 1024;

struct Snapshot {
    QByteArray text;      // the file's bytes, at most kMaxStoreSize
    bool tooLarge = false; // the file went on past them
    bool readable = true;  // false: the file exists but could not be read, so it must not be replaced
};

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
    snapshot.tooLarge = snapshot.text.size() > kMaxStoreSize;
    if (snapshot.tooLarge)
        snapshot.text.truncate(kMaxStoreSize);
    return snapshot;
}

regedit4::Document parse(const Snapshot &snapshot) {
    regedit4::Document document = regedit4::parse(snapshot.text);
    document.damaged = document.damaged || snapshot.tooLarge;
    return document;
}

// Copies the damaged file, whole, to <file>.bad, replacing an older copy only once the new one is complete.
bool keepDamagedCopy(const QString &path) {
    QFile in(path);
    QSaveFile out(path + u".bad"_s);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (!(chunk = in.read(64 * 1024)).isEmpty()) {
        if (!writeWhole(out, chunk))
            return false;
    }
    if (in.error() != QFileDevice::NoError)
        return false;
    return out.commit();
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
// says whether it differs.
template <typename Change>
RegStatus changeStore(const QString &path, std::chrono::milliseconds timeout, Change change) {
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
    if (document.damaged && !snapshot.text.isEmpty() && !keepDamagedCopy(path))
        return RegStatus::WriteFailed;

    QSaveFile out(path);
    const QByteArray text = regedit4::serialize(document);
    if (!out.open(QIODevice::WriteOnly) || !writeWhole(out, text) || !out.commit())
        return RegStatus::WriteFailed;
    return RegStatus::Success;
}

} // namespace

RegistryStore::RegistryStore(QString filePath)
    : filePath_(std::move(filePath)), lockTimeout_(kDefaultLockTimeout) {}

QString RegistryStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative path here.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + u"/.config"_s;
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
    return changeStore(filePath_, lockTimeout_, [&](const Snapshot &now, regedit4::Document &document) {
        // Unchanged since the transaction read it: its view already holds the changes.
        if (basis && basis->readText == now.text && basis->readTooLarge == now.tooLarge) {
            document = basis->view;
            return true;
        }
        document = parse(now);
        bool changed = false;
        for (const Change &c : changes)
            changed = apply(document, c) || changed;
        return changed;
    });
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
    const Snapshot snapshot = readStore(filePath_);
    transaction_ = Transaction{parse(snapshot), snapshot.text, snapshot.tooLarge, snapshot.readable, {}};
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
    return parse(readStore(filePath_)).keyExists(path);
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
        transaction_ ? find(transaction_->view) : find(parse(readStore(filePath_)));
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
