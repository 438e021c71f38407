#pragma once

#include "realtime/threadaffinity.h"

#include <QString>

#include <memory>
#include <vector>

struct sf_private_tag;
struct soxr;

namespace tombolix {

// One sound file read through libsndfile and delivered as stereo float frames at the output rate: mono
// is doubled, more than two channels keep the first two, and a file at another rate goes through libsoxr.
//
// Threading: not shared. It is opened on the UI thread and then used by one thread at a time (the UI
// thread for the first block, then the stream's decoder thread).
class SampledFile {
public:
    // Opens `path`. Returns null for anything libsndfile cannot read, for a file with no frames, and for
    // a rate above 768 kHz or more than 32 channels, which no real file has. `outputRate` 0: the file's
    // own rate, until resampleTo().
    static std::unique_ptr<SampledFile> open(const QString &path, int outputRate);
    // The same for a `path` the caller has just found to name a regular file (isPlainFile), which is
    // not asked again.
    static std::unique_ptr<SampledFile> openRegular(const QString &path, int outputRate);
    ~SampledFile();
    SampledFile(const SampledFile &) = delete;
    SampledFile &operator=(const SampledFile &) = delete;

    // Delivers at `outputRate` from now on. Before the first read() or prime() only (no I/O: it makes
    // the resampler); false when the resampler cannot be made.
    bool resampleTo(int outputRate);
    // Reads the first `frames` frames now and keeps them for the first read(): the thread that opens a
    // file may read it where the one that plays it must not wait for a disk.
    void prime(int frames);
    // Starts reading `milliseconds` into the file (clamped to its length). Call before the first read();
    // it drops what prime() kept.
    void seek(qint64 milliseconds);

    // Writes up to `frames` interleaved stereo frames into `out`; returns how many. Zero means the file
    // has been delivered to its last frame, resampler tail included; a read error counts as the end.
    int read(float *out, int frames);

    int fileRate() const { return fileRate_; }
    // The rate it delivers: the output's when it was opened.
    int outputRate() const { return outputRate_; }
    int fileChannels() const { return channels_; }
    // Frames in the file as its header gives them.
    qint64 fileFrames() const { return frames_; }

private:
    SampledFile() = default;
    // Fills `stereo` with up to `frames` frames straight from the file; returns how many.
    int readStereo(float *stereo, int frames);
    // The resampler pulls its input through this (soxr_input_fn_t).
    static std::size_t supplyResampler(void *self, const void **data, std::size_t frames);
    int readFile(float *out, int frames);

    sf_private_tag *file_ = nullptr;
    soxr *resampler_ = nullptr;
    int fileRate_ = 0;
    int outputRate_ = 0;
    int channels_ = 0;
    qint64 frames_ = 0;
    std::vector<float> fileBlock_;  // one block as the file holds it (all its channels)
    std::vector<float> stereoBlock_; // the same block folded to stereo, for the resampler
    std::vector<float> primed_;      // stereo frames read ahead by prime(), delivered first
    std::size_t primedAt_ = 0;       // the next of them, in floats
    ExclusiveUse user_;              // one thread at a time
};

} // namespace tombolix
