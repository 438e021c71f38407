#include "fakeplayer.h"

namespace tombolix::testing {

bool NotificationQueue::deliverOne()
{
    if (queue_.empty())
        return false;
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
        end();
        openFile_ = fileName_;
    } else if (command == u"Play") {
        end();
        playing_ = true;
        played_.append(openFile_);
    } else if (command == u"Stop") {
        end();
    } else if (command == u"Close") {
        end();
        openFile_.clear();
    }
}

void FakePlayer::endSong()
{
    end();
}

void FakePlayer::end()
{
    if (!playing_)
        return;
    playing_ = false;
    if (queue_)
        queue_->post(this, 1);
    else
        QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(1); }, Qt::QueuedConnection);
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
