// A sampled file's open on any bytes: what the decoder will trust from the header is within what real
// files hold (rate 1 Hz to 768 kHz, 1 to 32 channels, some frames, a length in milliseconds that fits),
// and the first blocks read back no more frames than asked for.

#include "decoder/sampledfile.h"
#include "fuzzsupport.h"

#include <limits>

using namespace tombolix;
using namespace tombolix::fuzz;
using namespace Qt::StringLiterals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const InputFile input(u"in.wav"_s);
    input.write(data, size);
    const auto file = SampledFile::open(input.path(), 48000);
    if (!file)
        return 0;
    check(file->fileRate() >= 1 && file->fileRate() <= 768000, "a rate no real file has");
    check(file->fileChannels() >= 1 && file->fileChannels() <= 32, "a channel count no real file has");
    check(file->fileFrames() > 0, "a file with no frames opened");
    check(file->fileFrames() <= std::numeric_limits<qint64>::max() / 1000, "a length that overflows in ms");
    float out[2 * 1024];
    for (int block = 0; block < 4; ++block) {
        const int n = file->read(out, 1024);
        check(n >= 0 && n <= 1024, "read more frames than asked for");
        if (n == 0)
            break;
    }
    return 0;
}
