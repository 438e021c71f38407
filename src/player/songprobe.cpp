/*
 * Sorts a path into MIDI, sampled or failed, step by step: the type of file, then its first bytes,
 * then an open by the decoder. Each failure leaves through failed(), and only a sampled song
 * carries an open file back.
 */
#include "player/songprobe.h"

#include "base/filebytes.h"
#include "decoder/sampledfile.h"
#include "midi/midirenderer.h"

#include <QFile>

namespace tombolix {

namespace {
// Enough of the head of a file to tell a MIDI file (plain or RIFF-wrapped) from anything else.
constexpr qint64 kSniffBytes = 16;

SongProbe failed(const char *why)
{
    SongProbe probe;
    // Only the pointer is kept, so the text must outlive the probe, as a literal does.
    probe.why = why;
    return probe;
}
} // namespace

SongProbe probeSong(const QString &path, bool anySound, int outputRate, int primeFrames)
{
    if (!isPlainFile(path))
        return failed("not a regular file, or missing");
    QFile file;
    if (!openForReading(file, path))
        return failed("cannot be read");
    if (MidiRenderer::looksLikeMidi(file.read(kSniffBytes))) {
        if (file.size() > MidiRenderer::kMaxFileBytes)
            return failed("a MIDI file larger than the synthesizer takes");
        SongProbe probe;
        probe.kind = SongProbe::Kind::Midi;
        return probe;
    }
    if (!anySound)
        return failed("not a MIDI file");
    file.close();
    std::unique_ptr<SampledFile> sampled = SampledFile::openRegular(path, outputRate);
    if (!sampled)
        return failed("not a sound file this player decodes");
    if (outputRate > 0)
        sampled->prime(primeFrames);
    SongProbe probe;
    probe.kind = SongProbe::Kind::Sampled;
    probe.sampled = std::move(sampled);
    return probe;
}

std::shared_ptr<ProbeRelay> ProbeRelay::make()
{
    // The constructor is private, so std::make_shared could not call it. The last holder may be a
    // probing thread, so the deleter leaves the deletion to the event loop of the relay's own
    // thread.
    return std::shared_ptr<ProbeRelay>(new ProbeRelay, [](ProbeRelay *relay) { relay->deleteLater(); });
}

} // namespace tombolix
