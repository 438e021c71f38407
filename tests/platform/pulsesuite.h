#pragma once

#include "privatepulse.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace tombolix::testing {

// A suite whose players, made in this process, play through one private PulseAudio server: started once
// for the suite, and named in this process's environment for every sound client it makes.
class PulseSuite : public ::testing::Test {
protected:
    // `prepare` adds what the suite needs of the server (more sinks, held rates) before clients may come.
    static void startServer(const std::function<bool(PrivatePulse &)> &prepare = {})
    {
        dir_ = new QTemporaryDir;
        pulse_ = new PrivatePulse(dir_->filePath(QStringLiteral("pulse")));
        if (!pulse_->start() || (prepare && !prepare(*pulse_)))
            return;
        pulse_->exportClientEnvironment();
    }
    static void SetUpTestSuite() { startServer(); }
    static void TearDownTestSuite()
    {
        delete pulse_;
        delete dir_;
        pulse_ = nullptr;
        dir_ = nullptr;
    }

    inline static QTemporaryDir *dir_ = nullptr;
    inline static PrivatePulse *pulse_ = nullptr;
};

} // namespace tombolix::testing
