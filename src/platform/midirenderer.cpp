// Placeholder until the FluidSynth renderer lands from its own branch: it accepts no file, so every MIDI
// song fails like a broken file. Replaced wholesale at that merge.
#include "midirenderer.h"

namespace tombolix {

MidiRenderer::MidiRenderer(int) {}
MidiRenderer::~MidiRenderer() = default;
bool MidiRenderer::looksLikeMidi(const QByteArray &head)
{
    return head.startsWith("MThd") || (head.startsWith("RIFF") && head.mid(8, 4) == "RMID");
}
bool MidiRenderer::prepare(const QString &) { return false; }
void MidiRenderer::begin() {}
void MidiRenderer::stopSong() {}
void MidiRenderer::render(float *, int, bool &ended, int &) { ended = false; }
void MidiRenderer::setSampleRate(int) {}

} // namespace tombolix
