// The output thread while large MIDI songs begin on one player and a sound file plays on the other.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

// One player starts the same large song five times over while the other keeps the output busy, so
// any hold-up that loading causes the output thread shows in its longest mix pass.
void benchLargeSongStart(const QString &dir) {
    playInto(dir, u"/dev/null"_s);
    std::vector<Event> events;
    // 400000 events, one note at a time over 24 keys: i = 25 switches key 49 on at tick 50 and off
    // at tick 51. At 480 ticks a beat and 120 bpm this lasts about 417 s, so each new start
    // interrupts a song still playing.
    for (quint32 i = 0; i < 200000; ++i) {
        const int key = 48 + int(i % 24);
        events.push_back({2 * i, bytes3(0x90, key, 100)});
        events.push_back({2 * i + 1, bytes3(0x80, key, 0)});
    }
    const QString large = dir + u"/large.mid"_s;
    writeFile(large, smf0(std::move(events)));
    const QString wav = dir + u"/long.wav"_s;
    // Ten seconds outlast the 500 ms lead and the five waits of 600 ms, 3.5 s together, so the
    // sound file does not run out during the starts.
    writeFile(wav, musicWav(10.0));
    auto midi = createMIDIControl();
    auto wavPlayer = createWAVControl();
    wavPlayer->setFileName(wav);
    wavPlayer->setCommand(PlayerCommand::Open);
    wavPlayer->setCommand(PlayerCommand::Play);
    waitMs(500);
    const std::shared_ptr<AudioOutput> output = AudioOutput::shared();
    // Reset only after the sound file has settled, so that its own opening does not count as the
    // longest pass.
    output->resetLongestMix();
    QElapsedTimer clock;
    qint64 longestUi = 0;
    for (int i = 0; i < 5; ++i) {
        clock.start();
        midi->setFileName(large);
        midi->setCommand(PlayerCommand::Open);
        midi->setCommand(PlayerCommand::Play);
        // Only the time until Play returns is counted; work that goes on in other threads shows up
        // in the mix figure instead.
        longestUi = std::max(longestUi, clock.nsecsElapsed());
        waitMs(600);
    }
    std::printf("\nLarge MIDI song starts (%.1f MB, 5 starts, a sound file playing meanwhile)\n",
                QFileInfo(large).size() / 1e6);
    // The period of 512 is written in here, not asked of the output. At 48 kHz it is 10.7 ms, the
    // time within which a pass must end for the sound to go on unbroken.
    std::printf("  longest mix pass %lld us (period %d frames = %.1f ms); Open+Play on the UI thread at most %.2f ms\n\n",
                static_cast<long long>(output->longestMixMicros()), 512, 512 * 1000.0 / output->sampleRate(),
                longestUi / 1e6);
    midi->setCommand(PlayerCommand::Close);
    wavPlayer->setCommand(PlayerCommand::Close);
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        Q_UNUSED(self);
        Q_UNUSED(args);
        benchLargeSongStart(dir);
    });
}
