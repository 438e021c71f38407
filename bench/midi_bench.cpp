// In-process figures for the MIDI renderer: synthesis speed against real time, what a song start costs
// the UI thread, and why the SoundFont is loaded once and lent (add_sfont) rather than loaded per synth.

#include "benchsongs.h"
#include "midi/midirenderer.h"
#include "midi/soundfont.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

using namespace Qt::StringLiterals;
using namespace tombolix;
using namespace tombolix::bench;

namespace {

constexpr int kRate = 48000;

const QString &busyFile() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(u"busy.mid"_s);
        writeFile(p, busySong(30));
        return p;
    }();
    return path;
}

// The synthesizer thread's work: one block of a busy song, over and over.
void BM_RenderPeriod(benchmark::State &state) {
    const int frames = int(state.range(0));
    MidiRenderer r(kRate);
    std::vector<float> out(size_t(frames) * 2);
    r.prepare(busyFile());
    r.begin();
    for (auto _ : state) {
        bool ended = false;
        int at = 0;
        r.render(out.data(), frames, ended, at);
        if (ended) {
            state.PauseTiming();
            r.prepare(busyFile());
            r.begin();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(double(frames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderPeriod)->Arg(512)->Arg(4096);

// The synthesizer thread's work to start a song: read and check the file, then begin (FluidSynth parses
// it in the first block). A tenth of a second of sound between songs is not counted.
void BM_PrepareAndBegin(benchmark::State &state) {
    MidiRenderer r(kRate);
    std::vector<float> out(size_t(kRate / 10) * 2);
    for (auto _ : state) {
        r.prepare(busyFile());
        r.begin();
        r.stopSong();
        state.PauseTiming();
        bool ended = false;
        int at = 0;
        r.render(out.data(), kRate / 10, ended, at);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareAndBegin);

// A second player's synthesizer with the shared SoundFont...
void BM_NewRendererSharedSoundFont(benchmark::State &state) {
    SoundFont::shared();
    for (auto _ : state) {
        MidiRenderer r(kRate);
        benchmark::DoNotOptimize(&r);
    }
}
BENCHMARK(BM_NewRendererSharedSoundFont)->Unit(benchmark::kMillisecond);

// ...against a synthesizer that loads its own copy (fluid_synth_sfload), as most programs do.
void BM_NewSynthOwnSoundFont(benchmark::State &state) {
    const QByteArray path =
        QFile::encodeName(SoundFont::locate(SoundFont::fluidSynthDefault(), SoundFont::searchDirs()));
    for (auto _ : state) {
        fluid_settings_t *settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", kRate);
        fluid_synth_t *synth = new_fluid_synth(settings);
        fluid_synth_sfload(synth, path.constData(), 1);
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
}
BENCHMARK(BM_NewSynthOwnSoundFont)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
