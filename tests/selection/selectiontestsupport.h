#pragma once

// Small stand-ins for the dialog's surroundings: a recording message box, scripted file dialogs, a
// recording player, a scripted random source, and an engine built from them.

#include "engine.h"
#include "filedialogs.h"
#include "fileselectionform.h"
#include "mediaplayer.h"
#include "messagesink.h"
#include "randomsource.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <deque>
#include <ostream>

// Readable failures for Qt strings.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tombolix::test {

struct Message {
    QString text;
    QString title;
    bool operator==(const Message &) const = default;
};

class RecordingMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &title) override { shown.append({text, title}); }
    QList<Message> shown;
};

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

class RecordingPlayer final : public MediaPlayer {
public:
    void setFileName(const QString &path) override { fileName = path; }
    void setFrom(qint64) override {}
    void setSilent(bool) override {}
    void setCommand(QStringView command) override { commands.append(command.toString()); }
    QString fileName;
    QStringList commands;
};

class ScriptedRandom final : public RandomSource {
public:
    double draw() override
    {
        if (values.empty())
            return 0.0;
        const double value = values.front();
        values.pop_front();
        return value;
    }
    std::deque<double> values;
};

// An engine with recording parts; Random Play off so the play orders stay in list order.
struct EngineRig {
    EngineRig()
    {
        Options options = engine.options();
        options.RandomPlay = false;
        engine.setOptions(options);
    }
    RecordingPlayer midi;
    RecordingPlayer wav;
    RecordingMessages messages;
    ScriptedRandom random;
    Engine engine{midi, wav, messages, random};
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

} // namespace tombolix::test
