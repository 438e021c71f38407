#include "registrystore.h"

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
// More than any settings file needs; a larger file is read no further than this and counts as damaged.
constexpr qint64 kMaxStoreSize = 16 * 1024 * 1024;

struct Snapshot {
    regedit4::Document document;
    bool readable = true; // false: the file exists but could not be read, so it must not be replaced
    bool empty = true;    // nothing on disk worth keeping a copy of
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
    QByteArray text = file.read(kMaxStoreSize + 1);
    if (file.error() != QFileDevice::NoError) {
        snapshot.readable = false;
        return snapshot;
    }
    const bool tooLarge = text.size() > kMaxStoreSize;
    if (tooLarge)
        text.truncate(kMaxStoreSize);
    snapshot.empty = text.isEmpty();
    snapshot.document = regedit4::parse(text);
    snapshot.document.damaged = snapshot.document.damaged || tooLarge;
    return snapshot;
}

// Copies the damaged file, whole, to <file>.bad, replacing an older copy only once the new one is complete.
bool keepDamagedCopy(const QString &path) {
    QFile in(path);
    QSaveFile out(path + u".bad"_s);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (!(chunk = in.read(64 * 1024)).isEmpty()) {
        if (out.write(chunk) != chunk.size())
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

// Read-modify-write under the lock. `change` edits the document and says whether anything changed.
template <typename Change>
RegStatus changeStore(const QString &path, std::chrono::milliseconds timeout, Change change) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return RegStatus::WriteFailed;
    QLockFile lock(path + u".lock"_s);
    lock.setStaleLockTime(kStaleLockTime);
    if (!acquire(lock, timeout))
        return RegStatus::WriteFailed;

    Snapshot snapshot = readStore(path);
    if (!snapshot.readable)
        return RegStatus::WriteFailed;
    if (!change(snapshot.document))
        return RegStatus::Success;
    if (snapshot.document.damaged && !snapshot.empty && !keepDamagedCopy(path))
        return RegStatus::WriteFailed;

    QSaveFile out(path);
    const QByteArray text = regedit4::serialize(snapshot.document);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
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

RegStatus RegistryStore::createKey(const QString &path, RegistryKey &key) {
    key.close();
    if (!regedit4::isValidKeyPath(path))
        return RegStatus::NotFound;
    if (!readStore(filePath_).document.keyExists(path)) {
        const RegStatus status = changeStore(filePath_, lockTimeout_, [&](regedit4::Document &document) {
            if (document.keyExists(path))
                return false;
            document.ensureKey(path);
            return true;
        });
        if (status != RegStatus::Success)
            return status;
    }
    key.store_ = this;
    key.path_ = path;
    return RegStatus::Success;
}

RegStatus RegistryStore::openKey(const QString &path, RegistryKey &key) {
    key.close();
    if (!regedit4::isValidKeyPath(path) || !readStore(filePath_).document.keyExists(path))
        return RegStatus::NotFound;
    key.store_ = this;
    key.path_ = path;
    return RegStatus::Success;
}

RegStatus RegistryStore::queryValue(const RegistryKey &key, const QString &name, QByteArray &buffer,
                                    qsizetype &size) const {
    if (key.store() != this)
        return RegStatus::InvalidHandle;
    const regedit4::Document document = readStore(filePath_).document;
    const regedit4::Key *stored = document.key(key.path());
    const regedit4::Value *value = stored ? stored->value(name) : nullptr;
    if (!value)
        return RegStatus::NotFound;
    size = value->data.size();
    if (size > buffer.size())
        return RegStatus::MoreData;
    std::copy(value->data.cbegin(), value->data.cend(), buffer.begin());
    return RegStatus::Success;
}

RegStatus RegistryStore::setValue(const RegistryKey &key, const QString &name, quint32 type,
                                  const QByteArray &data) {
    if (key.store() != this)
        return RegStatus::InvalidHandle;
    return changeStore(filePath_, lockTimeout_, [&](regedit4::Document &document) {
        // A key removed by hand while open comes back: the value is what the caller wants kept.
        document.ensureKey(key.path()).setValue(name, type, data);
        return true;
    });
}

RegStatus RegistryStore::setStringValue(const RegistryKey &key, const QString &name, const QByteArray &text) {
    return setValue(key, name, regedit4::kRegSz, text + '\0');
}

} // namespace tombolix
