/*
 * Test doubles for what the engine talks to. Commands end a running song through end(), and post()
 * puts the notification in the queue or the Qt event loop, so finished() is not emitted inside the
 * command itself. Random numbers come from a script in order.
 */
#include "fakeplayer.h"

namespace tombolix::testing {

bool NotificationQueue::deliverOne()
{
    if (queue_.empty())
        return false;
    // Taken off the queue before the signal goes out, because a slot may post again or drain
    // further.
    auto [player, code] = queue_.front();
    queue_.pop_front();
    Q_EMIT player->finished(code);
    return true;
}

int NotificationQueue::drain(int limit)
{
    int delivered = 0;
    while (delivered < limit && deliverOne())
        ++delivered;
    return delivered;
}

void FakePlayer::setCommand(QStringView command)
{
    log_.append(prefix_ + command.toString());
    if (command == u"Open") {
        end(kStopped);
        openFile_ = fileName_;
    } else if (command == u"Play") {
        // A "Play" over a running song first reports kStopped for it, so the earlier start still
        // gets its own ending.
        end(kStopped);
        played_.append(openFile_);
        if (broken.contains(openFile_))
            post(kFailed); // the real players wait a moment first; the queue waits for the test anyway
        else
            playing_ = true;
    } else if (command == u"Stop") {
        end(kStopped);
    } else if (command == u"Close") {
        end(kStopped);
        openFile_.clear();
    }
}

void FakePlayer::endSong()
{
    end(kEnded);
}

void FakePlayer::end(int code)
{
    if (!playing_)
        return;
    playing_ = false;
    post(code);
}

void FakePlayer::post(int code)
{
    if (queue_)
        queue_->post(this, code);
    else
        QMetaObject::invokeMethod(this, [this, code] { Q_EMIT finished(code); }, Qt::QueuedConnection);
}

double ScriptedRandom::draw()
{
    ++draws;
    if (script.empty())
        return fallback;
    const double r = script.front();
    script.pop_front();
    return r;
}

} // namespace tombolix::testing
