#include "selection/listfile.h"

#include "base/filebytes.h"

#include <QFile>
#include <QSaveFile>

namespace tombolix {

namespace {

constexpr qint64 kChunkBytes = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Hands out the items of a list file one at a time, reading the file in chunks.
class ItemReader {
public:
    enum class Result { Item, TooLong, ReadError };

    explicit ItemReader(QFile &file) : file_(file) {}

    bool atEnd()
    {
        fill();
        return pos_ >= buffer_.size();
    }
    bool failed() const { return failed_; }

    Result next(QByteArray &item)
    {
        item.clear();
        while (!atEnd() && isBlank(buffer_[pos_]))
            ++pos_;
        if (!atEnd() && buffer_[pos_] == '"') {
            ++pos_;
            // A quoted item runs to the next double quote, across commas and line ends.
            if (!take(item, [](char c) { return c == '"'; }))
                return failed_ ? Result::ReadError : Result::TooLong;
            if (!atEnd())
                ++pos_; // the closing quote
            // Whatever follows the closing quote up to the item's end is not part of it.
            while (!atEnd() && buffer_[pos_] != ',' && !isLineEnd(buffer_[pos_]))
                ++pos_;
        } else if (!take(item, [](char c) { return c == ',' || isLineEnd(c); })) {
            return failed_ ? Result::ReadError : Result::TooLong;
        }
        endItem();
        return failed_ ? Result::ReadError : Result::Item;
    }

private:
    // Appends bytes up to (not including) the first for which `stop` holds, or to the end of the file.
    // False when the item grows past kMaxItemBytes or the file cannot be read.
    template <typename Stop> bool take(QByteArray &item, Stop stop)
    {
        while (!atEnd()) {
            const qsizetype begin = pos_;
            while (pos_ < buffer_.size() && !stop(buffer_[pos_]))
                ++pos_;
            item.append(buffer_.constData() + begin, pos_ - begin);
            if (item.size() > kMaxItemBytes)
                return false;
            if (pos_ < buffer_.size())
                return true;
        }
        return !failed_;
    }

    // Consumes the comma or line end (CR LF, CR or LF) that ends an item.
    void endItem()
    {
        if (atEnd())
            return;
        const char c = buffer_[pos_++];
        if (c == '\r' && !atEnd() && buffer_[pos_] == '\n')
            ++pos_;
    }

    void fill()
    {
        if (pos_ < buffer_.size() || done_)
            return;
        buffer_ = file_.read(kChunkBytes);
        pos_ = 0;
        if (buffer_.isEmpty()) {
            done_ = true;
            failed_ = file_.error() != QFileDevice::NoError;
        }
    }

    QFile &file_;
    QByteArray buffer_;
    qsizetype pos_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

bool needsQuotes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    if (isBlank(bytes.front()) || isBlank(bytes.back()))
        return true;
    for (char c : bytes) {
        if (c == ',' || isLineEnd(c))
            return true;
    }
    return false;
}

} // namespace

ListReadResult readListFile(const QString &path, qsizetype room)
{
    using Status = ListReadResult::Status;
    ListReadResult result;
    // Only a plain file: opening a pipe could wait for ever, a device could never end.
    QFile file;
    if (!isPlainFile(path) || !openForReading(file, path))
        return result;
    if (file.size() == 0) {
        result.status = Status::Empty;
        return result;
    }

    ItemReader reader(file);
    QByteArray item;
    if (reader.next(item) != ItemReader::Result::Item || item != QByteArrayView(kListHeader)) {
        result.status = reader.failed() ? Status::Failed : Status::NotAList;
        return result;
    }
    while (!reader.atEnd()) {
        if (reader.failed())
            return result;
        if (result.entries.size() >= room) {
            result.status = Status::Full;
            return result;
        }
        if (reader.next(item) != ItemReader::Result::Item)
            return result; // Failed, keeping what was read
        result.entries.append(pathFromBytes(item));
    }
    result.status = reader.failed() ? Status::Failed : Status::Loaded;
    return result;
}

QByteArray listItemBytes(const QString &entry)
{
    const QByteArray bytes = pathBytes(entry);
    if (!needsQuotes(bytes))
        return bytes;
    return '"' + bytes + '"';
}

ListWriteResult writeListFile(const QString &path, const QStringList &entries)
{
    using Status = ListWriteResult::Status;
    ListWriteResult result;
    for (const QString &entry : entries) {
        if (entry.contains(u'"')) {
            result.status = Status::QuoteInPath;
            result.offendingEntry = entry;
            return result;
        }
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    QByteArray text;
    text.reserve(64 * 1024);
    bool written = true;
    text.append(kListHeader).append("\r\n");
    for (const QString &entry : entries) {
        text.append(listItemBytes(entry)).append("\r\n");
        if (text.size() >= 60 * 1024) {
            written = writeWhole(file, text);
            text.clear();
            if (!written)
                break;
        }
    }
    if (written && !text.isEmpty())
        written = writeWhole(file, text);
    // A cancelled file refuses to commit, so a short write never replaces the old list.
    if (!written) {
        // A write cut short carries no reason of its own (the cancel replaced it); the usual one is a
        // full disk or a file size limit.
        result.error = QStringLiteral("Not all of the list could be written: the disk may be full.");
        return result;
    }
    if (!file.commit()) {
        result.error = file.errorString();
        return result;
    }
    result.status = Status::Saved;
    return result;
}

} // namespace tombolix
