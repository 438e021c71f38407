#pragma once

#include "mediaplayer.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <vector>

namespace tombolix::testing {

// Records a player's finished notifications: their codes, the thread each arrived on, and whether any
// arrived while a command given through command() was still running.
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
    }

    void command(QStringView text)
    {
        commanding_ = true;
        player_.setCommand(text);
        commanding_ = false;
    }

    int count() const { return static_cast<int>(codes.size()); }

    std::vector<int> codes;
    int offUiThread = 0;
    int insideCommand = 0;

private:
    MediaPlayer &player_;
    bool commanding_ = false;
};

} // namespace tombolix::testing
