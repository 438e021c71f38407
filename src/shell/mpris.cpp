#include "mpris.h"

#include "engine.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFileInfo>
#include <QUrl>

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

// org.mpris.MediaPlayer2.Player. Tombolix has no pause and no seek: a song plays from its start or not
// at all, so Pause is not offered and Play/PlayPause/Stop map onto Start and Stop.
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
    Q_PROPERTY(bool CanPause READ no)
    Q_PROPERTY(bool CanSeek READ no)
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
    double volume() const { return 1.0; }
    void setVolume(double) {}
    qlonglong position() const { return 0; }
    bool canGoNext() const { return service_->canGoNextOrPrevious(); }
    bool yes() const { return true; }
    bool no() const { return false; }

public Q_SLOTS:
    // Each command runs from the event loop after the call is answered: Start may show a modal message,
    // and the caller must not wait on it.
    void Next() { later([](Engine &e) { if (e.isPlaying()) e.Next(); }); }
    void Previous() { later([](Engine &e) { if (e.isPlaying()) e.Previous(); }); }
    void Pause() {}
    void PlayPause() { later([](Engine &e) { e.CommandButtonClicked(); }); }
    void Stop() { later([](Engine &e) { if (e.isPlaying()) e.CommandButtonClicked(); }); }
    void Play() { later([](Engine &e) { if (!e.isPlaying()) e.CommandButtonClicked(); }); }
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath &, qlonglong) {}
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

} // namespace

MprisService::MprisService(Engine &engine, Window window, QObject *parent)
    : QObject(parent), engine_(engine), window_(std::move(window))
{
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    connect(&engine_, &Engine::runningChanged, this, &MprisService::checkForChanges);
    connect(&engine_, &Engine::optionsChanged, this, &MprisService::checkForChanges);
    connect(&engine_, &Engine::nowPlayingChanged, this, &MprisService::checkForChanges);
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
                  {u"CanGoNext"_s, canGoNextOrPrevious()}, {u"CanGoPrevious"_s, canGoNextOrPrevious()}};
    return true;
}

QString MprisService::playbackStatus() const
{
    return engine_.isPlaying() ? u"Playing"_s : u"Stopped"_s;
}

QString MprisService::loopStatus() const
{
    return engine_.options().RepeatPlay ? u"Playlist"_s : u"None"_s;
}

void MprisService::setLoopStatus(const QString &status)
{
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
    // In Both mode two songs sound at once; the MIDI one stands for the pair.
    QString path = engine_.nowPlaying(Kind::MIDI);
    Kind kind = Kind::MIDI;
    if (path.isEmpty()) {
        path = engine_.nowPlaying(Kind::WAV);
        kind = Kind::WAV;
    }
    if (path.isEmpty())
        return {{u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(u"/org/mpris/MediaPlayer2/TrackList/NoTrack"_s))}};
    const qint16 slot = engine_.position(kind);
    const QString trackId = u"/com/quillmoor/Tombolix/"_s + kindText(kind) + u"/"_s + QString::number(slot);
    return {{u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(trackId))},
            {u"xesam:url"_s, QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)},
            {u"xesam:title"_s, QFileInfo(path).completeBaseName()}};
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
                          {u"CanGoNext"_s, canGoNextOrPrevious()}, {u"CanGoPrevious"_s, canGoNextOrPrevious()}};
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
