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

// A silent far end leaves the filter as it was: the first second of far-end
// speech after a pause of 1.5 s is cancelled about as well as the last second
// before it (the margin covers the different speech), at a quiet microphone
// where only the filter limits the figure.
TEST(EchoPath, FarEndPauseKeepsWhatTheFilterLearned) {
    aectest::SceneSpec sp;
    sp.seconds = 6;
    sp.far_talk = {{0.0, 3.0}, {4.5, 6.0}};
    sp.near_talk = {};
    sp.near_alone = sp.double_talk = {0, 0};
    sp.noise = 1;
    const Scene s(sp);
    const auto out = aectest::run_pipeline(s, QV_AEC_MODE_AEC, 0);
    const double before = aectest::erle_db(s, out, 0, 2.0, 3.0), after = aectest::erle_db(s, out, 0, 4.5, 5.5);
    std::printf("before the pause %.1f dB, after it %.1f dB\n", before, after);
    EXPECT_GE(before, 15.0);
    EXPECT_GE(after, before - 3.0);
}

TEST(EchoPath, CancellerOnly) {
    const aectest::Figures f = run_and_measure(QV_AEC_MODE_AEC);
    EXPECT_GE(f.erle_db, 15.0);
    EXPECT_LE(std::fabs(f.near_only_db), 1.0);
    EXPECT_GE(f.dt_gain, 0.9);
    EXPECT_LE(f.dt_residual_db, -15.0);
}

}  // namespace
