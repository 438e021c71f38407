/*
 * Changes process environment variables in constructors and undoes that in destructors, and reads
 * the sound SDL wrote to disk back as floats.
 */
#include "diskcapture.h"

#include <QFile>

#include <cstring>

namespace tombolix::testing {

ScopedEnv::ScopedEnv(const char *name, const QByteArray &value)
    : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    // An unset variable and an empty one both leave old_ empty; only had_ tells them apart.
    if (had_)
        qputenv(name_, old_);
    else
        qunsetenv(name_);
}

DiskCapture::DiskCapture(const QString &path) : path_(path)
{
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(path));
}

DiskCapture::~DiskCapture()
{
    qputenv("SDL_AUDIODRIVER", "dummy");
    qunsetenv("SDL_DISKAUDIOFILE");
}

std::vector<float> DiskCapture::frames() const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // Dividing first drops a partly written last frame: 20 bytes give 2 frames, so 4 floats.
    std::vector<float> samples(static_cast<std::size_t>(bytes.size()) / (2 * sizeof(float)) * 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

} // namespace tombolix::testing
