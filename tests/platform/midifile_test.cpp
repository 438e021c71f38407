// The SMF/RMID check and End of Track scan, and that FluidSynth's own reader agrees with it.

#include "midi/midifile.h"
#include "midifixtures.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

using namespace tombolix;
using namespace tombolix::fixtures;

namespace {

struct Case {
    std::string name;
    QByteArray file;
    bool playable;
    qint64 ticks = 0;     // End of Track of the longest track
    double seconds = 0.0; // the same through the tempo map
    // FluidSynth's reader takes a few files that it then cannot play right; the scan refuses those.
    std::optional<bool> fluidSynthLoads = std::nullopt;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<Case> cases() {
    const QByteArray a4 = a4Song(960, 0);
    QByteArray lastTrackOverlong = smf(0, 480, {noteOn(0, 60) + noteOff(480, 60) + endOfTrack(0)});
    lastTrackOverlong.replace(18, 4, be32(1000)); // declared track length runs past the end of the file

    return {
        // Playable ones.
        {"format 0", a4, true, 960, 1.0},
        {"format 1 with tempo changes in the first track",
         smf(1, 480,
             {tempo(0, 250000) + tempo(480, 1000000) + endOfTrack(0),
              noteOn(0, 69) + noteOff(1440, 69) + endOfTrack(0)}),
         true, 1440, 0.25 + 2.0},
        {"tempo change in a later track",
         smf(1, 96, {endOfTrack(0), noteOn(0, 60) + tempo(96, 1000000) + endOfTrack(96)}), true, 192,
         0.5 + 1.0},
        {"RMID wrapper", rmid(a4), true, 960, 1.0},
        {"RMID with a chunk before the data",
         rmid(a4).insert(12, QByteArray("LIST" + le32(3) + "abc" + QByteArray(1, '\0'))), true, 960, 1.0},
        {"running status",
         smf(0, 480, {noteOn(0, 60) + ev(0, {64, 100}) + ev(480, {60, 0}) + ev(0, {64, 0}) + endOfTrack(0)}),
         true, 480, 0.5},
        {"skipped meta events pass their delta on",
         smf(0, 480, {noteOn(0, 60) + noteOff(480, 60) + ev(240, {0xff, 0x06, 0x01, 'x'}) + endOfTrack(240)}),
         true, 960, 1.0},
        {"track without End of Track ends at its last event", smf(0, 480, {noteOn(0, 60) + noteOff(720, 60)}),
         true, 720, 0.75},
        {"last track declared longer than the file", lastTrackOverlong, true, 480, 0.5},
        {"longest track wins",
         smf(1, 480, {noteOn(0, 60) + noteOff(480, 60) + endOfTrack(0), endOfTrack(1920)}), true, 1920, 2.0},

        // Not playable.
        {"empty", QByteArray(), false},
        {"header only", QByteArray("MThd"), false},
        {"garbage", QByteArray("\x13\x37 this is not a song at all, just some text", 42), false},
        {"WAV", "RIFF" + le32(36) + "WAVEfmt " + le32(16) + QByteArray(16, '\1') + "data" + le32(0), false},
        {"format 2", smf(2, 480, {noteOn(0, 60) + endOfTrack(100)}), false, 0, 0,
         true}, // plays its patterns at once
        {"SMPTE division", smf(0, 0xe728, {noteOn(0, 60) + endOfTrack(100)}), false},
        {"division 0", smf(0, 0, {noteOn(0, 60) + endOfTrack(100)}), false, 0, 0,
         true}, // never leaves tick 0
        {"no tracks", "MThd" + be32(6) + bytes({0, 1, 0, 0, 1, 0xe0}), false, 0, 0, true}, // and never ends
        {"fewer tracks than declared", smf(1, 480, {endOfTrack(0)}).replace(11, 1, "\x02"), false},
        {"truncated track", a4.left(a4.size() - 5), false},
        {"unknown chunk before a track",
         smf(0, 480, {endOfTrack(0)}).insert(14, QByteArray("XFIH" + be32(2) + "ab")), false},
        {"escaped sysex", smf(0, 480, {ev(0, {0xf7, 0x01, 0xf8}) + endOfTrack(10)}), false},
        {"system common byte", smf(0, 480, {ev(0, {0xf2, 0x00, 0x00}) + endOfTrack(10)}), false},
        {"data byte before any status", smf(0, 480, {ev(0, {60, 100}) + endOfTrack(10)}), false},
        {"tempo of wrong length", smf(0, 480, {ev(0, {0xff, 0x51, 0x02, 7, 0xa1}) + endOfTrack(10)}), false},
        {"tempo of zero", smf(0, 480, {tempo(0, 0) + endOfTrack(10)}), false, 0, 0, true}, // divides by zero
        // A day is the most a song may last; a crafted tempo map can claim far more (and a length in
        // frames that no integer holds), which FluidSynth would take.
        {"just under a day", smf(0, 1, {tempo(0, 1000000) + endOfTrack(86000)}), true, 86000, 86000.0},
        {"longer than a day", smf(0, 1, {tempo(0, 0xffffff) + endOfTrack(0x0fffffff)}), false, 0, 0, true},
        {"End of Track with data", smf(0, 480, {ev(10, {0xff, 0x2f, 0x01, 0x00})}), false},
        {"RMID without data chunk", "RIFF" + le32(4) + "RMID", false},
        {"RMID data chunk cut short", rmid(a4).left(40), false},
    };
}

class MidiSongTest : public ::testing::TestWithParam<Case> {};

TEST_P(MidiSongTest, ReadsWhatFluidSynthPlaysAndItsLength) {
    const Case &c = GetParam();
    const auto song = MidiSong::read(c.file);
    ASSERT_EQ(song.has_value(), c.playable);
    if (song) {
        EXPECT_EQ(song->lengthTicks(), c.ticks);
        EXPECT_NEAR(song->lengthSeconds(), c.seconds, 1e-9);
        EXPECT_TRUE(song->smf().startsWith("MThd"));
    }
}

// FluidSynth's reader decides what can play. Feed each file to a real fluid_player and compare: it must
// load exactly the files the scan accepts, with the same length in ticks.
TEST_P(MidiSongTest, FluidSynthAgrees) {
    const Case &c = GetParam();
    if (c.file.isEmpty()) {
        GTEST_SKIP() << "FluidSynth refuses an empty buffer before reading it";
    }
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, nullptr, nullptr);
    }
    fluid_settings_t *settings = new_fluid_settings();
    fluid_synth_t *synth = new_fluid_synth(settings);
    fluid_player_t *player = new_fluid_player(synth);
    const QByteArray smfData =
        c.file.startsWith("RIFF") && MidiSong::read(c.file) ? MidiSong::read(c.file)->smf() : c.file;
    ASSERT_EQ(fluid_player_add_mem(player, smfData.constData(), size_t(smfData.size())), FLUID_OK);
    fluid_player_play(player);
    float buffer[2 * 64];
    fluid_synth_write_float(synth, 64, buffer, 0, 2, buffer, 1, 2); // the first tick reads the file

    const bool loaded = fluid_player_get_status(player) == FLUID_PLAYER_PLAYING;
    EXPECT_EQ(loaded, c.fluidSynthLoads.value_or(c.playable));
    if (c.playable) {
        EXPECT_EQ(fluid_player_get_total_ticks(player), c.ticks);
    }
    delete_fluid_player(player);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

INSTANTIATE_TEST_SUITE_P(Files, MidiSongTest, ::testing::ValuesIn(cases()), [](const auto &info) {
    std::string name;
    for (char ch : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

TEST(MidiSong, LooksLikeMidi) {
    const struct {
        QByteArray head;
        bool midi;
    } table[] = {
        {QByteArrayLiteral("MThd\0\0\0\x06"), true},
        {QByteArrayLiteral("MThd"), true},
        {QByteArrayLiteral("RIFF\x10\0\0\0RMIDdata"), true},
        {QByteArrayLiteral("RIFF\x10\0\0\0RMID"), true},
        {QByteArrayLiteral("RIFF\x10\0\0\0WAVEfmt "), false},
        {QByteArrayLiteral("RIFF\x10\0\0\0RMI"), false},
        {QByteArrayLiteral("MTh"), false},
        {QByteArrayLiteral("mthd\0\0\0\x06"), false},
        {QByteArrayLiteral("ID3\x04"), false},
        {QByteArray(), false},
    };
    for (const auto &row : table) {
        EXPECT_EQ(MidiSong::looksLikeMidi(row.head), row.midi) << row.head.toHex().constData();
    }
}

// What a song asks of the synthesizer at one instant is bounded: a file past the limits is refused
// whole, one within them is read as it is, so music plays exactly as written.
TEST(MidiSong, RefusesFilesDenserThanTheSynthesizerCanSound) {
    const int notes = MidiSong::kMaxNoteOnsPerWindow;
    const int events = MidiSong::kMaxEventsPerWindow;
    const struct {
        const char *name;
        QByteArray file;
        bool accepted;
    } table[] = {
        {"a song", a4Song(), true},
        {"100 repeats of a note at one tick", denseSong(100), true},
        {"1,000 repeats", denseSong(1000), false},
        {"10,000 repeats", denseSong(10000), false},
        {"100,000 repeats", denseSong(100000), false},
        {"repeats up to the size cap", denseSong(kDensePairsAtCap), false},
        {"as many notes at once as there are voices", chordSong(notes), true},
        {"one more", chordSong(notes + 1), false},
        // With the note that follows them, at the same tick.
        {"as many controller changes at once as allowed", controllerBurstSong(events - 1), true},
        {"one more controller change", controllerBurstSong(events), false},
        {"two tracks that together start too many notes",
         smf(1, 480, {chordSong(notes / 2 + 1).mid(22), chordSong(notes / 2 + 1).mid(22)}), false},
        {"1,000 notes 10 ms apart", runSong(1000, 10), true},
        {"the same notes at a tempo that packs them into an instant", runSong(1000, 10, 1), false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        const auto song = MidiSong::read(row.file);
        EXPECT_EQ(bool(song), row.accepted);
        if (song) {
            EXPECT_EQ(song->smf(), row.file); // nothing thinned out: the bytes FluidSynth gets are the file's
        }
    }
}

TEST(MidiSong, TickAtInvertsTheTempoMap) {
    const auto song = MidiSong::read(smf(1, 480,
                                         {tempo(0, 250000) + tempo(480, 1000000) + endOfTrack(0),
                                          noteOn(0, 69) + noteOff(1440, 69) + endOfTrack(0)}));
    ASSERT_TRUE(song);
    const struct {
        double seconds;
        qint64 tick;
    } table[] = {{0.0, 0}, {0.125, 240}, {0.25, 480}, {0.75, 720}, {2.25, 1440}};
    for (const auto &row : table) {
        EXPECT_EQ(song->tickAt(row.seconds), row.tick) << row.seconds;
        EXPECT_NEAR(song->secondsAt(row.tick), row.seconds, 1e-9) << row.tick;
    }
}

} // namespace
