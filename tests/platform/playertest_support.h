#pragma once

#include "engine/messagesink.h"
#include "engine/randomsource.h"
#include "player/mediaplayer.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QObject>
#include <QThread>

#include <random>
#include <vector>

namespace tombolix::testing {

// The engine's draws from a seeded generator: a run of a seed is the same every time.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(unsigned seed) : generator_(seed) {}
    double draw() override { return std::uniform_real_distribution<double>(0.0, 1.0)(generator_); }

private:
    std::mt19937 generator_;
};

// The engine's messages, kept rather than shown.
class SilentMessages final : public MessageSink {
public:
    void showMessage(const QString &text, const QString &) override { shown.append(text); }
    QStringList shown;
};

// Records a player's notifications: the codes of its finished ones, the serials of the cued songs it
// said it began, the thread each finished one arrived on, and whether any arrived while a command given
// through command() was still running.
class FinishedRecorder {
public:
    explicit FinishedRecorder(MediaPlayer &player) : player_(player)
    {
        QObject::connect(&player, &MediaPlayer::finished, [this](int code) {
            codes.push_back(code);
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                ++offUiThread;
            if (commanding_)
                ++insideCommand;
        });
        QObject::connect(&player, &MediaPlayer::cueBegan, [this](quint64 serial, const QString &) {
            began.push_back(serial);
            if (commanding_)
                ++insideCommand;
        });
    }

    void command(PlayerCommand command)
    {
        commanding_ = true;
        player_.setCommand(command);
        commanding_ = false;
    }

    int count() const { return static_cast<int>(codes.size()); }

    std::vector<int> codes;
    std::vector<quint64> began;
    int offUiThread = 0;
    int insideCommand = 0;

private:
    MediaPlayer &player_;
    bool commanding_ = false;
};

// Collects the program's debug and warning lines, from any thread, while alive, each with its logging
// category.
class MessageCapture {
public:
    MessageCapture()
    {
        lines().clear();
        categories().clear();
        previous_ = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // The lines so far that contain `text`.
    QStringList containing(const QString &text) const
    {
        QMutexLocker locker(&mutex());
        return lines().filter(text);
    }
    // The categories of those lines, in order.
    QStringList categoriesContaining(const QString &text) const
    {
        QMutexLocker locker(&mutex());
        QStringList found;
        for (qsizetype i = 0; i < lines().size(); ++i) {
            if (lines()[i].contains(text))
                found.append(categories()[i]);
        }
        return found;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        QMutexLocker locker(&mutex());
        lines().append(text);
        categories().append(QString::fromLatin1(context.category ? context.category : ""));
    }
    static QStringList &categories()
    {
        static QStringList captured;
        return captured;
    }
    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    QtMessageHandler previous_ = nullptr;
};

} // namespace tombolix::testing
