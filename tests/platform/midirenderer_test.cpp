// MIDI rendering for real: FluidSynth with the installed General MIDI SoundFont, no sound card.

#include "midi/midifile.h"
#include "midi/midirenderer.h"
#include "midi/soundfont.h"
#include "midifixtures.h"

#include <QDir>
#include <QTemporaryDir>

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tombolix;
using namespace tombolix::fixtures;
using namespace Qt::StringLiterals;

namespace {

constexpr int kRate = 44100;

// Renders `frames` frames in blocks of `block`, remembering where (in frames from the start of this call)
// the song reported its end.
struct Capture {
    std::vector<float> stereo;
    std::optional<qint64> endedAt;
    int endings = 0;

    size_t frames() const { return stereo.size() / 2; }
    float left(size_t frame) const { return stereo[frame * 2]; }
};

Capture renderFor(MidiRenderer &r, qint64 frames, int block = 512, float prefill = 0.0f) {
    Capture c;
    c.stereo.assign(size_t(frames) * 2, prefill);
    for (qint64 at = 0; at < frames; at += block) {
        const int n = int(std::min<qint64>(block, frames - at));
        bool ended = false;
        int endedAt = -1;
        r.render(c.stereo.data() + at * 2, n, ended, endedAt);
        if (ended) {
            ++c.endings;
            if (!c.endedAt) {
                c.endedAt = at + endedAt;
            }
        }
    }
    return c;
}

// Power of one frequency in the left channel over [from, to) (Goertzel).
double power(const Capture &c, double hz, size_t from, size_t to) {
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = c.left(i) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

double rms(const Capture &c, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from * 2; i < to * 2; ++i) {
        sum += double(c.stereo[i]) * c.stereo[i];
    }
    return std::sqrt(sum / double((to - from) * 2));
}

// Largest step between neighbouring samples of either channel over [from, to).
double largestStep(const Capture &c, size_t from, size_t to) {
    double step = 0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            step = std::max(step, double(std::fabs(c.stereo[i * 2 + ch] - c.stereo[(i - 1) * 2 + ch])));
        }
    }
    return step;
}

// First frame louder than a whisper.
std::optional<size_t> onset(const Capture &c, size_t from = 0) {
    for (size_t i = from; i < c.frames(); ++i) {
        if (std::fabs(c.left(i)) > 1e-3f || std::fabs(c.stereo[i * 2 + 1]) > 1e-3f) {
            return i;
        }
    }
    return std::nullopt;
}

qint64 framesOf(double seconds) {
    return std::llround(seconds * kRate);
}

// The tests measure attacks and releases, so they name the font they were written against rather than
// whatever the machine's default General MIDI font happens to be.
std::shared_ptr<SoundFont> font() {
    static const std::shared_ptr<SoundFont> loaded = SoundFont::load(testSoundFontPath());
    return loaded;
}

class MidiRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(font()) << qPrintable(testSoundFontPath()) << " (timgm6mb-soundfont) is not installed";
    }

    QString write(const QString &name, const QByteArray &data) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QTemporaryDir dir_;
};

// A4 = 440 Hz in three containers and at several block sizes: non-silent, at the note's pitch (not at the
// semitones either side), starting at once, and ending exactly at the declared End of Track.
TEST_F(MidiRendererTest, PlaysTheNoteAndEndsAtEndOfTrack) {
    const struct {
        const char *name;
        QByteArray file;
        double noteAt; // seconds
        double length; // seconds
    } songs[] = {
        {"format 0", a4Song(960, 480), 0.0, 1.5},
        {"format 1, tempo change before the note",
         smf(1, 480,
             {tempo(0, 250000) + tempo(480, 1000000) + endOfTrack(0),
              program(0, kOrgan) + noteOn(480, 69) + noteOff(480, 69) + endOfTrack(240)}),
         0.25, 0.25 + 1.5},
        {"RMID", rmid(a4Song(960, 480)), 0.0, 1.5},
    };
    for (const auto &song : songs) {
        for (int block : {64, 441, 1024, MidiRenderer::kMaxBlock + 3000}) {
            SCOPED_TRACE(std::string(song.name) + ", block " + std::to_string(block));
            MidiRenderer r(kRate, font());
            ASSERT_TRUE(r.prepare(write(u"song.mid"_s, song.file)));
            EXPECT_NEAR(r.preparedLengthSeconds(), song.length, 1e-9);
            r.begin();
            EXPECT_EQ(r.preparedLengthSeconds(), 0.0); // begun: nothing prepared any more
            const Capture c = renderFor(r, framesOf(song.length + 0.5), block);

            ASSERT_TRUE(c.endedAt);
            EXPECT_EQ(c.endings, 1);
            EXPECT_NEAR(double(*c.endedAt), double(framesOf(song.length)), 64.0);

            const auto start = onset(c);
            ASSERT_TRUE(start);
            EXPECT_NEAR(double(*start), double(framesOf(song.noteAt)), 0.004 * kRate); // within 4 ms

            const size_t from = *start + framesOf(0.1), to = *start + framesOf(0.6);
            EXPECT_GT(rms(c, from, to), 0.005);
            const double a4 = power(c, 440.0, from, to);
            EXPECT_GT(a4, 20.0 * power(c, 415.3, from, to));
            EXPECT_GT(a4, 20.0 * power(c, 466.2, from, to));
        }
    }
}

// render() adds into what is already in the buffer; nothing at all when it has nothing to play.
TEST_F(MidiRendererTest, AddsIntoTheOutput) {
    const QString path = write(u"a.mid"_s, a4Song());
    MidiRenderer clean(kRate, font()), onTop(kRate, font());
    ASSERT_TRUE(clean.prepare(path));
    ASSERT_TRUE(onTop.prepare(path));

    const Capture before = renderFor(onTop, 4096, 512, 0.25f);
    for (float v : before.stereo) {
        ASSERT_EQ(v, 0.25f);
    }
    (void)renderFor(clean, 4096); // keep the two timelines in step

    clean.begin();
    onTop.begin();
    const Capture a = renderFor(clean, 22050);
    const Capture b = renderFor(onTop, 22050, 512, 0.25f);
    ASSERT_GT(rms(a, 0, a.frames()), 0.005);
    for (size_t i = 0; i < a.stereo.size(); ++i) {
        ASSERT_NEAR(b.stereo[i] - 0.25f, a.stereo[i], 1e-6f) << i;
    }
}

// The synthesizer outlives the song: a note released at End of Track rings on while the next song begins,
// and the next song's first note falls exactly on its own beat.
TEST_F(MidiRendererTest, ReleasingNotesRingIntoTheNextSongWhichStartsOnTheBeat) {
    MidiRenderer r(kRate, font());
    // Note-off at End of Track: the whole release is after the end.
    ASSERT_TRUE(r.prepare(write(u"first.mid"_s, a4Song(960, 0))));
    r.begin();
    const Capture first = renderFor(r, framesOf(1.0) + 100, 64);
    ASSERT_TRUE(first.endedAt);

    // The player learns of the end after this block and begins the next song at once; its note is 0.75 s in.
    ASSERT_TRUE(r.prepare(
        write(u"second.mid"_s,
              smf(0, 480, {program(0, kOrgan) + noteOn(720, 69) + noteOff(480, 69) + endOfTrack(0)}))));
    r.begin();
    const Capture second = renderFor(r, framesOf(1.5), 64);

    const double tail =
        rms(first, size_t(*first.endedAt), first.frames()) + rms(second, 0, size_t(framesOf(0.05)));
    EXPECT_GT(tail, 0.002) << "the first song's last note was cut at its End of Track";

    // Let the tail of the first song die away before looking for the second song's note.
    const auto note = onset(second, size_t(framesOf(0.6)));
    ASSERT_TRUE(note);
    EXPECT_LT(rms(second, size_t(framesOf(0.6)), size_t(framesOf(0.74))), 0.001) << "first song still loud";
    EXPECT_NEAR(double(*note), double(framesOf(0.75)), 0.004 * kRate);
    ASSERT_TRUE(second.endedAt);
    EXPECT_NEAR(double(*second.endedAt), double(framesOf(1.25)), 64.0);
}

// "Stop": whatever sounds (held, held by the sustain pedal, or a slow release already under way) fades within
// a few tens of milliseconds, and with no step larger than the music's own. The same song left alone shows
// what the notes would have done; only the reverb's tail may ring on after a stop.
TEST_F(MidiRendererTest, StopFadesQuicklyWithoutAClick) {
    const struct {
        const char *name;
        QByteArray file;
    } cases[] = {
        {"held organ", a4Song(960 * 8, 0)},
        {"sustain pedal", smf(0, 480,
                              {program(0, kStrings) + ev(0, {0xb0, 64, 127}) + noteOn(0, 69) +
                               noteOff(120, 69) + endOfTrack(960 * 8)})},
        {"slow release under way",
         smf(0, 480, {program(0, kStrings) + noteOn(0, 69) + noteOff(480, 69) + endOfTrack(960 * 8)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(u"stop.mid"_s, c.file);
        MidiRenderer stopped(kRate, font()), alone(kRate, font());
        ASSERT_TRUE(stopped.prepare(path));
        ASSERT_TRUE(alone.prepare(path));
        stopped.begin();
        alone.begin();
        const Capture playing = renderFor(stopped, framesOf(0.6), 256);
        (void)renderFor(alone, framesOf(0.6), 256);
        const double level = rms(playing, size_t(framesOf(0.5)), playing.frames());
        ASSERT_GT(level, 0.002);
        const double ownStep = largestStep(playing, size_t(framesOf(0.3)), playing.frames());

        stopped.stopSong();
        const Capture after = renderFor(stopped, framesOf(0.3), 256);
        const Capture natural = renderFor(alone, framesOf(0.3), 256);
        EXPECT_FALSE(after.endedAt);
        // Across the stop and through the fade, no sample jumps further than the music did on its own.
        Capture joined;
        joined.stereo.assign(playing.stereo.end() - 2 * 256, playing.stereo.end());
        joined.stereo.insert(joined.stereo.end(), after.stereo.begin(),
                             after.stereo.begin() + framesOf(0.1) * 2);
        EXPECT_LE(largestStep(joined, 0, joined.frames()), 1.5 * ownStep);
        // 30 ms after the stop the notes are down by 20 dB and more, and far below where they would be.
        const size_t from = size_t(framesOf(0.03)), to = size_t(framesOf(0.08));
        EXPECT_LT(rms(after, from, to), 0.1 * level);
        EXPECT_LT(rms(after, from, to), 0.3 * rms(natural, from, to));
    }
}

// A song cut short by Stop reports no end of its own, and the next one plays normally.
TEST_F(MidiRendererTest, AfterStopTheNextSongPlays) {
    MidiRenderer r(kRate, font());
    ASSERT_TRUE(r.prepare(write(u"long.mid"_s, a4Song(960 * 8, 0))));
    r.begin();
    (void)renderFor(r, framesOf(0.3));
    r.stopSong();
    ASSERT_TRUE(r.prepare(write(u"short.mid"_s, a4Song(480, 0))));
    r.begin();
    const Capture c = renderFor(r, framesOf(1.0));
    ASSERT_TRUE(c.endedAt);
    EXPECT_EQ(c.endings, 1);
    EXPECT_NEAR(double(*c.endedAt), double(framesOf(0.5)), 64.0);
    EXPECT_GT(rms(c, size_t(framesOf(0.2)), size_t(framesOf(0.4))), 0.005);
}

TEST_F(MidiRendererTest, BrokenInputIsRefused) {
    const QByteArray song = a4Song();
    const struct {
        const char *name;
        QString path;
    } cases[] = {
        {"missing", dir_.filePath(u"nothing-here.mid"_s)},
        {"empty", write(u"empty.mid"_s, {})},
        {"folder",
         [this] {
             QDir(dir_.path()).mkdir(u"folder.mid"_s);
             return dir_.filePath(u"folder.mid"_s);
         }()},
        {"garbage", write(u"garbage.mid"_s, QByteArray(3000, '\x5a'))},
        {"truncated track", write(u"truncated.mid"_s, song.left(song.size() - 6))},
        {"WAV",
         write(u"sound.mid"_s, "RIFF" + le32(38) + "WAVEfmt " + le32(16) +
                                   bytes({1, 0, 1, 0, 0x44, 0xac, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0}) +
                                   "data" + le32(2) + bytes({0, 0}))},
        {"device", u"/dev/zero"_s},
    };
    MidiRenderer r(kRate, font());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A good song prepared first is dropped by the failed prepare: begin() then has nothing to start.
        ASSERT_TRUE(r.prepare(write(u"good.mid"_s, song)));
        EXPECT_FALSE(r.prepare(c.path));
        EXPECT_EQ(r.preparedLengthSeconds(), 0.0);
        r.begin();
        const Capture out = renderFor(r, 8192);
        EXPECT_FALSE(out.endedAt);
        EXPECT_EQ(rms(out, 0, out.frames()), 0.0);
    }
}

// Counts FluidSynth's lines that reach the log while it lives.
class LibraryLog {
public:
    LibraryLog() : previous_(qInstallMessageHandler(count)) { lines_ = 0; }
    ~LibraryLog() { qInstallMessageHandler(previous_); }
    int lines() const { return lines_.load(); }

private:
    static void count(QtMsgType, const QMessageLogContext &, const QString &message) {
        if (message.startsWith(u"fluidsynth:"_s)) {
            ++lines_;
        }
    }
    static inline std::atomic<int> lines_{0};
    QtMessageHandler previous_;
};

// However dense the file, the synthesizer gets no more events in one block of output than the density
// limits let through, and a file past them costs no synthesis at all.
TEST_F(MidiRendererTest, ADenseFileIsRefusedOrPlaysWithBoundedWork) {
    const struct {
        const char *name;
        QByteArray file;
        bool plays;
    } table[] = {
        {"a song", a4Song(), true},
        {"100 repeats of a note at one tick", denseSong(100), true},
        {"as many notes at once as there are voices", chordSong(MidiSong::kMaxNoteOnsPerWindow), true},
        {"as many controller changes at once as allowed",
         controllerBurstSong(MidiSong::kMaxEventsPerWindow - 1), true},
        {"1,000 repeats", denseSong(1000), false},
        {"10,000 repeats", denseSong(10000), false},
        {"100,000 repeats", denseSong(100000), false},
        {"repeats up to the size cap", denseSong(kDensePairsAtCap), false},
    };
    constexpr int kBlock = 512;
    // A block of output spans parts of at most this many density windows.
    const qint64 windowsPerBlock =
        qint64(std::ceil(double(kBlock) / kRate / MidiSong::kDensityWindowSeconds)) + 1;
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        const QString path = write(u"dense.mid"_s, row.file);
        LibraryLog log;
        MidiRenderer r(kRate, font());
        ASSERT_EQ(r.prepare(path), row.plays);
        r.begin();
        const Capture out = renderFor(r, framesOf(2.0), kBlock);
        const MidiRenderer::Work work = r.work();
        if (row.plays) {
            EXPECT_TRUE(out.endedAt);
            EXPECT_GT(work.eventsFed, 0);
            EXPECT_LE(work.eventsFed, MidiSong::read(row.file)->eventsSent());
            EXPECT_LE(work.mostEventsInOneRender, windowsPerBlock * MidiSong::kMaxEventsPerWindow);
            EXPECT_LE(work.rendersSynthesized, (framesOf(2.0) + kBlock - 1) / kBlock);
        } else {
            EXPECT_FALSE(out.endedAt);
            EXPECT_EQ(work.eventsFed, 0);
            EXPECT_EQ(work.rendersSynthesized, 0);
            EXPECT_EQ(rms(out, 0, out.frames()), 0.0);
        }
        EXPECT_LE(log.lines(), SoundFont::kComplaintsPerSong);
    }
}

// FluidSynth says what it says once per event; the log hears it once per song.
TEST_F(MidiRendererTest, TheLibrarysComplaintsReachTheLogOncePerSong) {
    LibraryLog log;
    MidiRenderer r(kRate, font());
    const QString path = write(u"a.mid"_s, a4Song(240, 0));
    for (int song = 1; song <= 3; ++song) {
        ASSERT_TRUE(r.prepare(path));
        r.begin();
        renderFor(r, 4096);
        for (int i = 0; i < 1000; ++i) {
            fluid_log(FLUID_WARN, "Ringbuffer full, try increasing synth.polyphony!");
        }
        EXPECT_EQ(log.lines(), song * SoundFont::kComplaintsPerSong);
    }
}

TEST_F(MidiRendererTest, WithoutASoundFontNothingPrepares) {
    MidiRenderer r(kRate, nullptr);
    EXPECT_FALSE(r.prepare(write(u"a.mid"_s, a4Song())));
    r.begin();
    r.stopSong();
    const Capture out = renderFor(r, 4096, 512, 0.5f);
    for (float v : out.stereo) {
        ASSERT_EQ(v, 0.5f);
    }
}

TEST(SoundFontTest, LocatePrefersFluidSynthsDefaultThenTheFirstFontByName) {
    QTemporaryDir a, b;
    ASSERT_TRUE(a.isValid() && b.isValid());
    const auto touch = [](const QTemporaryDir &d, const QString &name) {
        const QString path = d.filePath(name);
        EXPECT_TRUE(writeFile(path, "x"));
        return path;
    };
    const QString dflt = touch(a, u"default-GM.sf2"_s);
    touch(b, u"notes.txt"_s);
    EXPECT_EQ(SoundFont::locate({}, {b.path()}), QString());
    const QString zed = touch(b, u"Zed.SF3"_s);
    EXPECT_EQ(SoundFont::locate({}, {b.path()}), zed);
    const QString alpha = touch(b, u"alpha.sf2"_s);
    EXPECT_EQ(SoundFont::locate({}, {b.path()}), alpha);
    EXPECT_EQ(SoundFont::locate(dflt, {b.path()}), dflt);
    EXPECT_EQ(SoundFont::locate(a.filePath(u"gone.sf2"_s), {u"/nonexistent"_s, b.path()}), alpha);
    EXPECT_EQ(SoundFont::locate({}, {u"/nonexistent"_s}), QString());
    // A file that only looks like one does not load.
    EXPECT_FALSE(SoundFont::load(dflt));
    EXPECT_FALSE(SoundFont::load(a.filePath(u"gone.sf2"_s)));
}

// Both players borrow the one loaded SoundFont; either can go away while the other plays on.
TEST_F(MidiRendererTest, TwoRenderersShareTheSoundFont) {
    const QString path = write(u"a.mid"_s, a4Song(960 * 4, 0));
    auto first = std::make_unique<MidiRenderer>(kRate, font());
    MidiRenderer second(kRate, font());
    ASSERT_TRUE(first->prepare(path));
    ASSERT_TRUE(second.prepare(path));
    first->begin();
    second.begin();
    (void)renderFor(*first, framesOf(0.3));
    (void)renderFor(second, framesOf(0.3));
    first.reset();
    const Capture c = renderFor(second, framesOf(0.5));
    EXPECT_GT(rms(c, 0, c.frames()), 0.005);
    EXPECT_GT(power(c, 440.0, 0, c.frames()), 20.0 * power(c, 466.2, 0, c.frames()));
}

// A device change mid-song: the song goes on at the new rate, in tune, and ends when it should in time.
TEST_F(MidiRendererTest, SampleRateChangeKeepsTimeAndPitch) {
    MidiRenderer r(kRate, font());
    ASSERT_TRUE(r.prepare(write(u"a.mid"_s, a4Song(960 * 2, 0)))); // 2 s
    r.begin();
    const Capture before = renderFor(r, framesOf(0.8));
    EXPECT_FALSE(before.endedAt);
    r.setSampleRate(48000);
    const Capture after = renderFor(r, 48000 * 2);
    ASSERT_TRUE(after.endedAt);
    EXPECT_NEAR(double(*after.endedAt) / 48000.0, 1.2, 0.005);
    // At 48 kHz, read through the 44.1 kHz helpers, 440 Hz shows up at 440 * 44100 / 48000.
    const double shifted = 440.0 * kRate / 48000.0;
    EXPECT_GT(power(after, shifted, 4800, 4800 + 24000),
              20.0 * power(after, shifted * 1.0595, 4800, 4800 + 24000));
}

// The audio thread renders while the UI thread prepares, begins and stops songs: every command lands
// between two blocks, and what comes out stays finite and in range (run under a sanitizer to see more).
TEST_F(MidiRendererTest, CommandsWhileTheAudioThreadRenders) {
    const QString a = write(u"a.mid"_s, a4Song(240, 0));
    const QString b =
        write(u"b.mid"_s,
              smf(1, 96,
                  {tempo(0, 300000) + endOfTrack(0), program(0, kStrings) + noteOn(0, 60) + noteOn(0, 64) +
                                                         noteOff(96, 60) + noteOff(0, 64) + endOfTrack(10)}));
    MidiRenderer r(kRate, font());
    std::atomic<bool> stop = false;
    std::atomic<int> endings = 0;
    std::atomic<bool> wild = false;
    std::thread audio([&] {
        std::vector<float> block(256 * 2);
        while (!stop) {
            std::fill(block.begin(), block.end(), 0.0f);
            bool ended = false;
            int at = -1;
            r.render(block.data(), 256, ended, at);
            if (ended) {
                ++endings;
                wild = wild || at < 0 || at >= 256;
            }
            for (float v : block) {
                wild = wild || !std::isfinite(v) || std::fabs(v) > 4.0f;
            }
        }
    });
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(r.prepare(i % 2 ? a : b));
        r.begin();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        if (i % 3 == 0) {
            r.stopSong();
        }
    }
    stop = true;
    audio.join();
    EXPECT_FALSE(wild);
}

// Real General MIDI music (the openttd-openmsx pieces, which setup.sh installs for this) sits near the level
// of ordinary recordings, about -20 dBFS RMS, so MIDI and sound files in one list play at one level.
TEST_F(MidiRendererTest, GeneralMidiMusicSitsNearTheLevelOfRecordings) {
    const QDir pieces(u"/usr/share/games/openttd/baseset/openmsx"_s);
    QStringList files = pieces.entryList({u"*.mid"_s}, QDir::Files, QDir::Name);
    ASSERT_GE(files.size(), 20) << "openttd-openmsx is not installed";
    std::vector<double> levels;
    // Every third piece, its first 40 seconds: enough to place the level, quick enough for a test.
    for (qsizetype i = 0; i < files.size(); i += 3) {
        MidiRenderer r(kRate, font());
        ASSERT_TRUE(r.prepare(pieces.filePath(files[i]))) << qPrintable(files[i]);
        r.begin();
        const Capture c = renderFor(r, framesOf(40.0), 4096);
        const size_t end = c.endedAt ? size_t(*c.endedAt) : c.frames();
        levels.push_back(20.0 * std::log10(rms(c, 0, end)));
    }
    std::sort(levels.begin(), levels.end());
    const double median = levels[levels.size() / 2];
    EXPECT_NEAR(median, -20.0, 3.0);
}

// A song whose channel is set up early (program, volume, a whole tone of pitch bend, a first note that
// is over long before) and whose A4 comes at 1 s: heard from 0.75 s, the A4 must sound as it does when
// the song plays from its start.
QByteArray setUpEarlySong(int prog) {
    return smf(0, 480,
               {program(0, prog) + ev(0, {0xB0, 7, 90}) + ev(0, {0xB0, 101, 0}) + ev(0, {0xB0, 100, 0}) +
                ev(0, {0xB0, 6, 2}) + ev(0, {0xE0, 0x7F, 0x7F}) + noteOn(0, 60) + noteOff(120, 60) +
                noteOn(840, 69) + noteOff(480, 69) + endOfTrack(240)});
}

// Begun at a position, the song starts there on its first frame: what was sent before it but the notes
// (program, controllers, pitch bend) is in place, so the note after it sounds as from the start, and the
// End of Track comes that much sooner.
TEST_F(MidiRendererTest, BegunFromAPositionTheChannelsAreAsTheyWouldHaveBeen) {
    const double length = 1.75, from = 0.75, noteAt = 1.0;
    for (int prog : {kOrgan, 0}) {
        SCOPED_TRACE("program " + std::to_string(prog));
        const QString path = write(u"early.mid"_s, setUpEarlySong(prog));
        MidiRenderer whole(kRate, font());
        ASSERT_TRUE(whole.prepare(path));
        whole.begin();
        const Capture all = renderFor(whole, framesOf(length + 0.25));

        MidiRenderer sought(kRate, font());
        ASSERT_TRUE(sought.prepare(path));
        sought.begin(from);
        const Capture part = renderFor(sought, framesOf(length - from + 0.25));
        ASSERT_TRUE(part.endedAt);
        EXPECT_NEAR(double(*part.endedAt), double(framesOf(length - from)), 64.0);
        const auto start = onset(part);
        ASSERT_TRUE(start) << "nothing sounded after the position";
        const auto startWhole = onset(all, size_t(framesOf(noteAt - 0.1)));
        ASSERT_TRUE(startWhole);
        // On the frame it comes from the start, to the synthesizer's block.
        EXPECT_NEAR(double(*start), double(*startWhole - framesOf(from)), 64.0)
            << "the first note (before the position) was struck, or the note after it came late";
        EXPECT_NEAR(double(*start), double(framesOf(noteAt - from)), 0.01 * kRate);

        // The bend raised A4 by a whole tone (B4): the bend and its range came through.
        const size_t from1 = *start + framesOf(0.1), to1 = *start + framesOf(0.4);
        const double b4 = power(part, 493.88, from1, to1);
        EXPECT_GT(b4, 20.0 * power(part, 440.0, from1, to1));
        // The same instrument at the same volume as from the start: level within 1 dB.
        const size_t shift = size_t(framesOf(from));
        const double heardWhole = rms(all, from1 + shift, to1 + shift);
        const double heardPart = rms(part, from1, to1);
        EXPECT_GT(heardPart, 0.005);
        EXPECT_NEAR(20.0 * std::log10(heardPart / heardWhole), 0.0, 1.0);
        EXPECT_GT(power(part, 493.88, from1, to1), 0.5 * power(all, 493.88, from1 + shift, to1 + shift));
    }
}

// The two programs of the song above sound differently: the comparison there can tell a program that
// was not sent.
TEST_F(MidiRendererTest, TheSetUpSongsProgramsDiffer) {
    std::vector<Capture> heard;
    for (int prog : {kOrgan, 0}) {
        MidiRenderer r(kRate, font());
        ASSERT_TRUE(r.prepare(write(u"early.mid"_s, setUpEarlySong(prog))));
        r.begin(0.75);
        heard.push_back(renderFor(r, framesOf(1.0)));
    }
    const size_t from = size_t(framesOf(0.35)), to = size_t(framesOf(0.65));
    const double organ = rms(heard[0], from, to), piano = rms(heard[1], from, to);
    EXPECT_GT(std::fabs(20.0 * std::log10(organ / piano)), 1.0)
        << "organ and piano at the same level after the seek: the level comparison proves nothing";
}

} // namespace
