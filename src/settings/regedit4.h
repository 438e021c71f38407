#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QList>
#include <QString>

#include <utility>

// The REGEDIT4 text form of a registry hive: what a Windows registry editor exports and imports.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Quillmoor\Tombolix\Current Config]
//   "File Path"="/home/me/Music"
//   "Odd"=hex(1):31,00,32,00
//
// Quoted strings escape only \\ and \". Anything else is kept as raw bytes, so the file is written as
// UTF-8 (the file system's names) with CRLF line ends, which regedit accepts; LF-only files read too.
namespace tombolix::regedit4 {

// Registry value types, numbered as the platform numbers them.
inline constexpr quint32 kRegNone = 0;
inline constexpr quint32 kRegSz = 1;
inline constexpr quint32 kRegExpandSz = 2;
inline constexpr quint32 kRegBinary = 3;
inline constexpr quint32 kRegDword = 4;

struct Value {
    QString name; // empty for the key's default value, written "@"
    quint32 type = kRegSz;
    QByteArray data; // as the registry holds it: a REG_SZ includes its terminating NUL
    // Comment lines (";...") written by hand right before the value; they stay with it when it changes.
    QList<QByteArray> comments;
};

// Lookups go through an index by case-folded name, so reading a file and setting values take time in
// proportion to the file's size, not to its square. Change values only through setValue.
class Key {
public:
    Key() = default;
    explicit Key(QString path) : path_(std::move(path)) {}

    const QString &path() const { return path_; }
    const QList<Value> &values() const { return values_; }
    const Value *value(const QString &name) const;
    // Replaces the value of that name (names compare without case, as in the registry) or adds it at
    // the end; the comments are added to the value's own.
    void setValue(const QString &name, quint32 type, const QByteArray &data,
                  const QList<QByteArray> &comments = {});

    // Comment lines right before the key's section header.
    QList<QByteArray> comments;

private:
    QString path_; // full path with its root, e.g. HKEY_LOCAL_MACHINE\Software
    QList<Value> values_;
    QHash<QString, qsizetype> index_; // case-folded name -> position in values_
};

class Document {
public:
    const QList<Key> &keys() const { return keys_; }
    const Key *key(const QString &path) const;
    Key &ensureKey(const QString &path);
    // A key exists when it has a section of its own or any key below it has one: an import of
    // [A\B\C] creates A and A\B as well.
    bool keyExists(const QString &path) const;

    // The text had a fault: no REGEDIT4 header, lines that could not be read and were skipped, or more
    // text than the reader takes.
    bool damaged = false;
    // Comment lines after the last value of the file.
    QList<QByteArray> trailingComments;

private:
    QList<Key> keys_;
    QHash<QString, qsizetype> index_; // case-folded path -> position in keys_
    QSet<QString> present_;           // case-folded paths of every key and every key above one
};

// Reads every sound line in one pass; a line that cannot be read is skipped and marks the document
// damaged, and the values after a broken section header are skipped too, so none lands in the wrong key.
// Comment lines are kept with the section or value that follows them.
Document parse(const QByteArray &text);

// What to write before the rest, so a reader that stops early still reads it: keys, and values in them.
class WriteFirst {
public:
    void addKey(const QString &path);
    void addValue(const QString &keyPath, const QString &name);
    bool hasKey(const QString &path) const;
    bool hasValue(const QString &keyPath, const QString &name) const;

private:
    QHash<QString, QSet<QString>> keys_; // case-folded key path -> case-folded value names
};

// Keys in tree order (parents first, names compared without case), values in the order they were set,
// each after its comments. The keys and values in `first` go before the others of their kind, each group
// in that same order.
QByteArray serialize(const Document &document, const WriteFirst &first = {});

// True when the key path is well formed: non-empty names separated by single backslashes.
bool isValidKeyPath(const QString &path);

} // namespace tombolix::regedit4
