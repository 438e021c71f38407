#include "shell/songnotifier.h"

#include "engine/engine.h"
#include "tags/songtags.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QThread>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

const QString kService = u"org.freedesktop.Notifications"_s;
const QString kPath = u"/org/freedesktop/Notifications"_s;

} // namespace

SongNotifier::SongNotifier(Engine &engine, SongTagCache &tags, QDBusConnection bus,
                           std::function<bool()> wanted, QObject *parent)
    : QObject(parent), engine_(engine), tags_(tags), bus_(std::move(bus)), wanted_(std::move(wanted)) {
    connect(&engine_, &Engine::nowPlayingChanged, this, &SongNotifier::songStarted);
    connect(&tags_, &SongTagCache::tagsRead, this, &SongNotifier::tagsRead);
}

SongNotifier::~SongNotifier() = default;

void SongNotifier::songStarted(Kind kind, const QString &path) {
    if (path.isEmpty() || !wanted_())
        return; // a stop, or nobody to tell
    // In Both mode the song that started last is the one to name; one still waiting gives way to it.
    waiting_ = Song{kind, path};
    sendIfReady();
}

void SongNotifier::tagsRead(const QString &path) {
    if (waiting_ && waiting_->path == path)
        sendIfReady();
}

void SongNotifier::sendIfReady() {
    Q_ASSERT(thread() == QThread::currentThread());
    if (!waiting_ || inFlight_)
        return;
    // A song that ended before its name was known is not announced late.
    if (engine_.nowPlaying(waiting_->kind) != waiting_->path) {
        waiting_.reset();
        return;
    }
    // The file name would stand in for a title that arrives a moment later: wait for the tags (the
    // cache always answers, with empty tags for a file it cannot read).
    const std::optional<SongTags> tags = tags_.find(waiting_->path);
    if (!tags)
        return;
    const QString path = waiting_->path;
    waiting_.reset();
    if (!wanted_())
        return;
    if (!bus_.isConnected())
        return;

    // The summary is plain text; most daemons read the body as markup, where a tag must stay text.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, u"Notify"_s);
    call << u"Tombolix"_s << lastId_ << u"com.quillmoor.Tombolix"_s << songTitle(*tags, path)
         << tags->artist.toHtmlEscaped() << QStringList() << QVariantMap() << qint32(-1);
    inFlight_ = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(inFlight_, &QDBusPendingCallWatcher::finished, this, &SongNotifier::answered);
}

void SongNotifier::answered(QDBusPendingCallWatcher *call) {
    const QDBusPendingReply<uint> reply = *call;
    // No daemon, a broken one or one too slow: nothing to show the user; the next song tries again.
    if (reply.isValid())
        lastId_ = reply.value();
    call->deleteLater();
    inFlight_ = nullptr;
    sendIfReady();
}

} // namespace tombolix
