#pragma once

// What the fuzz targets share: the readers under test take paths, so each input goes to a file first.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace tombolix::fuzz {

// A file in a folder of this process's own, rewritten with every input.
class InputFile {
public:
    explicit InputFile(const QString &name) : path_(dir_.filePath(name)) {}
    const QString &path() const { return path_; }
    QString sibling(const QString &name) const { return dir_.filePath(name); }
    void write(const uint8_t *data, size_t size) const
    {
        QFile f(path_);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            fail("cannot write the input file");
    }
    [[noreturn]] static void fail(const char *what)
    {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort(); // libFuzzer saves the input as a crash
    }

private:
    QTemporaryDir dir_;
    QString path_;
};

inline void check(bool condition, const char *what)
{
    if (!condition)
        InputFile::fail(what);
}

} // namespace tombolix::fuzz
