// The MIDI file reader on any bytes. For a file it accepts: the length is finite, not negative and no
// longer than its ticks at the slowest tempo a file can state; the tempo map runs forward; FluidSynth's
// own reader loads the same bytes with the same length in ticks (the cross-check of
// tests/platform/midifile_test.cpp, on every accepted input); and playing it, FluidSynth is never sent
// more events in one block of output than the reader's density limits allow.

#include "midi/midifile.h"

#include <fluidsynth.h>

#include <algorithm>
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

// The synthesizer thread's block, at FluidSynth's default rate.
constexpr int kBlock = 512;
constexpr double kRate = 44100;
// Played at most this long: enough for every burst a small input can hold at its start.
constexpr double kPlaySeconds = 2.0;
constexpr long kChannels = 16;

struct Feed {
    fluid_synth_t *synth = nullptr;
    long events = 0;
};

int countEvent(void *feed, fluid_midi_event_t *event)
{
    auto *f = static_cast<Feed *>(feed);
    ++f->events;
    return fluid_synth_handle_midi_event(f->synth, event);
}

struct Reading {
    bool loaded = false;
    int ticks = 0;
    long eventsFed = 0;
    long mostEventsInABlock = 0;
};

// Loaded, and its length in ticks, as FluidSynth's player reads the file; then the events it sends per
// block as it plays the start of the song.
Reading fluidSynthReads(const QByteArray &smf, double seconds)
{
    static Synth s;
    Reading r;
    Feed feed{s.synth, 0};
    fluid_player_t *player = new_fluid_player(s.synth);
    check(fluid_player_add_mem(player, smf.constData(), size_t(smf.size())) == FLUID_OK, "add_mem failed");
    fluid_player_set_playback_callback(player, countEvent, &feed);
    fluid_player_play(player);
    static float buffer[2 * kBlock];
    fluid_synth_write_float(s.synth, 64, buffer, 0, 2, buffer, 1, 2); // the first tick reads the file
    r.loaded = fluid_player_get_status(player) == FLUID_PLAYER_PLAYING;
    r.ticks = fluid_player_get_total_ticks(player);
    r.mostEventsInABlock = feed.events;
    const int blocks = int(std::ceil(std::min(seconds, kPlaySeconds) * kRate / kBlock));
    for (int i = 0; i < blocks && r.loaded; ++i) {
        const long before = feed.events;
        fluid_synth_write_float(s.synth, kBlock, buffer, 0, 2, buffer, 1, 2);
        r.mostEventsInABlock = std::max(r.mostEventsInABlock, feed.events - before);
    }
    r.eventsFed = feed.events;
    fluid_player_stop(player);
    delete_fluid_player(player);
    fluid_synth_system_reset(s.synth);
    return r;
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

    const Reading reading = fluidSynthReads(song->smf(), seconds);
    check(reading.loaded, "accepted a file FluidSynth refuses");
    if (reading.ticks != song->lengthTicks())
        std::fprintf(stderr, "length in ticks: ours %lld, FluidSynth %d\n", song->lengthTicks(), reading.ticks);
    check(reading.ticks == song->lengthTicks(), "FluidSynth plays a different length");

    // A block's events fall due within its length and FluidSynth's millisecond clock, so in a bounded
    // number of the reader's windows.
    // When it finishes, the player lets every channel's notes go, an event per channel of its own.
    const double span = kBlock / kRate + 0.002;
    const long windows = long(std::ceil(span / MidiSong::kDensityWindowSeconds)) + 1;
    check(reading.mostEventsInABlock <= windows * MidiSong::kMaxEventsPerWindow + kChannels,
          "more events in one block than the density limits allow");
    check(reading.eventsFed <= song->eventsSent() + kChannels, "more events sent than the file holds");
    return 0;
}
