#include "soundfixtures.h"

#include <QFile>

#include <sndfile.h>

#include <cmath>
#include <numbers>

namespace tombolix::testing {

double toneSample(const std::vector<Tone> &tones, int channel, int rate, long frame)
{
    const Tone &tone = tones[static_cast<std::size_t>(channel)];
    return tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * static_cast<double>(frame) / rate);
}

bool writeToneFile(const QString &path, int format, int rate, const std::vector<Tone> &tones, long frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(tones.size());
    info.format = format;
    if (!sf_format_check(&info))
        return false;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<double> block(static_cast<std::size_t>(frames) * tones.size());
    for (long f = 0; f < frames; ++f) {
        for (int c = 0; c < info.channels; ++c)
            block[static_cast<std::size_t>(f) * tones.size() + static_cast<std::size_t>(c)] =
                toneSample(tones, c, rate, f);
    }
    const sf_count_t written = sf_writef_double(file, block.data(), frames);
    sf_close(file);
    return written == frames;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

double toneShare(const std::vector<float> &stereo, int channel, long begin, long end, double frequency,
                 int rate)
{
    const long n = end - begin;
    if (n <= 0)
        return 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0, total = 0.0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[static_cast<std::size_t>(2 * i + channel)];
        total += x * x;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (total <= 0.0)
        return 0.0;
    // |X(f)|^2 of a sine of amplitude A over n samples is (A n / 2)^2, its energy A^2 n / 2: the share
    // is |X|^2 * 2 / (n * energy).
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * power / (static_cast<double>(n) * total);
}

double rms(const std::vector<float> &stereo, int channel, long begin, long end)
{
    if (end <= begin)
        return 0.0;
    double sum = 0.0;
    for (long i = begin; i < end; ++i) {
        const double x = stereo[static_cast<std::size_t>(2 * i + channel)];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

} // namespace tombolix::testing
