#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tombolix {

class SampledFile;

// What a song's file is to a player, found the way a file system that stops answering (a network share
// that went away) cannot hold up the window: everything here stats, opens and reads the file, so it runs
// on a thread of its own (DetachedCall), never on the UI thread.
struct SongProbe {
    enum class Kind { Failed, Sampled, Midi };
    Kind kind = Kind::Failed;
    const char *why = nullptr; // Failed: why it cannot play here, for a person to read (a static text)
    // Sampled: opened for decoding at the rate asked (or at its own, when none was), and, when asked,
    // with its first frames already read (SampledFile::prime), so that nothing of it is read where it is
    // started.
    std::unique_ptr<SampledFile> sampled;
};

// Only regular files play: reading a FIFO or a device node could block for ever. Only the head is read
// to tell MIDI from sound (the synthesizer's thread reads and checks the whole song when it plays). With
// `anySound` false, only MIDI plays. `outputRate` 0: the file is opened at its own rate, and not primed.
SongProbe probeSong(const QString &path, bool anySound, int outputRate, int primeFrames);

// What a probing thread tells the player it has answered through: a signal emitted on that thread and
// delivered, queued, on the player's. Held by the probes too, so it outlives a player that went first;
// whoever lets go of it last has it deleted on its own thread (deleteLater).
class ProbeRelay final : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<ProbeRelay> make();
Q_SIGNALS:
    void answered();

private:
    ProbeRelay() = default;
};

} // namespace tombolix
