// "Play" to the first non-silent sample in the mix.

#include "benchkit.h"

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

// Mixed after the players, so it sees what they put in the buffer; notes the first loud frame once armed.
class FirstSoundProbe final : public AudioSource {
public:
    // Forgets the last round's hit and starts listening. Any loud frame counts, whoever made it,
    // so the round before must have fallen silent first.
    void arm() {
        fired_ = false;
        armed_ = true;
    }
    bool fired() const { return fired_; }
    // Holds a time only once fired() is true. when_ is not atomic itself: render writes it before
    // setting fired_, and that order lets the other thread read it without a lock.
    std::chrono::steady_clock::time_point when() const { return when_; }

    int readyFrames() const override { return kUnbounded; }
    void publishEnded(quint64) override {}
    // Reads the buffer and leaves it unchanged, so the probe can sit in the mix without altering
    // what is measured.
    SongEnd render(float *out, int frames) override {
        const auto now = std::chrono::steady_clock::now();
        if (!armed_ || fired_) {
            return {};
        }
        for (int i = 0; i < frames; ++i) {
            if (std::fabs(out[2 * i]) > 1e-3f || std::fabs(out[2 * i + 1]) > 1e-3f) {
                // The pass handles a whole block at once, so the frame's place in it is added to
                // the time the pass began: frame 240 at 48 kHz lies 5 ms later.
                when_ = now + std::chrono::nanoseconds(qint64(1e9 * i / rate_));
                armed_ = false;
                fired_ = true;
                return {};
            }
        }
        return {};
    }
    int rate_ = 48000;

private:
    std::atomic<bool> armed_ = false;
    std::atomic<bool> fired_ = false;
    std::chrono::steady_clock::time_point when_;
};

// Gives one latency for each round that was heard. `runs` must be at least 1, because the hold and
// the probe are set up in the first round and undone after the last.
std::vector<double> latencies(const QString &dir, const QString &song, bool midi, int runs) {
    playInto(dir, u"/dev/null"_s);
    auto player = midi ? createMIDIControl() : createWAVControl();
    auto output = AudioOutput::shared();
    FirstSoundProbe probe;
    // Set before the probe joins the output, since render reads the rate from then on with no
    // lock.
    probe.rate_ = output->sampleRate();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        player->setFileName(song);
        player->setCommand(PlayerCommand::Open);
        if (i == 0) {
            output->addSource(&probe); // after the player's own source: it sees the mix
            // A warm start, as in a list: the stream already runs when Play comes.
            output->hold();
            waitMs(200);
        }
        probe.arm();
        const auto t0 = std::chrono::steady_clock::now();
        player->setCommand(PlayerCommand::Play);
        QElapsedTimer guard;
        guard.start();
        // A round with no sound within 2 s is dropped, not counted as 2000 ms, so fewer values
        // than `runs` may come back; the heading prints how many did.
        while (!probe.fired() && guard.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        if (probe.fired()) {
            ms.push_back(std::chrono::duration<double, std::milli>(probe.when() - t0).count());
        }
        player->setCommand(PlayerCommand::Stop);
        // Time for the stopped song to die away, or its tail would set off the probe as soon as it
        // is armed again.
        waitMs(80);
    }
    output->release();
    // The output was given the address of a local, so the probe must be taken out before this
    // function returns.
    output->removeSource(&probe);
    player->setCommand(PlayerCommand::Close);
    return ms;
}

void benchLatency(const QString &dir) {
    const QString wav = dir + u"/latency.wav"_s, mid = dir + u"/latency.mid"_s;
    writeFile(wav, toneWav(440, 1.0, 48000));
    writeFile(mid, organNote(69, 1.0, 1.0));
    const auto w = latencies(dir, wav, false, 15);
    const auto m = latencies(dir, mid, true, 15);
    // A hundredth of a second rounded up to a power of two: 48000 Hz gives 480 and so 512 frames,
    // 96000 Hz gives 960 and so 1024.
    const int period = int(std::bit_ceil(unsigned(AudioOutput::shared()->sampleRate() / 100)));
    std::printf("\n(2) \"Play\" to the first non-silent sample, stream running (median of %zu / %zu)\n",
                w.size(), m.size());
    std::printf("    goal: WAV 20 ms, MIDI 30 ms (SoundFont loaded)\n");
    std::printf("    WAV   %6.1f ms\n    MIDI  %6.1f ms\n", median(w), median(m));
    if (const PrivateServer *server = namedServer(dir)) {
        std::printf("    (through a private %s: what the server holds comes on top; the commands benchmark\n"
                    "    measures it at the sink)\n", qPrintable(server->title()));
    } else {
        std::printf("    (a sound card adds its own buffer on top: about one period, %d frames here)\n", period);
    }
}

} // namespace

int main(int argc, char **argv) {
    return benchMain(argc, argv, [](const QString &self, const QString &dir, const QStringList &args) {
        Q_UNUSED(self);
        Q_UNUSED(args);
        benchLatency(dir);
    });
}
