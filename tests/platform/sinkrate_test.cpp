// The output on a private PulseAudio with two null sinks of different rates: the stream plays at the
// rate of the sink it plays on, so the server resamples nothing, and it follows a new default sink.
#include "midi/soundfont.h"
#include "midifixtures.h"
#include "output/audiooutput.h"
#include "player/mediacontrol.h"
#include "player/mediaplayers.h"
#include "playertest_support.h"
#include "privatepulse.h"
#include "pulsesuite.h"
#include "soundfixtures.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::FinishedRecorder;
using testing::PrivatePulse;

constexpr int kOtherRate = 44100;

// Tombolix's stream as `pactl list sink-inputs` shows it.
struct SinkInput {
    int rate = 0;
    QString format;   // the sample format, e.g. "s16le"
    QString sink;     // the sink's name
    QString resample; // the server's resampler: "n/a" (or empty) when it resamples nothing
};

class SinkRateTest : public testing::PulseSuite {
protected:
    static void SetUpTestSuite()
    {
        // Both sinks keep their rates: the server would switch an idle one to the rate of the stream
        // that comes to it (which a desktop's server does too; the output then follows that).
        startServer([](PrivatePulse &pulse) {
            return pulse.addSink(u"other"_s, kOtherRate) && pulse.holdRate(u"private"_s, PrivatePulse::kRate) &&
                   pulse.holdRate(u"other"_s, kOtherRate);
        });
        // The stream goes wherever the server's default sink is, as on a desktop.
        qunsetenv("PULSE_SINK");
    }

    void SetUp() override
    {
        ASSERT_TRUE(pulse_->isUp()) << "no private PulseAudio (package pulseaudio)";
        ASSERT_TRUE(pulse_->setDefaultSink(u"private"_s));
        SoundFont::setSharedPath(fixtures::testSoundFontPath());
    }

    static QString tone(const QString &name, int rate, double seconds, double frequency)
    {
        const QString path = dir_->filePath(name);
        EXPECT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, {{frequency, 0.5}},
                                           static_cast<long>(seconds * rate)));
        return path;
    }

    static void play(FinishedRecorder &recorder, MediaPlayer &player, const QString &path)
    {
        recorder.command(PlayerCommand::Stop);
        player.setFileName(path);
        recorder.command(PlayerCommand::Open);
        player.setFrom(0);
        recorder.command(PlayerCommand::Play);
    }

    static SinkInput stream()
    {
        QHash<QString, QString> sinks; // index -> name
        for (const QString &line : pulse_->pactl({u"list"_s, u"short"_s, u"sinks"_s}).split(u'\n')) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() > 1)
                sinks.insert(fields[0], fields[1]);
        }
        SinkInput found;
        for (const QString &block : pulse_->pactl({u"list"_s, u"sink-inputs"_s}).split(u"Sink Input #"_s)) {
            if (!block.contains(u"application.name = \"Tombolix\""_s))
                continue;
            const auto field = [&](const QString &name) {
                const QRegularExpressionMatch m =
                    QRegularExpression(u"\\n\\s*"_s + name + u": ([^\\n]*)"_s).match(block);
                return m.hasMatch() ? m.captured(1).trimmed() : QString();
            };
            // pactl's line of format, channels and rate.
            const QString sampleSpec = field(u"Sample \\w+"_s);
            found.format = sampleSpec.section(u' ', 0, 0);
            const QRegularExpressionMatch rate = QRegularExpression(u"(\\d+)Hz"_s).match(sampleSpec);
            found.rate = rate.hasMatch() ? rate.captured(1).toInt() : 0;
            found.sink = sinks.value(field(u"Sink"_s));
            found.resample = field(u"Resample method"_s);
        }
        return found;
    }

    static bool resamples(const SinkInput &input)
    {
        // "copy": the rates match, only the sample format is converted.
        static const QStringList none = {u""_s, u"n/a"_s, u"(null)"_s, u"copy"_s};
        return !none.contains(input.resample);
    }

};


// Each song that begins after the default sink changed plays at that sink's rate, sampled sound and
// MIDI alike, whatever the file's own rate; the server resamples none of them.
TEST_F(SinkRateTest, EachSongPlaysAtTheRateOfTheDefaultSink)
{
    struct Step {
        const char *sink;
        int sinkRate;
        bool midi;
        int fileRate; // sampled sound only
    };
    const Step steps[] = {
        {"private", PrivatePulse::kRate, false, 48000},
        {"other", kOtherRate, false, 48000},
        {"other", kOtherRate, false, 44100},
        {"other", kOtherRate, true, 0},
        {"private", PrivatePulse::kRate, true, 0},
        {"private", PrivatePulse::kRate, false, 44100},
    };
    const QString midi = dir_->filePath(u"note.mid"_s);
    ASSERT_TRUE(fixtures::writeFile(midi, testing::midiNote(0, 69, 4.0)));
    auto wavPlayer = createWAVControl();
    auto midiPlayer = createMIDIControl();
    FinishedRecorder wavRecorder(*wavPlayer);
    FinishedRecorder midiRecorder(*midiPlayer);
    MediaPlayer *last = nullptr;
    FinishedRecorder *lastRecorder = nullptr;
    for (const Step &step : steps) {
        SCOPED_TRACE(::testing::Message() << "sink " << step.sink << ", " << (step.midi ? "MIDI" : "WAV at ")
                                          << step.fileRate);
        // The sink changes while the last song plays: the server moves the stream at once.
        ASSERT_TRUE(pulse_->setDefaultSink(QString::fromLatin1(step.sink)));
        if (last) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return stream().sink == QString::fromLatin1(step.sink); }, 3000))
                << "the server did not move the stream to the new default sink";
            QTest::qWait(100); // the output hears of the sink's rate on its own
            lastRecorder->command(PlayerCommand::Stop);
        }
        MediaPlayer &player = step.midi ? *midiPlayer : *wavPlayer;
        FinishedRecorder &recorder = step.midi ? midiRecorder : wavRecorder;
        const QString song = step.midi ? midi
                                       : tone(u"tone%1.wav"_s.arg(step.fileRate), step.fileRate, 4.0, 440.0);
        play(recorder, player, song);
        last = &player;
        lastRecorder = &recorder;
        SinkInput input;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                input = stream();
                return input.rate == step.sinkRate;
            },
            5000))
            << "the stream plays at " << input.rate << " Hz";
        EXPECT_EQ(input.sink, QString::fromLatin1(step.sink));
        EXPECT_FALSE(resamples(input)) << "the server resamples with " << input.resample.toStdString();
        // Both sinks are 16-bit: a stream of the sink's own format leaves the server nothing to convert.
        EXPECT_TRUE(input.format.startsWith(u"s16"_s)) << input.format.toStdString();
        EXPECT_EQ(AudioOutput::shared()->sampleRate(), step.sinkRate);
    }
    lastRecorder->command(PlayerCommand::Stop);
}

// The default sink changes while a song plays: the sound goes on on the new sink, and the next song
// begins there at its rate, with no longer a pause between the two than a flush leaves.
TEST_F(SinkRateTest, SoundGoesOnAcrossAChangeOfSink)
{
    const QString first = tone(u"first.wav"_s, 48000, 4.0, 440.0);
    const QString second = tone(u"second.wav"_s, 48000, 4.0, 660.0);
    auto player = createWAVControl();
    FinishedRecorder recorder(*player);
    play(recorder, *player, first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream().rate == PrivatePulse::kRate; }, 5000));
    ASSERT_TRUE(pulse_->startMonitor(u"other"_s, kOtherRate));
    QTest::qWait(300);
    ASSERT_TRUE(pulse_->setDefaultSink(u"other"_s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream().sink == u"other"_s; }, 3000));
    QTest::qWait(500);
    play(recorder, *player, second); // Next
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream().rate == kOtherRate; }, 3000));
    QTest::qWait(700);
    const std::vector<float> heard = pulse_->takeMonitor();
    recorder.command(PlayerCommand::Stop);

    // 10 ms windows of the new sink's recording, each labelled with the tone it holds.
    const long window = kOtherRate / 100;
    std::vector<double> labels;
    for (long w = 0; (w + 1) * window <= long(heard.size() / 2); ++w) {
        double label = 0.0;
        if (testing::rms(heard, 0, w * window, (w + 1) * window) > 0.05) {
            for (const double f : {440.0, 660.0}) {
                if (testing::toneShare(heard, 0, w * window, (w + 1) * window, f, kOtherRate) > 0.8)
                    label = f;
            }
        }
        labels.push_back(label);
    }
    const auto firstOf = [&](double f) { return std::find(labels.begin(), labels.end(), f) - labels.begin(); };
    const auto lastOf = [&](double f) {
        return long(labels.rend() - std::find(labels.rbegin(), labels.rend(), f)) - 1;
    };
    const long firstSongFrom = firstOf(440.0), firstSongTo = lastOf(440.0), secondSongFrom = firstOf(660.0);
    ASSERT_LT(firstSongFrom, long(labels.size())) << "the first song was not heard on the new sink";
    ASSERT_LT(secondSongFrom, long(labels.size())) << "the second song was not heard on the new sink";
    EXPECT_GE(firstSongTo - firstSongFrom, 30) << "the first song did not go on after the move";
    // The windows between the two songs: one holds the end of the first, one the start of the second.
    const long pauseMs = (secondSongFrom - firstSongTo - 1) * 10;
    EXPECT_LE(pauseMs, 60) << "the new stream began long after the old one ended";
    const long after = std::count(labels.begin() + secondSongFrom, labels.end(), 0.0);
    EXPECT_LE(after, 2) << "the second song broke off";
}

} // namespace
} // namespace tombolix
