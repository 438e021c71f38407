// The list-file reader on any bytes: what it reads, written back and read again, gives the same entries,
// byte for byte, and every entry it reads is bytes that stand in the file (a path is never re-encoded).

#include "base/filebytes.h"
#include "fuzzsupport.h"
#include "selection/listfile.h"

using namespace tombolix;
using namespace tombolix::fuzz;
using namespace Qt::StringLiterals;

namespace {

QList<QByteArray> bytesOf(const QStringList &entries)
{
    QList<QByteArray> out;
    for (const QString &entry : entries)
        out.append(pathBytes(entry));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const InputFile input(u"in.tb"_s);
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    input.write(data, size);

    constexpr qsizetype kRoom = 1000;
    const ListReadResult first = readListFile(input.path(), kRoom);
    check(first.entries.size() <= kRoom, "more entries than room");
    if (first.status == ListReadResult::Status::Empty)
        check(size == 0, "a file with bytes read as empty");
    if (first.status != ListReadResult::Status::Loaded)
        return 0;
    const QList<QByteArray> firstBytes = bytesOf(first.entries);
    for (const QByteArray &entry : firstBytes)
        check(text.contains(entry), "an entry's bytes are not in the file: a path was re-encoded");

    const QString out = input.sibling(u"out.tb"_s);
    const ListWriteResult written = writeListFile(out, first.entries);
    if (written.status == ListWriteResult::Status::QuoteInPath)
        return 0; // no item form holds a double quote; the writer says so instead of corrupting it
    check(written.status == ListWriteResult::Status::Saved, "the writer failed on a plain folder");

    const ListReadResult second = readListFile(out, kRoom);
    check(second.status == ListReadResult::Status::Loaded, "a written list does not read back");
    check(bytesOf(second.entries) == firstBytes, "read, write, read changed the entries");
    return 0;
}
