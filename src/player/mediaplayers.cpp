#include "player/mediaplayers.h"

#include "midi/soundfont.h"
#include "output/audiooutput.h"
#include "player/mediacontrol.h"

#include <QObject>

namespace tombolix {

namespace {

// Holds one SoundFont load for the object that asked for it, so the answer has somewhere to go: the
// loader thread posts it here, and if the object goes first this waits for the loader to finish.
class SoundFontLoadWatch final : public QObject {
public:
    explicit SoundFontLoadWatch(QObject *context) : QObject(context) {}
    ~SoundFontLoadWatch() override
    {
        if (load_.valid())
            load_.wait();
    }
    std::future<void> load_;
};

} // namespace

void prepareForMidi()
{
    SoundFont::preload();
}

QString startWithSoundFont(const QString &path)
{
    QString problem = SoundFont::problemWith(path);
    if (problem.isEmpty())
        SoundFont::setSharedPath(path);
    return problem;
}

void chooseSoundFont(const QString &path, QObject *context, std::function<void(const QString &reason)> done)
{
    auto *watch = new SoundFontLoadWatch(context);
    watch->load_ = SoundFont::choose(path, [watch, done = std::move(done)](const QString &reason) {
        // The watch outlives this call: its destructor waits for the loader.
        QMetaObject::invokeMethod(
            watch,
            [watch, done, reason] {
                if (done)
                    done(reason);
                watch->deleteLater();
            },
            Qt::QueuedConnection);
    });
}

std::unique_ptr<MediaPlayer> createMIDIControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::Sequencer, parent);
}

std::unique_ptr<MediaPlayer> createWAVControl(QObject *parent)
{
    return std::make_unique<MediaControl>(DeviceBinding::ByContent, parent);
}

void watchAudible(std::function<void(bool audible)> watcher)
{
    AudioOutput::setAudibleWatcher(std::move(watcher));
}

void setOutputVolume(double volume)
{
    AudioOutput::setVolume(volume);
}

} // namespace tombolix
