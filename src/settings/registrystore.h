#pragma once

#include "settings/regedit4.h"

#include <QByteArray>
#include <QString>

#include <QList>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tombolix {

class RegistryStore;

// What a registry operation returns, after the platform's error codes.
enum class RegStatus {
    Success,
    NotFound,      // no such key or value
    MoreData,      // the value is larger than the room offered
    InvalidHandle, // the key is not open
    WriteFailed,   // the store could not be changed (unwritable folder, lock not had, disk full)
};

// An open key: a key path of one store. It holds no file and no lock, so the settings procedures can open,
// use and close it within one operation as they would a registry key.
class RegistryKey {
public:
    RegistryKey() = default;

    bool isOpen() const { return store_ != nullptr; }
    RegistryStore *store() const { return store_; }
    const QString &path() const { return path_; }
    void close() {
        store_ = nullptr;
        path_.clear();
    }

private:
    friend class RegistryStore;
    RegistryStore *store_ = nullptr;
    QString path_;
};

// Registry semantics over one REGEDIT4 text file. Outside a transaction every operation reads the file
// afresh and every change is its own read-modify-write. A transaction (beginTransaction ... commit) reads
// the file once and writes all its changes in one commit. A commit takes the lock file beside the store,
// reads the file again, applies the changes in their order and replaces the file atomically, so several
// instances can share one store, each commit lands whole (never half of one instance's values and half
// of another's) and a crash mid-write leaves the old file whole. A damaged file is read as far as it is
// sound and copied to "<file>.bad" before the first change overwrites it; that copy is never replaced,
// and a later damaged original goes to "<file>.bad.last". A file longer than 1 MiB is read up to its last
// whole line within that, and a change rewrites only that part: the rest is written back as it stands,
// never read (one warning says so) and never lost. A store with an empty path is the settings of this
// run only: it starts empty and is kept in memory.
//
// Threads: an open transaction belongs to the object, so one thread at a time may use an object; two
// objects on the same file (in one process or in several) exclude each other through the lock file.
class RegistryStore {
public:
    explicit RegistryStore(QString filePath);

    // $XDG_CONFIG_HOME/Quillmoor/Tombolix.reg, with $HOME/.config when XDG_CONFIG_HOME is unset, empty,
    // relative or the root folder. Empty when neither gives a place: HOME unset, empty, relative, the
    // root folder or not an existing folder.
    static QString defaultPath();
    QString filePath() const;

    // How long a change waits for another instance's lock before it gives up.
    void setLockTimeout(std::chrono::milliseconds timeout);

    // Opens the key, creating it (and the file and its folder) when it does not exist yet. Key paths
    // include their root: HKEY_LOCAL_MACHINE\Software\...
    RegStatus createKey(const QString &path, RegistryKey &key);
    // Opens an existing key; NotFound when it does not exist.
    RegStatus openKey(const QString &path, RegistryKey &key);

    // Copies the value's data (a REG_SZ with its terminating NUL) to the front of `buffer`, whose size
    // is the room offered, and sets `size` to the data's size. MoreData, with `size` set and `buffer`
    // untouched, when the data needs more room than that.
    RegStatus queryValue(const RegistryKey &key, const QString &name, QByteArray &buffer,
                         qsizetype &size) const;
    // Stores `data` as given, under `type`.
    RegStatus setValue(const RegistryKey &key, const QString &name, quint32 type, const QByteArray &data);
    // Stores `text` as a REG_SZ with its terminating NUL (`text.size() + 1` bytes).
    RegStatus setStringValue(const RegistryKey &key, const QString &name, const QByteArray &text);

    // Starts a transaction: the file is read now, once; until commit() or rollback() every operation
    // sees that reading plus the transaction's own changes, and nothing is written. Starting one while
    // one is open drops the open one's changes.
    void beginTransaction();
    // Writes the transaction's changes in one locked commit (nothing when there are none) and ends it.
    // On failure, `lostValues` (when given) receives the names of the values set in it, in their order.
    RegStatus commit(QStringList *lostValues = nullptr);
    // Ends the transaction without writing.
    void rollback();
    bool inTransaction() const { return transaction_.has_value(); }

private:
    struct Change {
        QString keyPath;
        QString name; // empty with `createsKey`
        quint32 type = 0;
        QByteArray data;
        bool createsKey = false;
    };
    struct Transaction {
        regedit4::Document view; // the file as read at the start, with the changes applied
        QByteArray readText;     // the bytes it was read from
        qint64 readUpTo = -1;    // where the part not read began, when the file was too long to read whole
        bool readable = true; // false: the file exists but cannot be read, so no change can land
        QList<Change> changes;
    };

    static bool apply(regedit4::Document &document, const Change &change);
    RegStatus write(const QList<Change> &changes, const Transaction *basis);
    RegStatus change(Change change);
    bool keyExistsNow(const QString &path) const;
    regedit4::Document readDocument() const; // the store as it is now, outside a transaction

    QString filePath_;
    QByteArray memory_; // the store's text when it has no file
    mutable bool toldOfUnreadPart_ = false;
    std::chrono::milliseconds lockTimeout_;
    std::optional<Transaction> transaction_;
};

} // namespace tombolix
