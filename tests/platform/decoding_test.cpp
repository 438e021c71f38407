// Sound files decode to the expected stereo frames at the output rate, through the file reader and
// through the threaded stream the players use.
#include "decoder/sampledfile.h"
#include "decoder/sampledstream.h"
#include "soundfixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tombolix {
namespace {

using testing::Tone;

std::vector<float> readAll(SampledFile &file, int block = 1000)
{
    std::vector<float> out;
    std::vector<float> buffer(static_cast<std::size_t>(block) * 2);
    for (;;) {
        const int n = file.read(buffer.data(), block);
        if (n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * n);
    }
    return out;
}

long frameCount(const std::vector<float> &stereo)
{
    return static_cast<long>(stereo.size() / 2);
}

struct Encoding {
    const char *name;
    int format;
    double tolerance;  // largest difference allowed from the written signal
    long extraFrames;  // frames the encoding may add at the end (padding to a block)
    long settleFrames; // frames at the start where the encoder itself is still adapting
};

void PrintTo(const Encoding &encoding, std::ostream *os)
{
    *os << encoding.name;
}

class EncodingTest : public ::testing::TestWithParam<Encoding> {
protected:
    QTemporaryDir dir_;
};

// At the file's own rate every encoding gives back the written signal, sample for sample, with mono on
// both sides.
TEST_P(EncodingTest, DecodesToTheWrittenSamples)
{
    const Encoding &e = GetParam();
    constexpr int kRate = 48000;
    constexpr long kFrames = 48000 + 123; // longer than one read, not a round number
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<Tone> tones =
            channels == 1 ? std::vector<Tone>{{1000.0, 0.5}} : std::vector<Tone>{{1000.0, 0.5}, {1500.0, 0.25}};
        const QString path = dir_.filePath(u"tone%1.wav"_s.arg(channels));
        ASSERT_TRUE(testing::writeToneFile(path, e.format, kRate, tones, kFrames));

        auto file = SampledFile::open(path, kRate);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->fileChannels(), channels);
        const std::vector<float> out = readAll(*file);
        ASSERT_GE(frameCount(out), kFrames);
        ASSERT_LE(frameCount(out), kFrames + e.extraFrames);

        double worst = 0.0;
        for (long f = e.settleFrames; f < kFrames; ++f) {
            for (int c = 0; c < 2; ++c) {
                const double want = testing::toneSample(tones, channels == 1 ? 0 : c, kRate, f);
                worst = std::max(worst, std::abs(out[static_cast<std::size_t>(2 * f + c)] - want));
            }
        }
        EXPECT_LE(worst, e.tolerance);
    }
}

// At another rate the same signal comes out resampled to the output rate: the right length, the right
// tones, and in step with the ideal signal at the new rate.
TEST_P(EncodingTest, ResamplesToTheOutputRate)
{
    const Encoding &e = GetParam();
    constexpr int kFileRate = 44100;
    constexpr int kOutRate = 48000;
    constexpr long kFrames = 44100;
    const std::vector<Tone> tones{{1000.0, 0.5}, {1500.0, 0.25}};
    const QString path = dir_.filePath(u"tone44.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, e.format, kFileRate, tones, kFrames));

    auto file = SampledFile::open(path, kOutRate);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fileRate(), kFileRate);
    const std::vector<float> out = readAll(*file, 700);
    const long expected = kFrames * kOutRate / kFileRate;
    const long extra = e.extraFrames * kOutRate / kFileRate + 2;
    ASSERT_GE(frameCount(out), expected - 2);
    ASSERT_LE(frameCount(out), expected + extra);

    // Away from the edges, where the filter has no signal on one side.
    double worst = 0.0;
    for (long f = 1000; f < expected - 1000; ++f) {
        for (int c = 0; c < 2; ++c)
            worst = std::max(worst, std::abs(out[static_cast<std::size_t>(2 * f + c)] -
                                             testing::toneSample(tones, c, kOutRate, f)));
    }
    EXPECT_LE(worst, e.tolerance + 2e-3);
    EXPECT_GT(testing::toneShare(out, 0, 1000, expected - 1000, 1000.0, kOutRate), 0.99);
    EXPECT_GT(testing::toneShare(out, 1, 1000, expected - 1000, 1500.0, kOutRate), 0.99);
}

INSTANTIATE_TEST_SUITE_P(
    WavEncodings, EncodingTest,
    ::testing::Values(Encoding{"Pcm8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1.0 / 128 + 1e-6, 0, 0},
                      Encoding{"Pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6, 0, 0},
                      Encoding{"Pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-6, 0, 0},
                      Encoding{"Pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1e-6, 0, 0},
                      Encoding{"Float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1e-6, 0, 0},
                      Encoding{"ImaAdpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 0.03, 2048, 16},
                      Encoding{"MsAdpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 0.03, 2048, 16},
                      Encoding{"ExtensiblePcm16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6, 0, 0},
                      Encoding{"ExtensibleFloat", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1e-6, 0, 0},
                      Encoding{"Flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6, 0, 0},
                      Encoding{"Aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6, 0, 0}),
    [](const ::testing::TestParamInfo<Encoding> &info) { return std::string(info.param.name); });

// Lossy formats cannot be compared sample by sample; they must still give the tone at the right length.
TEST(LossyDecoding, OggAndMp3KeepTheirTone)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    const std::vector<Tone> tones{{1000.0, 0.5}};
    struct Case {
        const char *name;
        int format;
    };
    int tried = 0;
    for (const Case &c : {Case{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                          Case{"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}}) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        if (!testing::writeToneFile(path, c.format, kRate, tones, kRate))
            continue; // this libsndfile cannot write it
        ++tried;
        auto file = SampledFile::open(path, kRate);
        ASSERT_TRUE(file);
        const std::vector<float> out = readAll(*file);
        EXPECT_NEAR(frameCount(out), kRate, kRate / 20);
        EXPECT_GT(testing::toneShare(out, 0, 4000, 40000, 1000.0, kRate), 0.95);
        EXPECT_NEAR(testing::rms(out, 1, 4000, 40000), 0.5 / std::sqrt(2.0), 0.05);
    }
    EXPECT_GT(tried, 0);
}

// More than two channels: the first two are played.
TEST(ChannelFolding, KeepsTheFirstTwoOfMany)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    const std::vector<Tone> tones{{500.0, 0.5}, {700.0, 0.4}, {900.0, 0.3}, {1100.0, 0.2}};
    const QString path = dir.filePath(u"quad.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, kRate, tones, 9600));
    auto file = SampledFile::open(path, kRate);
    ASSERT_TRUE(file);
    const std::vector<float> out = readAll(*file);
    ASSERT_EQ(frameCount(out), 9600);
    for (long f = 0; f < 9600; ++f) {
        ASSERT_FLOAT_EQ(out[static_cast<std::size_t>(2 * f)], static_cast<float>(testing::toneSample(tones, 0, kRate, f)));
        ASSERT_FLOAT_EQ(out[static_cast<std::size_t>(2 * f + 1)], static_cast<float>(testing::toneSample(tones, 1, kRate, f)));
    }
}

// "From" starts playback part-way in.
TEST(Seeking, StartsAtTheGivenMillisecond)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    const std::vector<Tone> tones{{1000.0, 0.5}};
    const QString path = dir.filePath(u"seek.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, tones, kRate));
    struct Case {
        qint64 ms;
        long firstFrame;
    };
    for (const Case &c : {Case{0, 0}, Case{250, 12000}, Case{999, 47952}, Case{5000, kRate}}) {
        SCOPED_TRACE(c.ms);
        auto file = SampledFile::open(path, kRate);
        ASSERT_TRUE(file);
        file->seek(c.ms);
        const std::vector<float> out = readAll(*file);
        ASSERT_EQ(frameCount(out), kRate - c.firstFrame);
        if (!out.empty()) {
            EXPECT_FLOAT_EQ(out[2], static_cast<float>(testing::toneSample(tones, 0, kRate, c.firstFrame + 1)));
        }
    }
}

// A file opened where it may block (its own rate, nothing read), then made to deliver at the output's
// rate, or read ahead there: every way gives the very frames of a file opened at the output's rate and
// read in one go. A seek after the read-ahead starts where it says, not after what was read.
TEST(OpenedAhead, ResampledLaterOrPrimedGivesTheSameFrames)
{
    QTemporaryDir dir;
    const std::vector<Tone> tones{{1000.0, 0.5}, {1500.0, 0.25}};
    const QString path = dir.filePath(u"ahead.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, tones, 20000));
    struct Case {
        const char *name;
        int rate;
        bool later; // opened at its own rate, then resampleTo(rate)
        int prime;
    };
    const Case cases[] = {
        {"resampled later", 48000, true, 0},
        {"resampled later and primed", 48000, true, 4096},
        {"primed at another rate", 48000, false, 4096},
        {"primed at its own rate", 44100, false, 4096},
        {"primed past its end", 48000, false, 40000},
        {"at its own rate, left so", 44100, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = SampledFile::open(path, c.rate);
        ASSERT_TRUE(plain);
        const std::vector<float> expected = readAll(*plain);
        auto file = SampledFile::open(path, c.later ? 0 : c.rate);
        ASSERT_TRUE(file);
        if (c.later) {
            EXPECT_EQ(file->outputRate(), 44100);
            ASSERT_TRUE(file->resampleTo(c.rate));
        }
        EXPECT_EQ(file->outputRate(), c.rate);
        if (c.prime > 0)
            file->prime(c.prime);
        EXPECT_EQ(readAll(*file, 700), expected);
    }
    auto sought = SampledFile::open(path, 48000);
    ASSERT_TRUE(sought);
    sought->prime(4096);
    sought->seek(250);
    auto reference = SampledFile::open(path, 48000);
    reference->seek(250);
    EXPECT_EQ(readAll(*sought), readAll(*reference));
}

// Files that are not sound open as nothing, so the player can report them as broken.
TEST(BrokenFiles, OpenAsNothing)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(u"empty.wav"_s);
    testing::writeBytes(empty, {});
    const QString garbage = dir.filePath(u"garbage.wav"_s);
    QByteArray noise(4096, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    testing::writeBytes(garbage, noise);
    const QString truncated = dir.filePath(u"truncated.wav"_s);
    testing::writeBytes(truncated, QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    const QString noFrames = dir.filePath(u"noframes.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(noFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {{440.0, 0.5}}, 0));
    const QString folder = dir.filePath(u"folder.wav"_s);
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"folder.wav"_s));

    for (const QString &path : {dir.filePath(u"missing.wav"_s), empty, garbage, truncated, noFrames, folder}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(SampledFile::open(path, 48000));
    }
}

// A PCM WAV whose header declares any rate and channel count, with `frames` frames of silence.
QByteArray pcmWav(quint32 rate, quint16 channels, quint32 frames)
{
    const auto le = [](quint32 v, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b.append(static_cast<char>(v >> (8 * i)));
        return b;
    };
    const quint32 blockAlign = 2u * channels;
    const quint32 dataBytes = frames * blockAlign;
    return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
           le(rate * blockAlign, 4) + le(blockAlign, 2) + le(16, 2) + "data" + le(dataBytes, 4) +
           QByteArray(static_cast<qsizetype>(dataBytes), '\0');
}

// A header is only believed within what real files hold: a rate no recording has (a broken or hostile
// header once declared 2,147,483,647 Hz, and the resampler ground for half a minute on 4 MB) or more
// channels than any layout uses is refused at open, and the edges of the range still play.
TEST(BrokenFiles, HeadersBeyondRealRatesAndChannelsAreRefused)
{
    struct Case {
        quint32 rate;
        quint16 channels;
        bool opens;
    };
    const Case cases[] = {
        {1, 1, true},          {768000, 2, true},      {44100, 32, true},
        {768001, 2, false},    {2147483647, 2, false}, {44100, 33, false},
        {4294967295u, 1, false},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const QString path = dir.filePath(u"header.wav"_s);
        testing::writeBytes(path, pcmWav(c.rate, c.channels, 64));
        const auto file = SampledFile::open(path, 48000);
        ASSERT_EQ(file != nullptr, c.opens);
        if (file) {
            EXPECT_EQ(file->fileRate(), static_cast<int>(c.rate));
            EXPECT_EQ(file->fileChannels(), c.channels);
            EXPECT_EQ(file->fileFrames(), 64);
            float out[2 * 256];
            EXPECT_GE(file->read(out, 256), 0);
        }
    }
}

// Through the ring and the decoder thread, a song longer than the ring comes out whole and in order,
// and the end is reported at the frame after its last one.
TEST(SampledStreamTest, DeliversTheWholeSongAndItsExactEnd)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    constexpr long kFrames = 3 * SampledStream::kRingFrames + 777;
    constexpr int kBlock = 512;
    const std::vector<Tone> tones{{440.0, 0.5}, {660.0, 0.5}};
    const QString path = dir.filePath(u"long.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, tones, kFrames));

    auto file = SampledFile::open(path, kRate);
    ASSERT_TRUE(file);
    SampledStream stream(std::move(file), 7);
    EXPECT_EQ(stream.serial(), 7u);

    std::vector<float> out;
    std::vector<float> block(2 * kBlock);
    int endedAt = -1;
    int blocks = 0;
    while (endedAt < 0) {
        ASSERT_LT(blocks++, 10 * kFrames / kBlock) << "the song never ended";
        // Act as an audio thread that is never early: wait for the decoder rather than hear an underrun.
        while (stream.framesBuffered() < kBlock && !stream.fullyDecoded())
            QThread::usleep(200);
        std::fill(block.begin(), block.end(), 0.25f); // mix() adds to what is there
        endedAt = stream.mix(block.data(), kBlock, 1.0f);
        const int n = endedAt < 0 ? kBlock : endedAt;
        for (int i = 0; i < 2 * n; ++i)
            out.push_back(block[static_cast<std::size_t>(i)] - 0.25f);
        if (endedAt >= 0) {
            for (int i = 2 * n; i < 2 * kBlock; ++i)
                EXPECT_EQ(block[static_cast<std::size_t>(i)], 0.25f) << "something after the end";
        }
    }
    EXPECT_EQ(endedAt, static_cast<int>(kFrames % kBlock));
    ASSERT_EQ(frameCount(out), kFrames);
    for (long f = 0; f < kFrames; ++f) {
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(out[static_cast<std::size_t>(2 * f + c)], testing::toneSample(tones, c, kRate, f), 1e-6)
                << "frame " << f;
    }
    // The end is reported once.
    std::fill(block.begin(), block.end(), 0.0f);
    EXPECT_EQ(stream.mix(block.data(), kBlock, 1.0f), -1);
}

// Muted, a stream still takes its frames, so the song ends when it would have.
TEST(SampledStreamTest, MutedStreamKeepsItsTime)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    constexpr long kFrames = 5000;
    const QString path = dir.filePath(u"short.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, {{440.0, 0.5}}, kFrames));
    auto file = SampledFile::open(path, kRate);
    ASSERT_TRUE(file);
    SampledStream stream(std::move(file), 1);
    std::vector<float> block(2 * 1024);
    int endedAt = -1;
    long mixed = 0;
    while (endedAt < 0 && mixed < 10 * kFrames) {
        while (stream.framesBuffered() < 1024 && !stream.fullyDecoded())
            QThread::usleep(200);
        endedAt = stream.mix(block.data(), 1024, 0.0f);
        mixed += endedAt < 0 ? 1024 : endedAt;
    }
    EXPECT_EQ(mixed, kFrames);
    EXPECT_EQ(testing::rms(block, 0, 0, 1024), 0.0);
}

// A stopped stream fades out from where it was, sample for sample, to silence within kFadeFrames, and
// never reports an end.
TEST(SampledStreamTest, FadesOutWhenStopped)
{
    QTemporaryDir dir;
    constexpr int kRate = 48000;
    constexpr int kBlock = 1000;
    const std::vector<Tone> tones{{440.0, 0.5}, {550.0, 0.5}};
    const QString path = dir.filePath(u"fade.wav"_s);
    ASSERT_TRUE(testing::writeToneFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, tones, kRate));
    auto file = SampledFile::open(path, kRate);
    ASSERT_TRUE(file);
    SampledStream stream(std::move(file), 1);
    std::vector<float> block(2 * kBlock, 0.0f);
    ASSERT_EQ(stream.mix(block.data(), kBlock, 1.0f), -1);

    stream.fadeOut();
    for (int round = 0; round < 3; ++round) {
        std::fill(block.begin(), block.end(), 0.0f);
        EXPECT_EQ(stream.mix(block.data(), kBlock, 1.0f), -1);
        for (int i = 0; i < kBlock; ++i) {
            const long frame = kBlock + static_cast<long>(round) * kBlock + i;
            const double ramp =
                round == 0 ? std::max(0.0, 1.0 - static_cast<double>(i) / SampledStream::kFadeFrames) : 0.0;
            for (int c = 0; c < 2; ++c)
                ASSERT_NEAR(block[static_cast<std::size_t>(2 * i + c)],
                            ramp * testing::toneSample(tones, c, kRate, frame), 1e-5)
                    << "round " << round << " frame " << i;
        }
    }
}

} // namespace
} // namespace tombolix

