#include "shell/mpris.h"

#include "base/filebytes.h"
#include "engine/engine.h"
#include "player/mediaplayer.h"
#include "shell/nowsounding.h"
#include "tags/songtags.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFileInfo>
#include <QMetaProperty>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

namespace tombolix {

namespace {

const QString kObjectPath = u"/org/mpris/MediaPlayer2"_s;
const QString kRootInterface = u"org.mpris.MediaPlayer2"_s;
const QString kPlayerInterface = u"org.mpris.MediaPlayer2.Player"_s;

// org.mpris.MediaPlayer2
class RootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit RootAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), service_(service) {}
    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return u"Tombolix"_s; }
    QString desktopEntry() const { return QGuiApplicationDesktopName(); }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public Q_SLOTS:
    void Raise() { service_->window().raise(); }
    void Quit()
    {
        // Answer the call first: the exit sequence ends the program.
        QMetaObject::invokeMethod(service_, [s = service_] { s->window().quit(); }, Qt::QueuedConnection);
    }

private:
    static QString QGuiApplicationDesktopName()
    {
        const QString name = QCoreApplication::instance()->property("desktopFileName").toString();
        return name.isEmpty() ? u"com.quillmoor.Tombolix"_s : name;
    }
    MprisService *service_;
};

// org.mpris.MediaPlayer2.Player, its properties each of their D-Bus type (PropertiesAdaptor answers Get, GetAll
// and Set). Seek and SetPosition move the song Metadata names (in Both mode the one started last). Play starts while
// stopped and resumes while paused; PlayPause starts, pauses or resumes; Stop stops, from pause too.
class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QString LoopStatus READ loopStatus WRITE setLoopStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(bool Shuffle READ shuffle WRITE setShuffle)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoNext)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit PlayerAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), service_(service) {}
    QString playbackStatus() const { return service_->playbackStatus(); }
    QString loopStatus() const { return service_->loopStatus(); }
    void setLoopStatus(const QString &status) { service_->setLoopStatus(status); }
    double rate() const { return 1.0; }
    void setRate(double) {}
    bool shuffle() const { return service_->shuffle(); }
    void setShuffle(bool on) { service_->setShuffle(on); }
    QVariantMap metadata() const { return service_->metadata(); }
    double volume() const { return service_->volume(); }
    void setVolume(double volume) { service_->setVolume(volume); }
    qlonglong position() const { return service_->position(); }
    bool canGoNext() const { return service_->canGoNextOrPrevious(); }
    bool canSeek() const { return service_->canSeek(); }
    bool yes() const { return true; }

public Q_SLOTS:
    // Each command runs from the event loop after the call is answered: Start may show a modal message,
    // and the caller must not wait on it.
    void Next() { later([](Engine &e) { if (e.isPlaying()) e.Next(); }); }
    void Previous() { later([](Engine &e) { if (e.isPlaying()) e.Previous(); }); }
    void Pause() { later([](Engine &e) { e.Pause(); }); }
    void PlayPause() { later([](Engine &e) { e.PlayPause(); }); }
    void Stop() { later([](Engine &e) { if (e.isPlaying()) e.CommandButtonClicked(); }); }
    void Play()
    {
        later([](Engine &e) {
            if (!e.isPlaying())
                e.CommandButtonClicked();
            else
                e.Resume();
        });
    }
    // Carried out within the call: a seek shows nothing, and the caller that asks Position next reads
    // the new one.
    void Seek(qlonglong offset) { service_->seekBy(offset); }
    void SetPosition(const QDBusObjectPath &track, qlonglong position) { service_->setPosition(track, position); }
    void OpenUri(const QString &) {}

Q_SIGNALS:
    void Seeked(qlonglong position);

private:
    template <typename F>
    void later(F f)
    {
        QMetaObject::invokeMethod(service_, [s = service_, f] { f(s->engine()); }, Qt::QueuedConnection);
    }
    MprisService *service_;
};


// org.freedesktop.DBus.Properties, answered here rather than by Qt D-Bus: Qt converts a value that is
// Set to the property's type wherever QVariant can ("Garbage" becomes true, "0.5" a volume), and a
// property typed QVariant to avoid that is left out of GetAll and the introspection. Here every property
// keeps its D-Bus type, and a Set of any other type is refused.
class PropertiesAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.Properties")
    // The introspection lists the standard interface once, as Qt D-Bus writes it for every object.
    Q_CLASSINFO("D-Bus Introspection", "  <!-- org.freedesktop.DBus.Properties: listed once, below -->\n")
public:
    explicit PropertiesAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), service_(service) {}

public Q_SLOTS:
    QDBusVariant Get(const QString &interface, const QString &name)
    {
        const auto [adaptor, property] = find(interface, name);
        if (!property.isValid() || !property.isReadable()) {
            refuse(name);
            return {};
        }
        return QDBusVariant(property.read(adaptor));
    }
    QVariantMap GetAll(const QString &interface)
    {
        QObject *adaptor = adaptorFor(interface);
        if (!adaptor) {
            service_->sendErrorReply(QDBusError::UnknownInterface, u"No interface \"%1\" here"_s.arg(interface));
            return {};
        }
        QVariantMap all;
        const QMetaObject *meta = adaptor->metaObject();
        for (int i = QDBusAbstractAdaptor::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (property.isReadable())
                all.insert(QString::fromLatin1(property.name()), property.read(adaptor));
        }
        return all;
    }
    void Set(const QString &interface, const QString &name, const QDBusVariant &value)
    {
        const auto [adaptor, property] = find(interface, name);
        if (!property.isValid() || !property.isWritable()) {
            refuse(name);
            return;
        }
        if (value.variant().metaType() != property.metaType()) {
            service_->sendErrorReply(QDBusError::InvalidSignature,
                           u"\"%1\" is of type \"%2\""_s.arg(name, QString::fromLatin1(QDBusMetaType::typeToSignature(property.metaType()))));
            return;
        }
        property.write(adaptor, value.variant());
    }

Q_SIGNALS:
    void PropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    // The adaptor of `interface`; an empty name (which D-Bus allows for Get and Set) matches any.
    QObject *adaptorFor(const QString &interface, const QString &property = QString()) const
    {
        const auto adaptors = service_->findChildren<QDBusAbstractAdaptor *>(Qt::FindDirectChildrenOnly);
        for (QDBusAbstractAdaptor *adaptor : adaptors) {
            const QMetaObject *meta = adaptor->metaObject();
            const int info = meta->indexOfClassInfo("D-Bus Interface");
            if (adaptor == this || info < 0)
                continue;
            if (interface.isEmpty() ? propertyOf(adaptor, property).isValid()
                                    : interface == QLatin1StringView(meta->classInfo(info).value()))
                return adaptor;
        }
        return nullptr;
    }
    static QMetaProperty propertyOf(QObject *adaptor, const QString &name)
    {
        const QMetaObject *meta = adaptor->metaObject();
        const int index = meta->indexOfProperty(name.toLatin1().constData());
        return index >= QDBusAbstractAdaptor::staticMetaObject.propertyCount() ? meta->property(index)
                                                                               : QMetaProperty();
    }
    std::pair<QObject *, QMetaProperty> find(const QString &interface, const QString &name) const
    {
        QObject *adaptor = adaptorFor(interface, name);
        return {adaptor, adaptor ? propertyOf(adaptor, name) : QMetaProperty()};
    }
    void refuse(const QString &name)
    {
        service_->sendErrorReply(QDBusError::InvalidArgs, u"No such property \"%1\""_s.arg(name));
    }
    MprisService *service_;
};

} // namespace

MprisService::MprisService(Engine &engine, Window window, SongTagCache *tags, QObject *parent)
    : QObject(parent), engine_(engine), window_(std::move(window)),
      tags_(tags ? tags : new SongTagCache(this))
{
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    new PropertiesAdaptor(this);
    connect(&engine_, &Engine::runningChanged, this, &MprisService::checkForChanges);
    connect(&engine_, &Engine::optionsChanged, this, &MprisService::checkForChanges);
    connect(&engine_, &Engine::nowPlayingChanged, this, &MprisService::songStarted);
    // A song's tags arrive a moment after it starts: the title from its file name goes out first.
    connect(tags_, &SongTagCache::tagsRead, this, &MprisService::checkSoon);
}

MprisService::~MprisService()
{
    if (registered_) {
        connection_.unregisterObject(kObjectPath);
        connection_.unregisterService(serviceName_);
    }
}

bool MprisService::registerOn(QDBusConnection connection)
{
    if (!connection.isConnected())
        return false;
    connection_ = connection;
    if (!connection_.registerObject(kObjectPath, this))
        return false;
    QString name = u"org.mpris.MediaPlayer2.tombolix"_s;
    if (!connection_.registerService(name)) {
        name += u".instance"_s + QString::number(QCoreApplication::applicationPid());
        if (!connection_.registerService(name)) {
            connection_.unregisterObject(kObjectPath);
            return false;
        }
    }
    serviceName_ = name;
    registered_ = true;
    announced_ = {{u"PlaybackStatus"_s, playbackStatus()},  {u"LoopStatus"_s, loopStatus()},
                  {u"Shuffle"_s, shuffle()},                {u"Metadata"_s, metadata()},
                  {u"CanGoNext"_s, canGoNextOrPrevious()}, {u"CanGoPrevious"_s, canGoNextOrPrevious()},
                  {u"Volume"_s, volume()},                 {u"CanSeek"_s, canSeek()}};
    return true;
}

QString MprisService::playbackStatus() const
{
    if (engine_.isPaused())
        return u"Paused"_s;
    return engine_.isPlaying() ? u"Playing"_s : u"Stopped"_s;
}

double MprisService::volume() const
{
    return engine_.options().Volume;
}

void MprisService::setVolume(double volume)
{
    // Below 0 is silence, as MPRIS says; above 1 the output has no more to give.
    if (std::isnan(volume))
        return;
    Options options = engine_.options();
    options.Volume = std::clamp(volume, 0.0, 1.0);
    engine_.setOptions(options);
}

QString MprisService::loopStatus() const
{
    return engine_.options().RepeatPlay ? u"Playlist"_s : u"None"_s;
}

void MprisService::setLoopStatus(const QString &status)
{
    // Anything but the three values MPRIS names is ignored.
    if (status != u"None" && status != u"Track" && status != u"Playlist")
        return;
    Options options = engine_.options();
    // "Track" has no counterpart; repeating the list is the nearest.
    options.RepeatPlay = status != u"None";
    engine_.setOptions(options);
}

bool MprisService::shuffle() const
{
    return engine_.options().RandomPlay;
}

void MprisService::setShuffle(bool on)
{
    Options options = engine_.options();
    options.RandomPlay = on;
    engine_.setOptions(options);
}

QVariantMap MprisService::metadata() const
{
    const std::optional<Kind> kind = namedKind();
    if (!kind)
        return {{u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(u"/org/mpris/MediaPlayer2/TrackList/NoTrack"_s))}};
    const QString path = engine_.nowPlaying(*kind);
    const int k = static_cast<int>(*kind);
    // One id per song started: the same while it plays, another for the next song, even the same file
    // again.
    const int slot = engine_.position(*kind);
    const QString trackId = u"/com/quillmoor/Tombolix/"_s + kindText(*kind) + u"/"_s +
                            (slot >= 0 ? QString::number(slot) : u"none"_s) + u"/"_s +
                            QString::number(starts_[k]);
    const SongTags tags = tags_->find(path).value_or(SongTags{});
    QVariantMap meta{{u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(trackId))},
                     {u"xesam:url"_s, fileUrl(path)},
                     // Untagged, the file name without its folder or extension, as media controls
                     // show a file's name.
                     {u"xesam:title"_s, tags.title.isEmpty() ? QFileInfo(path).completeBaseName() : tags.title}};
    if (!tags.artist.isEmpty())
        meta.insert(u"xesam:artist"_s, QStringList{tags.artist});
    if (tags.lengthMicros >= 0)
        meta.insert(u"mpris:length"_s, qlonglong(tags.lengthMicros));
    return meta;
}

qint64 MprisService::position() const
{
    const std::optional<Kind> kind = namedKind();
    return kind ? heardPosition(engine_, *tags_, *kind) : 0;
}

bool MprisService::canSeek() const
{
    const std::optional<Kind> kind = namedKind();
    return kind && engine_.isPlaying() && engine_.mediaPlayer(*kind).seekable();
}

void MprisService::seekBy(qint64 offset)
{
    const std::optional<Kind> kind = namedKind();
    if (kind)
        seekTo(*kind, position() + offset);
}

void MprisService::setPosition(const QDBusObjectPath &track, qint64 position)
{
    // Another song's id (one that ended meanwhile) or a position outside the song is ignored, as MPRIS
    // says.
    const std::optional<Kind> kind = namedKind();
    if (!kind || position < 0 || track.path() != metadata().value(u"mpris:trackid"_s).value<QDBusObjectPath>().path())
        return;
    const std::optional<SongTags> tags = tags_->find(engine_.nowPlaying(*kind));
    if (tags && tags->lengthMicros >= 0 && position > tags->lengthMicros)
        return;
    seekTo(*kind, position);
}

void MprisService::seekTo(Kind kind, qint64 position)
{
    const MediaPlayer &player = engine_.mediaPlayer(kind);
    if (!engine_.isPlaying() || !player.seekable())
        return;
    // Before its start is its start; past its end the song ends and the list moves on, as MPRIS asks of
    // a seek past the end.
    engine_.Seek(kind, position);
    if (!registered_ || !player.seekable())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kPlayerInterface, u"Seeked"_s);
    signal << qlonglong(heardPosition(engine_, *tags_, kind));
    connection_.send(signal);
}

std::optional<Kind> MprisService::namedKind() const
{
    // In Both mode two songs sound at once: the one that started last is named.
    return order_.named(engine_);
}

QString MprisService::fileUrl(const QString &path)
{
    QString absolute = path;
    if (!path.startsWith(u'/'))
        absolute = QDir::currentPath() + u'/' + path;
    // Bytes, not text: a name that is not UTF-8 keeps its bytes, escaped.
    return u"file://"_s + QString::fromLatin1(pathBytes(QDir::cleanPath(absolute)).toPercentEncoding("/"));
}

void MprisService::songStarted(Kind kind, const QString &path)
{
    if (!path.isEmpty()) {
        order_.started(kind);
        ++starts_[static_cast<int>(kind)];
        tags_->find(path); // read while the song plays
    }
    // A song change is a Stop, Close, Open and Play, with nothing playing between: one announcement.
    checkSoon();
}

void MprisService::checkSoon()
{
    if (checkPosted_)
        return;
    checkPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            checkPosted_ = false;
            checkForChanges();
        },
        Qt::QueuedConnection);
}

bool MprisService::canGoNextOrPrevious() const
{
    return engine_.isPlaying();
}

void MprisService::checkForChanges()
{
    if (!registered_)
        return;
    const QVariantMap now{{u"PlaybackStatus"_s, playbackStatus()},  {u"LoopStatus"_s, loopStatus()},
                          {u"Shuffle"_s, shuffle()},                {u"Metadata"_s, metadata()},
                          {u"CanGoNext"_s, canGoNextOrPrevious()}, {u"CanGoPrevious"_s, canGoNextOrPrevious()},
                          {u"Volume"_s, volume()},                 {u"CanSeek"_s, canSeek()}};
    QVariantMap changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (announced_.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    announced_ = now;
    if (!changed.isEmpty())
        announce(kPlayerInterface, changed);
}

void MprisService::announce(const QString &interface, const QVariantMap &changed)
{
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, u"org.freedesktop.DBus.Properties"_s,
                                                     u"PropertiesChanged"_s);
    signal << interface << changed << QStringList();
    connection_.send(signal);
}

} // namespace tombolix

#include "mpris.moc"
