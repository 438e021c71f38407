// The MIDI file reader on any bytes. For a file it accepts: the length is finite, not negative and no
// longer than its ticks at the slowest tempo a file can state; the tempo map runs forward; and
// FluidSynth's own reader loads the same bytes with the same length in ticks (the cross-check of
// tests/platform/midifile_test.cpp, on every accepted input).

#include "midifile.h"

#include <fluidsynth.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace tombolix;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// The largest tempo a Set Tempo event can hold: 2^24 - 1 microseconds per quarter note.
constexpr double kSlowestSecondsPerQuarter = 16777215 / 1e6;
// The largest delta a variable-length quantity can hold.
constexpr double kLongestDelta = 0x0fffffff;

struct Synth {
    fluid_settings_t *settings = nullptr;
    fluid_synth_t *synth = nullptr;
    Synth()
    {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, nullptr, nullptr);
        settings = new_fluid_settings();
        synth = new_fluid_synth(settings);
    }
};

// Loaded, and its length in ticks, as FluidSynth's player reads the file.
std::pair<bool, int> fluidSynthReads(const QByteArray &smf)
{
    static Synth s;
    fluid_player_t *player = new_fluid_player(s.synth);
    check(fluid_player_add_mem(player, smf.constData(), size_t(smf.size())) == FLUID_OK, "add_mem failed");
    fluid_player_play(player);
    float buffer[2 * 64];
    fluid_synth_write_float(s.synth, 64, buffer, 0, 2, buffer, 1, 2); // the first tick reads the file
    const bool loaded = fluid_player_get_status(player) == FLUID_PLAYER_PLAYING;
    const int ticks = fluid_player_get_total_ticks(player);
    fluid_player_stop(player);
    delete_fluid_player(player);
    fluid_synth_system_reset(s.synth);
    return {loaded, ticks};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto song = MidiSong::read(file);
    if (!song)
        return 0;
    check(song->smf().startsWith("MThd"), "an accepted song is not an SMF");
    check(song->division() > 0, "an accepted song has no ticks per quarter");
    const double seconds = song->lengthSeconds();
    check(std::isfinite(seconds) && seconds >= 0, "the length is not a finite time");
    check(song->lengthTicks() >= 0 && double(song->lengthTicks()) <= double(size) * kLongestDelta,
          "more ticks than the file's deltas can hold");
    check(seconds <= double(song->lengthTicks()) * kSlowestSecondsPerQuarter / song->division() + 1e-6,
          "longer than the slowest tempo allows");
    double before = 0;
    for (int i = 1; i <= 8; ++i) {
        const double at = song->secondsAt(song->lengthTicks() * i / 8);
        check(at >= before, "the tempo map runs backwards");
        before = at;
    }

    const auto [loaded, ticks] = fluidSynthReads(song->smf());
    check(loaded, "accepted a file FluidSynth refuses");
    if (ticks != song->lengthTicks())
        std::fprintf(stderr, "length in ticks: ours %lld, FluidSynth %d\n", song->lengthTicks(), ticks);
    check(ticks == song->lengthTicks(), "FluidSynth plays a different length");
    return 0;
}
