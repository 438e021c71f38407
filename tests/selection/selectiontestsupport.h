#pragma once

// Small stand-ins for the dialog's surroundings: scripted file dialogs and an engine over fake players
// (from the shared test support) whose notifications are never delivered, so nothing moves on by itself.

#include "fakeplayer.h"
#include "selection/filedialogs.h"
#include "selection/fileselectionform.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>

// Readable failures for Qt strings.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tombolix::test {

using testing::Message;
using testing::RecordingMessages;

// Answers each dialog with the next scripted name ("" is a cancel) and records what it was asked.
class ScriptedFileDialogs final : public FileDialogs {
public:
    struct Call {
        QString kind; // "open" or "save"
        QString title;
        QString filter;
    };
    QString showOpen(QWidget *, const QString &title, const QString &filter) override
    {
        calls.append({QStringLiteral("open"), title, filter});
        return next();
    }
    QString showSave(QWidget *, const QString &title, const QString &filter) override
    {
        calls.append({QStringLiteral("save"), title, filter});
        return next();
    }
    std::deque<QString> answers;
    QList<Call> calls;

private:
    QString next()
    {
        if (answers.empty())
            return {};
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Random Play off so the play orders stay in list order.
struct ListOrderRig : testing::EngineRig {
    ListOrderRig()
    {
        Options options = engine.options();
        options.RandomPlay = false;
        engine.setOptions(options);
    }
};

// Writes `bytes` to `path`; true on success.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates empty files named `names` in `folder`.
inline void touch(const QString &folder, const QStringList &names)
{
    for (const QString &name : names)
        writeBytes(QDir(folder).filePath(name), {});
}

// A test run inside a fresh temporary folder, which is the working folder meanwhile.
class InTemporaryFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        savedCwd_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    }
    void TearDown() override { QDir::setCurrent(savedCwd_); }

    // A folder inside the test's temporary folder, created with the given files.
    QString folder(const QString &name, const QStringList &files = {})
    {
        QDir(dir_.path()).mkpath(name);
        const QString path = QDir(dir_.path()).filePath(name);
        touch(path, files);
        return path;
    }

    QTemporaryDir dir_;
    QString savedCwd_;
};

} // namespace tombolix::test
