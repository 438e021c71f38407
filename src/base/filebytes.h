#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

class QFile;
class QSaveFile;

// File names as the file system's bytes, carried in a QString without loss.
//
// Linux names are bytes, not text. QFile::decodeName turns bytes that are not UTF-8 into U+FFFD and
// encodeName cannot bring them back, so a Latin-1 name read from a folder or a list file would name a
// different (missing) file. Here valid UTF-8 decodes as usual and every other byte 0x80..0xFF becomes
// the lone surrogate U+DC80..U+DCFF (the "surrogateescape" form), which pathBytes turns back into that
// byte. Such a string must reach the file system only through pathBytes or the helpers below, never
// through QFile's own encoding of a name.
namespace tombolix {

QString pathFromBytes(QByteArrayView bytes);
QByteArray pathBytes(const QString &path);

// The name for people to read: each escaped byte shown as U+FFFD. Never a name to open.
QString shownPath(const QString &path);

// The bytes to give the file system for `path`, or nothing when `path` names no file: it is empty or
// holds a NUL byte, where the C string every system call takes would end and name another file.
std::optional<QByteArray> fileSystemName(const QString &path);

// True when `path` names a regular file (after symbolic links).
bool isPlainFile(const QString &path);

// Opens the file `path` names for reading, by its bytes; `file` then reads it as any QFile. False, with
// `file` closed, when it cannot be opened.
bool openForReading(QFile &file, const QString &path);

// Writes all of `bytes` to the open `file`, which has been written from its start only through this.
// Qt reports a write that stopped part-way (a full disk, a file size limit) at most as a short count,
// and a buffered one not at all, and would still commit the cut file; on any short or failed write the
// file is cancelled, so a later commit() fails and the old file stays.
bool writeWhole(QSaveFile &file, QByteArrayView bytes);

} // namespace tombolix
