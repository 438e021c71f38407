#pragma once

#include <QString>
#include <QStringList>

namespace tombolix {

// The list file: a header line, then one entry per line, every line ended by CR LF, paths stored as the
// file system's bytes, carried in the byte-preserving form of filebytes.h so that a name that is not
// UTF-8 comes back byte for byte. Reading splits the text into items (a comma or a line end ends one; blanks before
// an item are skipped; an item that opens with a double quote runs to the next double quote).

inline constexpr char kListHeader[] = "Tombolix Save List";
// No path on this system is longer; an item past it cannot name a file and marks a broken list.
inline constexpr qsizetype kMaxItemBytes = 4096;

struct ListReadResult {
    enum class Status {
        Loaded,   // every item was read
        Empty,    // the file holds no bytes at all
        NotAList, // the first item is not the header
        Failed,   // missing, unreadable, not a plain file, a read error or an item too long to be a path
        Full,     // more items followed after `room` entries had been read
    };
    Status status = Status::Failed;
    // The items read before the load ended, in file order (also after Failed and Full).
    QStringList entries;
};

// Reads at most `room` entries. Only plain files are opened, so a pipe or a device never blocks the
// reader; memory stays bounded by `room` items of at most kMaxItemBytes each.
ListReadResult readListFile(const QString &path, qsizetype room);

struct ListWriteResult {
    enum class Status {
        Saved,
        QuoteInPath, // an entry holds a double quote: no item form reads it back whole
        Failed,      // the file could not be created, written or committed; nothing was replaced
    };
    Status status = Status::Failed;
    QString offendingEntry; // for QuoteInPath
    QString error;          // for Failed, the system's reason
};

// Writes the header and the entries. An entry that the reader would split or trim (a comma, a line
// break, a blank at either end) is written in double quotes; the file is replaced atomically.
ListWriteResult writeListFile(const QString &path, const QStringList &entries);

// The entry as it goes into the file, quoted where the reader needs it; bytes, without the line end.
QByteArray listItemBytes(const QString &entry);

} // namespace tombolix
