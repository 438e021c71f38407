/*
 * Stands in for the real players and their event loop. Commands move a FakePlayer between playing
 * and not playing, and each ending or cue start becomes one notification, put in the test's queue
 * or posted to Qt. No signal is emitted from inside the command that caused it.
 */
#include "fakeplayer.h"

namespace tombolix::testing {

bool NotificationQueue::deliverOne()
{
    if (queue_.empty())
        return false;
    // Copied and removed before the signal goes out, so a slot that posts more finds the queue
    // without this entry.
    const Entry entry = queue_.front();
    queue_.pop_front();
    if (entry.began.isEmpty())
        Q_EMIT entry.player->finished(entry.code);
    else
        Q_EMIT entry.player->cueBegan(0, entry.began);
    return true;
}

int NotificationQueue::drain(int limit)
{
    int delivered = 0;
    // The limit ends a drain whose slots keep posting new notifications.
    while (delivered < limit && deliverOne())
        ++delivered;
    return delivered;
}

void FakePlayer::setCommand(PlayerCommand command)
{
    log_.append(prefix_ + QString::fromLatin1(toString(command)));
    switch (command) {
    case PlayerCommand::Open:
        end(kStopped);
        // The name is taken here, so a later setFileName() changes nothing until the next Open.
        openFile_ = fileName_;
        break;
    case PlayerCommand::Play:
        end(kStopped);
        played_.append(openFile_);
        if (broken.contains(openFile_))
            post(kFailed); // the real players wait a moment first; the queue waits for the test anyway
        else
            playing_ = true;
        break;
    case PlayerCommand::Stop:
        end(kStopped);
        break;
    case PlayerCommand::Close:
        end(kStopped);
        openFile_.clear();
        break;
    case PlayerCommand::Pause:
    case PlayerCommand::Resume:
        break;
    }
}

void FakePlayer::endSong()
{
    end(kEnded);
}

void FakePlayer::beginCue()
{
    if (!playing_ || cue_.isEmpty())
        return;
    // playing_ stays true and no finish is posted: cueBegan stands for both events.
    openFile_ = cue_;
    played_.append(cue_);
    postBegan(cue_);
}

void FakePlayer::beginCueAfter(FakePlayer &other)
{
    if (playing_ || !other.playing_ || cue_.isEmpty())
        return;
    openFile_ = cue_;
    played_.append(cue_);
    playing_ = true;
    postBegan(cue_);
    other.endSong();
}

void FakePlayer::postBegan(const QString &path)
{
    if (queue_)
        queue_->postBegan(this, path);
    else
        QMetaObject::invokeMethod(this, [this, path] { Q_EMIT cueBegan(0, path); }, Qt::QueuedConnection);
}

void FakePlayer::end(int code)
{
    if (!playing_)
        return;
    // Cleared before posting, so Stop followed by Close gives one kStopped, not two.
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
