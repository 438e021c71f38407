#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace tombolix::testing {

// Points SDL at its "disk" driver for as long as it lives, so the output that opens next writes what it
// plays (float stereo at the output rate) to a file; restores the dummy driver after. Create it before
// the players, so the shared output is created under it, and let it outlive them.
class DiskCapture {
public:
    explicit DiskCapture(const QString &path);
    ~DiskCapture();
    DiskCapture(const DiskCapture &) = delete;
    DiskCapture &operator=(const DiskCapture &) = delete;

    // The interleaved stereo frames written so far.
    std::vector<float> frames() const;

private:
    QString path_;
};

// Sets an environment variable for as long as it lives, and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    QByteArray old_;
    bool had_;
};

} // namespace tombolix::testing
