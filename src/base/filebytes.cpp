#include "base/filebytes.h"

#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tombolix {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or 0 when there is none:
// no overlong forms, no encoded surrogates, nothing past U+10FFFF.
int sequenceLength(const unsigned char *p, qsizetype left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (!isContinuation(p[i]))
            return 0;
    }
    return length;
}

} // namespace

QString pathFromBytes(QByteArrayView bytes)
{
    QString path;
    path.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const int length = sequenceLength(p + i, size - i);
        if (length == 0) {
            path.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
        } else {
            path.append(QString::fromUtf8(reinterpret_cast<const char *>(p + i), length));
            i += length;
        }
    }
    return path;
}

QByteArray pathBytes(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype runStart = 0;
    const auto flushRun = [&](qsizetype end) {
        if (end > runStart)
            bytes.append(QStringView(path).sliced(runStart, end - runStart).toUtf8());
    };
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        if (c < kEscapeBase + 0x80 || c > kEscapeBase + 0xFF)
            continue;
        // A low surrogate right after a high one is half of a real character, not an escape.
        if (i > 0 && path.at(i - 1).isHighSurrogate())
            continue;
        flushRun(i);
        bytes.append(char(c - kEscapeBase));
        runStart = i + 1;
    }
    flushRun(path.size());
    return bytes;
}

QString shownPath(const QString &path)
{
    QString shown = path;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown.at(i).unicode();
        if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF && !(i > 0 && shown.at(i - 1).isHighSurrogate()))
            shown[i] = QChar::ReplacementCharacter;
    }
    return shown;
}

std::optional<QByteArray> fileSystemName(const QString &path)
{
    QByteArray bytes = pathBytes(path);
    if (bytes.isEmpty() || bytes.contains('\0'))
        return std::nullopt;
    return bytes;
}

bool isPlainFile(const QString &path)
{
    const auto name = fileSystemName(path);
    struct stat info {};
    return name && ::stat(name->constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool openForReading(QFile &file, const QString &path)
{
    if (file.isOpen())
        file.close();
    const auto name = fileSystemName(path);
    if (!name)
        return false;
    // O_NONBLOCK: a FIFO put in a file's place must not hold the open; regular files ignore the flag.
    const int fd = ::open(name->constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool writeWhole(QSaveFile &file, QByteArrayView bytes)
{
    // A buffered write "succeeds" into memory and its flush may land only part of it without an error,
    // so the file's size on disk is the judge: everything accepted so far must be there.
    bool whole = file.write(bytes.data(), bytes.size()) == bytes.size() && file.flush();
    struct stat info {};
    whole = whole && ::fstat(file.handle(), &info) == 0 && info.st_size == file.pos();
    if (!whole)
        file.cancelWriting();
    return whole;
}

} // namespace tombolix
