#include "decoder/sampledfile.h"

#include "base/filebytes.h"

#include <QFile>
#include <QFileInfo>

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>

namespace tombolix {

namespace {
// Frames taken from the file per read: small enough to keep a block in cache, big enough that the
// decoder thread wakes rarely.
constexpr int kBlockFrames = 2048;
// No real recording goes beyond these; a header that declares more is broken or hostile, and trusting
// it would make the resampler grind through seconds of work per block.
constexpr int kMaxRate = 768000;
constexpr int kMaxChannels = 32;
} // namespace

std::unique_ptr<SampledFile> SampledFile::open(const QString &path, int outputRate)
{
    // libsndfile would open a folder or a device node happily and fail later; only regular files play.
    return isPlainFile(path) ? openRegular(path, outputRate) : nullptr;
}

std::unique_ptr<SampledFile> SampledFile::openRegular(const QString &path, int outputRate)
{
    const auto name = fileSystemName(path);
    if (!name || outputRate < 0)
        return nullptr;
    SF_INFO info{};
    SNDFILE *file = sf_open(name->constData(), SFM_READ, &info);
    if (!file)
        return nullptr;
    std::unique_ptr<SampledFile> self(new SampledFile);
    self->file_ = file;
    if (info.frames <= 0 || info.channels <= 0 || info.channels > kMaxChannels || info.samplerate <= 0 ||
        info.samplerate > kMaxRate)
        return nullptr;
    self->frames_ = info.frames;
    self->fileRate_ = info.samplerate;
    self->outputRate_ = info.samplerate;
    self->channels_ = info.channels;
    self->fileBlock_.resize(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(info.channels));
    self->stereoBlock_.resize(static_cast<std::size_t>(kBlockFrames) * 2);
    if (outputRate > 0 && !self->resampleTo(outputRate))
        return nullptr;
    return self;
}

bool SampledFile::resampleTo(int outputRate)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(user_);
    if (outputRate <= 0)
        return false;
    if (resampler_) {
        soxr_delete(resampler_);
        resampler_ = nullptr;
    }
    outputRate_ = outputRate;
    if (fileRate_ == outputRate)
        return true;
    soxr_error_t error = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    resampler_ = soxr_create(fileRate_, outputRate, 2, &error, nullptr, &quality, &runtime);
    if (error || !resampler_)
        return false;
    soxr_set_input_fn(resampler_, &SampledFile::supplyResampler, this, kBlockFrames);
    return true;
}

void SampledFile::prime(int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(user_);
    primed_.resize(static_cast<std::size_t>(std::max(frames, 0)) * 2);
    primed_.resize(static_cast<std::size_t>(readFile(primed_.data(), frames)) * 2);
    primedAt_ = 0;
}

SampledFile::~SampledFile()
{
    if (resampler_)
        soxr_delete(resampler_);
    if (file_)
        sf_close(file_);
}

void SampledFile::seek(qint64 milliseconds)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(user_);
    if (milliseconds <= 0)
        return;
    if (!primed_.empty()) {
        // What was read ahead is from the start: it goes, and so does what the resampler holds of it.
        primed_.clear();
        primedAt_ = 0;
        if (resampler_)
            resampleTo(outputRate_);
    }
    const sf_count_t frame = static_cast<sf_count_t>(milliseconds * fileRate_ / 1000);
    if (sf_seek(file_, frame, SEEK_SET) < 0)
        sf_seek(file_, 0, SEEK_END); // past the end: nothing left to play
}

int SampledFile::readStereo(float *stereo, int frames)
{
    frames = std::min(frames, kBlockFrames);
    if (channels_ == 2) {
        const sf_count_t got = sf_readf_float(file_, stereo, frames);
        return got > 0 ? static_cast<int>(got) : 0;
    }
    float *block = fileBlock_.data();
    const sf_count_t got = sf_readf_float(file_, block, frames);
    const int n = got > 0 ? static_cast<int>(got) : 0;
    for (int i = 0; i < n; ++i) {
        const float *frame = block + static_cast<std::ptrdiff_t>(i) * channels_;
        stereo[2 * i] = frame[0];
        stereo[2 * i + 1] = channels_ == 1 ? frame[0] : frame[1];
    }
    return n;
}

std::size_t SampledFile::supplyResampler(void *self, const void **data, std::size_t frames)
{
    auto *me = static_cast<SampledFile *>(self);
    const int n = me->readStereo(me->stereoBlock_.data(),
                                 static_cast<int>(std::min<std::size_t>(frames, kBlockFrames)));
    *data = me->stereoBlock_.data(); // non-null with length 0 tells soxr the input has ended
    return static_cast<std::size_t>(n);
}

int SampledFile::read(float *out, int frames)
{
    TOMBOLIX_ASSERT_EXCLUSIVE(user_);
    if (frames <= 0)
        return 0;
    int done = 0;
    if (primedAt_ < primed_.size()) {
        const std::size_t n = std::min(primed_.size() - primedAt_, static_cast<std::size_t>(frames) * 2);
        std::copy_n(primed_.data() + primedAt_, n, out);
        primedAt_ += n;
        done = static_cast<int>(n / 2);
        if (primedAt_ == primed_.size())
            std::vector<float>().swap(primed_);
        if (done == frames)
            return done;
    }
    return done + readFile(out + 2 * static_cast<std::ptrdiff_t>(done), frames - done);
}

int SampledFile::readFile(float *out, int frames)
{
    if (frames <= 0)
        return 0;
    if (!resampler_) {
        int done = 0;
        while (done < frames) {
            const int n = readStereo(out + 2 * static_cast<std::ptrdiff_t>(done), frames - done);
            if (n == 0)
                break;
            done += n;
        }
        return done;
    }
    return static_cast<int>(soxr_output(resampler_, out, static_cast<std::size_t>(frames)));
}

} // namespace tombolix
