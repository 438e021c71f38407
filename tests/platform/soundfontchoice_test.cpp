// The user's SoundFont: a font chosen while a MIDI song plays is heard from the next song on (the one
// already cued included), the song playing finishes with the old font, and the old font goes once
// nothing sounds through it. What is heard is compared with FluidSynth's own render of each song with
// each font. Files that cannot be a SoundFont are refused with the reason, and the font in use stays.
#include "diskcapture.h"
#include "engine/engine.h"
#include "fakeplayer.h"
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "output/audiooutput.h"
#include "player/mediaplayers.h"
#include "soundfontfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <optional>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

constexpr double kSongSeconds = 2.0;

// Four notes on program 0 (a piano in the General MIDI font, the square wave in the test font), 0.3 s
// each, one every 0.5 s; End of Track at 2 s.
QByteArray fourNotes(std::initializer_list<int> keys) {
    using namespace fixtures;
    QByteArray events = program(0, 0);
    quint32 gap = 0;
    for (int key : keys) {
        events += noteOn(gap, key) + noteOff(288, key);
        gap = 480 - 288;
    }
    return smf(0, 480, {events + endOfTrack(gap)});
}

// FluidSynth's render of `song` with the font at `fontPath`, mono, `seconds` long, from its first tick.
std::vector<double> fluidRender(const QString &fontPath, const QByteArray &song, int rate, double seconds) {
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_synth_t *synth = new_fluid_synth(settings);
    std::vector<double> mono;
    if (fluid_synth_sfload(synth, QFile::encodeName(fontPath).constData(), 1) != FLUID_FAILED) {
        fluid_player_t *player = new_fluid_player(synth);
        fluid_player_add_mem(player, song.constData(), size_t(song.size()));
        fluid_player_play(player);
        const int frames = int(seconds * rate);
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1);
        for (int i = 0; i < frames; ++i)
            mono.push_back(double(left[size_t(i)]) + right[size_t(i)]);
        delete_fluid_player(player);
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return mono;
}

double pearson(const std::vector<double> &a, const std::vector<double> &b) {
    const size_t n = std::min(a.size(), b.size());
    if (n < 2)
        return 0.0;
    const double ma = std::accumulate(a.begin(), a.begin() + long(n), 0.0) / double(n);
    const double mb = std::accumulate(b.begin(), b.begin() + long(n), 0.0) / double(n);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Level in 10 ms steps: where notes begin and how they rise and fall.
std::vector<double> envelope(const std::vector<double> &x, int rate) {
    const size_t hop = size_t(rate / 100);
    std::vector<double> out;
    for (size_t at = 0; at + hop <= x.size(); at += hop) {
        double sum = 0;
        for (size_t i = at; i < at + hop; ++i)
            sum += x[i] * x[i];
        out.push_back(std::sqrt(sum / double(hop)));
    }
    return out;
}

void fft(std::vector<std::complex<double>> &a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The long-term spectrum in dB, 80 Hz to 8 kHz: the timbre, whatever the notes' timing.
std::vector<double> spectrum(const std::vector<double> &x, int rate) {
    constexpr size_t kSize = 4096;
    std::vector<double> power(kSize / 2, 0.0);
    for (size_t at = 0; at + kSize <= x.size(); at += kSize / 2) {
        std::vector<std::complex<double>> frame(kSize);
        for (size_t i = 0; i < kSize; ++i)
            frame[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(kSize)));
        fft(frame);
        for (size_t k = 0; k < kSize / 2; ++k)
            power[k] += std::norm(frame[k]);
    }
    std::vector<double> db;
    for (size_t k = 0; k < kSize / 2; ++k) {
        const double hz = double(k) * rate / double(kSize);
        if (hz >= 80 && hz <= 8000)
            db.push_back(10 * std::log10(power[k] + 1e-12));
    }
    return db;
}

// Where the first note begins: the first frame above a tenth of the loudest in the first half second
// that sounds, so that a louder or quieter render of the same onset is found on the same frame.
size_t firstSound(const std::vector<double> &x, int rate) {
    size_t from = 0;
    while (from < x.size() && std::fabs(x[from]) < 1e-6)
        ++from;
    double peak = 0;
    for (size_t i = from; i < std::min(x.size(), from + size_t(rate / 2)); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    for (size_t i = from; i < x.size(); ++i) {
        if (std::fabs(x[i]) > peak / 10)
            return i;
    }
    return x.size();
}

// Puts the font at `path` in use (empty: the system's default); the reason it was refused, or empty.
QString choose(const QString &path) {
    QObject context;
    std::optional<QString> answer;
    chooseSoundFont(path, &context, [&](const QString &reason) { answer = reason; });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 20000))
        return u"no answer"_s;
    return *answer;
}

TEST(SoundFontChoice, NextSongSoundsThroughTheNewFontAndTheOldOneGoes) {
    QTemporaryDir dir;
    const QString general = fixtures::testSoundFontPath();
    const QString square = dir.filePath(u"square.sf2"_s);
    ASSERT_TRUE(fixtures::writeSquareSoundFont(square));
    ASSERT_EQ(choose(general), QString());

    const QByteArray songs[] = {fourNotes({60, 64, 67, 72}), fourNotes({62, 65, 69, 74})};
    QStringList midi;
    for (int i = 0; i < 2; ++i) {
        midi.append(dir.filePath(u"song%1.mid"_s.arg(i)));
        ASSERT_TRUE(fixtures::writeFile(midi.back(), songs[i]));
    }

    testing::DiskCapture capture(dir.filePath(u"capture.raw"_s));
    std::weak_ptr<SoundFont> old = SoundFont::current();
    ASSERT_FALSE(old.expired());
    int rate = 0;
    {
        auto midiPlayer = createMIDIControl();
        auto wavPlayer = createWAVControl();
        testing::RecordingMessages messages;
        testing::ScriptedRandom random;
        Engine engine(*midiPlayer, *wavPlayer, messages, random);
        Options options = engine.options();
        options.RandomPlay = false;
        options.RepeatPlay = false;
        engine.setOptions(options);
        engine.selectDevice(DeviceMode::MIDI);
        engine.setSongLists(midi, {});
        engine.CreateSongLists();

        engine.StartPlaying();
        ASSERT_TRUE(engine.isPlaying());
        // The first song is under way and the second is cued behind it, on the old font.
        QTest::qWait(400);
        ASSERT_EQ(choose(square), QString());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !engine.isPlaying(); }, 20000)) << "the list never ran out";
        EXPECT_TRUE(messages.shown.empty());
        rate = AudioOutput::shared()->sampleRate();
        QTest::qWait(300); // the last release, into the capture
    }
    // The old font went with the last synthesizer that sounded through it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return old.expired(); }, 5000)) << "the old font is still held";

    const std::vector<float> out = capture.frames();
    std::vector<double> heard;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        heard.push_back(double(out[i]) + out[i + 1]);

    const auto render = [&](const QString &font, int song) { return fluidRender(font, songs[song], rate, kSongSeconds); };
    const std::vector<double> reference[2][2] = {{render(general, 0), render(square, 0)},
                                                  {render(general, 1), render(square, 1)}};
    ASSERT_FALSE(reference[0][0].empty());
    ASSERT_FALSE(reference[0][1].empty()) << "FluidSynth does not load the test font";
    // Both are compared from the first song's first onset on: the second song begins on its End of
    // Track, one song's length later.
    const size_t lead = firstSound(reference[0][0], rate);
    const size_t first = firstSound(heard, rate);
    const size_t songFrames = size_t(kSongSeconds * rate);
    ASSERT_LT(lead, songFrames / 4);
    const size_t length = songFrames - lead;
    const size_t starts[2] = {first, first + songFrames};
    ASSERT_LE(starts[1] + length, heard.size());

    // For each song, the font it should sound through and the other one.
    const int expectedFont[2] = {0, 1};
    for (int song = 0; song < 2; ++song) {
        SCOPED_TRACE(song == 0 ? "the song playing when the font was chosen" : "the next song");
        const std::vector<double> part(heard.begin() + long(starts[song]), heard.begin() + long(starts[song] + length));
        const auto fromOnset = [&](const std::vector<double> &x) {
            return std::vector<double>(x.begin() + long(lead), x.begin() + long(lead + length));
        };
        const std::vector<double> same = fromOnset(reference[song][expectedFont[song]]);
        const std::vector<double> other = fromOnset(reference[song][1 - expectedFont[song]]);
        const double envSame = pearson(envelope(part, rate), envelope(same, rate));
        const double envOther = pearson(envelope(part, rate), envelope(other, rate));
        const double specSame = pearson(spectrum(part, rate), spectrum(same, rate));
        const double specOther = pearson(spectrum(part, rate), spectrum(other, rate));
        std::printf("song %d: envelope %.3f (other font %.3f), spectrum %.3f (other font %.3f)\n", song, envSame,
                    envOther, specSame, specOther);
        EXPECT_GT(envSame, envOther);
        EXPECT_GT(specSame, specOther);
        EXPECT_GT(envSame, 0.8);
        EXPECT_GT(specSame, 0.8);
    }
}

TEST(SoundFontChoice, FileThatIsNoSoundFontIsRefusedWithItsReasonAndTheFontInUseStays) {
    QTemporaryDir dir;
    ASSERT_EQ(choose(fixtures::testSoundFontPath()), QString());
    const std::shared_ptr<SoundFont> inUse = SoundFont::current();
    ASSERT_TRUE(inUse);

    const QString unreadable = dir.filePath(u"locked.sf2"_s);
    ASSERT_TRUE(fixtures::writeSquareSoundFont(unreadable));
    ::chmod(QFile::encodeName(unreadable).constData(), 0);
    const QString fifo = dir.filePath(u"pipe.sf2"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QByteArray broken = fixtures::sf2::squareSoundFont();
    broken.truncate(100); // the RIFF form is named, and most of it is missing
    const struct Case {
        const char *what;
        QString path;
        QByteArray bytes; // written to `path` unless empty
        QString reason;   // in what the refusal says
    } cases[] = {
        {"missing", dir.filePath(u"gone.sf2"_s), {}, u"does not exist"_s},
        {"folder", dir.path(), {}, u"folder"_s},
        {"pipe", fifo, {}, u"not a regular file"_s},
        {"empty", dir.filePath(u"empty.sf2"_s), QByteArray(""), u"not a SoundFont"_s},
        {"MIDI file", dir.filePath(u"song.sf2"_s), fixtures::a4Song(), u"not a SoundFont"_s},
        {"other RIFF form", dir.filePath(u"wave.sf2"_s), "RIFF\x04\0\0\0WAVE"_ba, u"not a SoundFont"_s},
        {"damaged", dir.filePath(u"damaged.sf2"_s), broken, u"FluidSynth cannot load it"_s},
        // Root reads any file whatever its mode: then there is nothing to refuse.
        {"unreadable", geteuid() == 0 ? QString() : unreadable, {}, u"cannot be read"_s},
    };
    for (const Case &c : cases) {
        if (c.path.isEmpty())
            continue;
        SCOPED_TRACE(c.what);
        if (!c.bytes.isNull()) {
            ASSERT_TRUE(fixtures::writeFile(c.path, c.bytes));
        }
        const QString reason = choose(c.path);
        EXPECT_TRUE(reason.contains(c.reason)) << reason.toStdString();
        EXPECT_EQ(SoundFont::current(), inUse);
        EXPECT_EQ(startWithSoundFont(c.path).isEmpty(), c.reason.startsWith(u"FluidSynth"_s))
            << "at start-up only what the file system and the header say is known";
    }
}

} // namespace
} // namespace tombolix
