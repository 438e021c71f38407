// The engine with the real players plays lists of MIDI and WAV files in every device mode; what reaches
// the output (SDL's disk driver) holds the songs in the expected order.
#include "diskcapture.h"
#include "engine/engine.h"
#include "fakeplayer.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "output/audiooutput.h"
#include "player/mediaplayers.h"
#include "soundfixtures.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

constexpr double kSongSeconds = 0.3;
// A flute: close enough to a sine that its pitch holds most of its energy.
constexpr int kFlute = 73;
const int kMidiKeys[] = {60, 64, 67};
// Away from the flute's harmonics, and about as loud as the flute (which the synthesizer plays near
// -32 dB), so that each holds its own when both play.
const double kWavTones[] = {1420.0, 1750.0, 2200.0};
constexpr double kWavAmplitude = 0.025;

struct Mode {
    const char *name;
    DeviceMode mode;
    std::vector<double> pickScript; // Either's draws: 0.05 picks MIDI, 0.1 picks WAV
    std::vector<double> midiOrder;  // tones expected from the MIDI songs, in order
    std::vector<double> wavOrder;   // from the WAV songs
    std::vector<double> overall;    // from all songs, in order (one player at a time only)
};

void PrintTo(const Mode &mode, std::ostream *os)
{
    *os << mode.name;
}

double key(int index)
{
    return testing::keyFrequency(kMidiKeys[index]);
}

class EndToEndTest : public ::testing::TestWithParam<Mode> {};

TEST_P(EndToEndTest, PlaysTheListsInOrder)
{
    const Mode &m = GetParam();
    // The balance between flute and tones is the named font's.
    SoundFont::setSharedPath(fixtures::testSoundFontPath());
    QTemporaryDir dir;
    QStringList midi, wav;
    for (int i = 0; i < 3; ++i) {
        midi.append(dir.filePath(u"song%1.mid"_s.arg(i)));
        testing::writeBytes(midi.back(), testing::midiNote(kFlute, kMidiKeys[i], kSongSeconds));
        wav.append(dir.filePath(u"song%1.wav"_s.arg(i)));
        ASSERT_TRUE(testing::writeToneFile(wav.back(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
                                           {{kWavTones[i], kWavAmplitude}}, static_cast<long>(kSongSeconds * 44100)));
    }

    testing::DiskCapture capture(dir.filePath(u"capture.raw"_s));
    int rate = 0;
    {
        auto midiPlayer = createMIDIControl();
        auto wavPlayer = createWAVControl();
        testing::RecordingMessages messages;
        testing::ScriptedRandom random;
        random.script.assign(m.pickScript.begin(), m.pickScript.end());
        random.fallback = 0.1;
        Engine engine(*midiPlayer, *wavPlayer, messages, random);
        Options options = engine.options();
        options.RandomPlay = false;
        options.RepeatPlay = false;
        engine.setOptions(options);
        engine.selectDevice(m.mode);
        engine.setSongLists(midi, wav);
        engine.CreateSongLists();

        engine.StartPlaying();
        ASSERT_TRUE(engine.isPlaying());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !engine.isPlaying(); }, 20000)) << "the lists never ran out";
        EXPECT_TRUE(messages.shown.empty());
        rate = AudioOutput::shared()->sampleRate();
        QTest::qWait(200); // the last release, into the capture
    }
    const std::vector<float> out = capture.frames();
    ASSERT_GT(out.size(), 2 * static_cast<std::size_t>(rate) * kSongSeconds);

    std::vector<double> midiTones, wavTones;
    for (int i = 0; i < 3; ++i) {
        midiTones.push_back(key(i));
        wavTones.push_back(kWavTones[i]);
    }
    EXPECT_EQ(testing::toneSequence(out, 0, rate, midiTones, 0.1), m.midiOrder);
    EXPECT_EQ(testing::toneSequence(out, 0, rate, wavTones, 0.1), m.wavOrder);
    if (!m.overall.empty()) {
        std::vector<double> all = midiTones;
        all.insert(all.end(), wavTones.begin(), wavTones.end());
        EXPECT_EQ(testing::toneSequence(out, 0, rate, all, 0.3), m.overall);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DeviceModes, EndToEndTest,
    ::testing::Values(
        Mode{"MIDI", DeviceMode::MIDI, {}, {key(0), key(1), key(2)}, {}, {key(0), key(1), key(2)}},
        Mode{"WAV", DeviceMode::WAV, {}, {}, {kWavTones[0], kWavTones[1], kWavTones[2]},
             {kWavTones[0], kWavTones[1], kWavTones[2]}},
        // Picks MIDI, WAV, WAV, MIDI, MIDI, WAV. The first song starts its list at its position; every
        // later pick moves that list's position on first, so the WAV list begins at its second song, and
        // the last pick runs past its end, which stops.
        Mode{"Either", DeviceMode::Either, {0.05, 0.1, 0.1, 0.05, 0.05, 0.1}, {key(0), key(1), key(2)},
             {kWavTones[1], kWavTones[2]}, {key(0), kWavTones[1], kWavTones[2], key(1), key(2)}},
        // Both at once, each through its own list; no single order across the two.
        Mode{"Both", DeviceMode::Both, {}, {key(0), key(1), key(2)}, {kWavTones[0], kWavTones[1], kWavTones[2]},
             {}}),
    [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tombolix
