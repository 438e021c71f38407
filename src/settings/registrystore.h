#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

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

// Registry semantics over one REGEDIT4 text file. Every operation reads the file afresh; every change is
// read-modify-write under a lock file beside it and replaces the file atomically, so several instances
// can share one store and a crash mid-write leaves the old file whole. A damaged file is read as far as
// it is sound and copied to "<file>.bad" before the first change overwrites it.
//
// Threads: the object holds no state that operations change, so any thread may call it, and two objects
// on the same file (in one process or in several) exclude each other through the lock file.
class RegistryStore {
public:
    explicit RegistryStore(QString filePath);

    // $XDG_CONFIG_HOME/Quillmoor/Tombolix.reg, with ~/.config when XDG_CONFIG_HOME is unset, empty or
    // not an absolute path.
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

private:
    QString filePath_;
    std::chrono::milliseconds lockTimeout_;
};

} // namespace tombolix
