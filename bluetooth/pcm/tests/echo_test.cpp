// Echo path at 16 kHz: echo return loss enhancement, near-end level and double talk.
#include <gtest/gtest.h>

#include <cstdio>

#include "aec_test_util.h"
#include "echo_scene.h"

namespace {

using aectest::Scene;

const Scene &scene() {
    static const Scene s;
    return s;
}

aectest::Figures run_and_measure(int mode) {
    const auto out = aectest::run_pipeline(scene(), mode);
    const aectest::Figures f = aectest::measure(scene(), out, aectest::pipeline_delay(mode));
    std::printf("mode %d: ERLE %.1f dB, near-only level %+.2f dB, double-talk gain %.2f, residual %.1f dB\n", mode,
                f.erle_db, f.near_only_db, f.dt_gain, f.dt_residual_db);
    return f;
}

TEST(EchoPath, CancellerWithSuppressor) {
    const aectest::Figures f = run_and_measure(QV_AEC_MODE_AEC_NS);
    EXPECT_GE(f.erle_db, 20.0);
    EXPECT_LE(std::fabs(f.near_only_db), 3.0);
    EXPECT_GE(f.dt_gain, 0.7);
    EXPECT_LE(f.dt_residual_db, -10.0);
}

TEST(EchoPath, CancellerOnly) {
    const aectest::Figures f = run_and_measure(QV_AEC_MODE_AEC);
    EXPECT_GE(f.erle_db, 15.0);
    EXPECT_LE(std::fabs(f.near_only_db), 1.0);
    EXPECT_GE(f.dt_gain, 0.9);
    EXPECT_LE(f.dt_residual_db, -15.0);
}

}  // namespace
