// The stages one by one: detectors, gain adaptation, filterbank, canceller,
// suppressor and comfort noise.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec_test_util.h"
#include "echo_scene.h"

namespace {

using aectest::libc_mem;

// Passing f * n as offset continues the phase from frame to frame, so consecutive frames join into
// one tone without a jump at the seams.
std::vector<int16_t> tone(int n, double freq, double rate, double amp, int offset = 0) {
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * (i + offset) / rate)));
    return x;
}

// ---- Time-domain detector ----

TEST(SpeechDetector, DigitalSilenceSettlesTheFloorAt40) {
    vad_state s;
    vad_init(&s);
    std::vector<int16_t> zeros(320, 0);
    // Starting from -1 makes the zero check below prove that the detector writes the level even
    // for silence.
    int32_t level = -1;
    for (int f = 0; f < 250; ++f) {
        ASSERT_EQ(detect_speech_activity(&s, zeros.data(), 320, &level), 0) << f;
        ASSERT_EQ(s.floor, 40);
        ASSERT_EQ(level, 0);
    }
    EXPECT_EQ(s.peak, 0);
    EXPECT_EQ(s.smooth, 0);
}

TEST(SpeechDetector, ClickIsNotSpeechButAToneIs) {
    vad_state s;
    vad_init(&s);
    std::vector<int16_t> zeros(160, 0);
    for (int f = 0; f < 5; ++f) detect_speech_activity_v2(&s, zeros.data(), 160);
    std::vector<int16_t> click(160, 0);
    click[40] = 100;  // lifts the smooth envelope by one hundredth: a single sample above 2.5 x floor
    EXPECT_EQ(detect_speech_activity_v2(&s, click.data(), 160), 0);
    // The same state carries on, so these silent frames separate the click from the tone that
    // follows.
    for (int f = 0; f < 5; ++f) detect_speech_activity_v2(&s, zeros.data(), 160);
    const auto t = tone(160, 1000, 8000, 3000);
    EXPECT_EQ(detect_speech_activity_v2(&s, t.data(), 160), 1);

    vad_state f;
    vad_init(&f);
    // 50 Hz at 16000 Hz has a period of 320 samples, exactly one frame, so feeding the same frame
    // three times is still a continuous hum.
    const auto hum = tone(320, 50, 16000, 20000);  // the high-pass takes the hum away
    int32_t level = 0;
    for (int i = 0; i < 3; ++i) detect_speech_activity(&f, hum.data(), 320, &level);
    const auto voice = tone(320, 1000, 16000, 5000);
    EXPECT_EQ(detect_speech_activity(&f, voice.data(), 320, &level), 1);
    EXPECT_GT(level, 1000);
}

// ---- Long-term spectral divergence ----

TEST(Ltsd, SpeechForTheFirst20FramesThenByDivergence) {
    QV_AEC_Params p = aectest::device_params();
    ltsd_state *s = wind_block_init(320, &p, libc_mem());
    ASSERT_NE(s, nullptr);
    std::vector<float> quiet(640, 0.0f), loud(640, 0.0f);
    // Odd indices are the real parts in the packed spectrum these stages use: bin 0 at index 0,
    // bin k at 2k - 1 (real) and 2k (imaginary).
    for (int i = 1; i < 640; i += 2) quiet[i] = 1.0f;  // flat low noise
    // The input is quiet, yet the answer has to be 1 for the whole start-up phase, while the
    // detector is still learning its noise estimate.
    for (int f = 0; f < 20; ++f) {
        vad_output(s, quiet.data(), 320);
        ASSERT_EQ(s->last_decision, 1) << f;
    }
    EXPECT_EQ(s->initialised, 1);
    // Only the decision after the tenth frame is checked, so the detector may take some frames to
    // let go of speech.
    for (int f = 0; f < 10; ++f) vad_output(s, quiet.data(), 320);
    EXPECT_EQ(s->last_decision, 0);
    // Indices 1 to 199 raise bins 1 to 100 to thirty times the noise amplitude, about 29.5 dB. One
    // such frame must be enough to switch the decision back.
    for (int i = 1; i < 200; i += 2) loud[i] = 30.0f;
    vad_output(s, loud.data(), 320);
    EXPECT_EQ(s->last_decision, 1);
    wind_block_finish(s);
}

// ---- Near-end gain adaptation ----

struct AecFixture : ::testing::Test {
    aec_state *st = nullptr;
    // A filter length of 1600 samples in frames of 320 gives five blocks; lengths that do not
    // divide evenly round up, as CancellerShape checks.
    void SetUp() override { ASSERT_EQ(aec_init(&st, 320, 1600, libc_mem(), 100, 16000), 0); }
    void TearDown() override { aec_finish(st); }
    // In a constant frame the mean magnitude equals the value itself, so the near-to-far ratio can
    // be read off directly: 1200 against 1000 is 1.2.
    std::vector<int16_t> level(int v) { return std::vector<int16_t>(320, static_cast<int16_t>(v)); }
};

using GainAdaptation = AecFixture;

TEST_F(GainAdaptation, LoudEchoFiveTimesHalvesTheNesGain) {
    const auto far = level(1000), near = level(1200), zero = level(0);
    // Each event takes two calls. The first gathers levels while the far end talks, the second,
    // with both flags 0, evaluates them. Four evaluations leave the gain at 100; the fifth halves
    // it to 50 and takes the counter back to 0.
    for (int ev = 1; ev <= 5; ++ev) {
        prev_agc_process(st, far.data(), near.data(), 1, 0);  // far end alone, echo louder than far
        EXPECT_EQ(st->nes_gain, 100);
        prev_agc_process(st, zero.data(), zero.data(), 0, 0);  // nobody talks: evaluate
        EXPECT_EQ(st->nes_gain, ev == 5 ? 50 : 100) << ev;
    }
    EXPECT_EQ(st->agc_counter, 0);
}

TEST_F(GainAdaptation, AlternatingEvaluationsLeaveTheGainAlone) {
    const auto far = level(1000), loud_near = level(1200), quiet = level(-2000), soft_near = level(700);
    const auto zero = level(0);
    // Odd rounds use a ratio of 1.2, even rounds 700 / 2000 = 0.35, so the votes pull in opposite
    // directions and cancel. Each kind occurs ten times; if votes added up without cancelling,
    // five of one kind would already move the gain.
    for (int ev = 0; ev < 20; ++ev) {
        if (ev % 2)
            prev_agc_process(st, far.data(), loud_near.data(), 1, 0);
        else
            prev_agc_process(st, quiet.data(), soft_near.data(), 1, 0);
        prev_agc_process(st, zero.data(), zero.data(), 0, 0);
        ASSERT_GE(st->agc_counter, -1);
        ASSERT_LE(st->agc_counter, 1);
    }
    EXPECT_EQ(st->nes_gain, 100);
}

// ---- Filterbank ----

TEST(Filterbank, EndBandsAndPartitionOfUnity) {
    for (auto [rate, len] : {std::pair{16000, 320}, std::pair{8000, 160}}) {
        filterbank *b = filterbank_new(24, rate, len, libc_mem());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->bank_left[0], 0);
        // Bin 0 lies wholly in band 0, so its left weight is 1. The last bin falls between the top
        // two bands, 22 and 23.
        EXPECT_FLOAT_EQ(b->filter_left[0], 1.0f);
        EXPECT_EQ(b->bank_left[len - 1], 22);
        EXPECT_EQ(b->bank_right[len - 1], 23);
        std::vector<float> bands(24, 1.0f), bins(len);
        // Spreading bands that are all 1 must give 1 in each bin, which holds only if the left and
        // right weights of a bin add up to 1.
        filterbank_compute_psd16(b, bands.data(), bins.data());
        for (float v : bins) ASSERT_NEAR(v, 1.0f, 1e-5);
        std::vector<float> ones(len, 1.0f);
        // The opposite direction: each bin's energy is split between two bands, so the band total
        // must equal the number of bins. Less would mean lost energy, more would mean energy
        // counted twice.
        filterbank_compute_bank32(b, ones.data(), bands.data());
        float total = 0;
        for (float v : bands) total += v;
        EXPECT_NEAR(total, static_cast<float>(len), 1e-3);
        filterbank_destroy(b);
    }
}

// ---- Echo canceller ----

using Canceller = AecFixture;

TEST_F(Canceller, SilentFarEndPassesTheNotchedNearEnd) {
    int r = 16000;
    aec_control(st, 24, &r);
    int len = 0;
    // Request 27 reads back the filter length given to aec_init, and a request number the
    // canceller does not know answers -1.
    ASSERT_EQ(aec_control(st, 27, &len), 0);
    EXPECT_EQ(len, 1600);
    EXPECT_EQ(aec_control(st, 99, &len), -1);
    const auto zero = level(0);
    std::vector<int16_t> out(320);
    double m0 = 0, m1 = 0;
    // Reference model of the notch in double precision: den = 0.964324 + 0.7 * 0.000324 =
    // 0.964551. Its two memories, m0 and m1, live outside the frame loop because the filter runs
    // on across frames.
    const double rad = 0.982, den = rad * rad + 0.7 * (1 - rad) * (1 - rad);
    for (int f = 0; f < 50; ++f) {
        const auto near = tone(320, 440, 16000, 6000, f * 320);
        aec_process(st, near.data(), zero.data(), out.data());
        for (int i = 0; i < 320; ++i) {
            const double v = near[i], u = v + m0, o = rad * u;
            // m0 must be updated before m1, since it needs the m1 of the previous sample. The
            // recursion has a double zero at 0 Hz, so a constant input dies away to 0.
            m0 = m1 + 2 * (o - v);
            m1 = v - den * u;
            // The tolerance leaves room for the canceller's output being a whole int16 sample
            // while the model's is not.
            ASSERT_NEAR(out[i], o, 1.5) << f << "," << i;
        }
    }
    // With a silent far end there is no echo to learn from, so the filter must not count as
    // adapted.
    EXPECT_EQ(st->adapted, 0);
}

// The DC notch takes the offset away but not a low voice's fundamental.
TEST_F(Canceller, NotchRemovesTheOffsetAndSparesTheVoiceBand) {
    const auto zero = level(0);
    std::vector<int16_t> out(320);
    double in_e = 0, out_e = 0, out_sum = 0;
    for (int f = 0; f < 100; ++f) {
        auto near = tone(320, 110, 16000, 6000, f * 320);
        // The peak becomes 9000, well inside the int16 range, so no clipping disturbs the
        // measurement.
        for (auto &v : near) v = static_cast<int16_t>(v + 3000);
        aec_process(st, near.data(), zero.data(), out.data());
        if (f < 50) continue;  // the notch settles
        // The 50 measured frames are 16000 samples, one second, which holds exactly 110 periods of
        // the tone. The sine therefore sums to zero and the mean of the output is only what is
        // left of the offset.
        for (int i = 0; i < 320; ++i) {
            // Same phase as the input but without the offset, so in_e is the energy of the voice
            // band alone.
            const double t = 6000 * std::sin(2 * M_PI * 110 * (f * 320 + i) / 16000.0);
            in_e += t * t;
            out_e += static_cast<double>(out[i]) * out[i];
            out_sum += out[i];
        }
    }
    // 30 out of 3000 means that at most one hundredth of the offset, -40 dB, may remain.
    EXPECT_LT(std::fabs(out_sum / (50 * 320)), 30.0);                 // of an offset of 3000
    EXPECT_GT(10 * std::log10(out_e / in_e), -1.0);                   // 110 Hz kept within 1 dB
}

TEST_F(Canceller, NearFullScaleHoldsTheUpdate) {
    auto near = level(0);
    // One sample near full scale is enough to mark the whole frame, and the next quiet frame
    // releases the hold again.
    near[10] = 32000;
    const auto zero = level(0);
    std::vector<int16_t> out(320);
    aec_process(st, near.data(), zero.data(), out.data());
    EXPECT_EQ(st->sat_hold, 1);
    aec_process(st, zero.data(), zero.data(), out.data());
    EXPECT_EQ(st->sat_hold, 0);
}

TEST_F(Canceller, AbsurdErrorEnergySilencesAndResetsInTheSameFrame) {
    std::vector<int16_t> out(320);
    // Twenty frames with an echo at half the far-end amplitude get the counters moving; without
    // that, the zeros checked after the reset would prove nothing.
    for (int f = 0; f < 20; ++f) {
        const auto far = tone(320, 300, 16000, 8000, f * 320);
        const auto near = tone(320, 300, 16000, 4000, f * 320);
        aec_process(st, near.data(), far.data(), out.data());
    }
    ASSERT_GT(st->frame_counter, 0);
    for (int i = 0; i < st->M * st->L; ++i) st->W[i] = 1e12f;  // a diverged filter
    // Frame 20 continues both tones in phase, so the overwritten weights are the only thing
    // unusual about this frame.
    const auto far = tone(320, 300, 16000, 8000, 20 * 320);
    const auto near = tone(320, 300, 16000, 4000, 20 * 320);
    aec_process(st, near.data(), far.data(), out.data());
    // The output must be silent in the very call that meets the huge error, not one frame later,
    // or a burst would get through.
    for (int16_t v : out) ASSERT_EQ(v, 0);
    EXPECT_EQ(st->frame_counter, 0);
    EXPECT_EQ(st->fail_score, 0);
    EXPECT_EQ(st->adapted, 0);
    for (int i = 0; i < st->M * st->L; ++i) ASSERT_EQ(st->W[i], 0.0f);
}

TEST(CancellerShape, BlockCountAndSingleBlock) {
    aec_state *st = nullptr;
    // 100 samples are less than one frame of 160 and still get one block. The 30 frames that
    // follow assert nothing and just exercise the single-block path.
    ASSERT_EQ(aec_init(&st, 160, 100, libc_mem(), 100, 8000), 0);
    EXPECT_EQ(st->M, 1);
    EXPECT_EQ(get_vad_size(st), 160);
    std::vector<int16_t> out(160);
    for (int f = 0; f < 30; ++f) {
        const auto far = tone(160, 300, 8000, 8000, f * 160);
        aec_process(st, far.data(), far.data(), out.data());
    }
    aec_finish(st);
    ASSERT_EQ(aec_init(&st, 320, 1601, libc_mem(), 100, 16000), 0);
    // 1601 / 320 is slightly over 5, so one extra sample costs a sixth block.
    EXPECT_EQ(st->M, 6);
    float sum = 0;
    for (int j = 0; j < st->M; ++j) sum += st->prop[j];
    // The step proportions of the blocks share a fixed total of 0.8, with the first block getting
    // more than the last.
    EXPECT_NEAR(sum, 0.8f, 1e-5);
    EXPECT_GT(st->prop[0], st->prop[5]);
    aec_finish(st);
}

// ---- Noise suppressor ----

struct NsFixture : ::testing::Test {
    ns_state *ns = nullptr;
    // Called from the test body rather than from SetUp, so a test can alter the parameters before
    // the state is built.
    void make(QV_AEC_Params p) { ASSERT_EQ(noise_suppress_init(&ns, p.frame_len, p.sample_rate, &p, libc_mem()), 0); }
    void TearDown() override { noise_suppress_finish(ns); }
};

using NoiseSuppressor = NsFixture;

TEST_F(NoiseSuppressor, SilenceInSilenceOut) {
    make(aectest::device_params());
    std::vector<int16_t> x(320);
    for (int f = 0; f < 60; ++f) {
        // The suppressor works in place, so the frame has to be refilled before each call.
        std::fill(x.begin(), x.end(), 0);
        EXPECT_EQ(noise_suppress_process(ns, x.data()), 0);
        for (int16_t v : x) ASSERT_EQ(v, 0);
    }
}

TEST_F(NoiseSuppressor, GainFloorOnNoiseIsAbout0178) {
    make(aectest::device_params());
    EXPECT_EQ(ns->out_level, 6000);
    aectest::Lcg rng(5);
    std::vector<int16_t> x(320);
    for (int f = 0; f < 150; ++f) {
        for (auto &v : x) v = static_cast<int16_t>(3000 * rng.centred());
        noise_suppress_process(ns, x.data());
    }
    // 0.178 is -15 dB as an amplitude: 10^(-15/20) = 0.1778. The 150 noise frames give the
    // estimate time to settle before the floor is read.
    for (int k = 20; k < 300; k += 20) EXPECT_NEAR(ns->gain_floor[k], 0.178f, 0.005f) << k;
}

TEST(NoiseSuppressorLevels, OutputLevelThreshold) {
    // From -27 to -15 dB the level rises by 500 per dB: (-20 + 27) * 500 = 3500 and (-15 + 27) *
    // 500 = 6000. At -27 and below it is 0, and above -15 it climbs faster, 5 dB adding 5000.
    const std::pair<int, int> cases[] = {{-15, 6000}, {-20, 3500}, {-27, 0}, {-40, 0}, {0, 20000}, {-10, 11000}};
    for (auto [db, lvl] : cases) EXPECT_EQ(ns_output_level(db), lvl) << db;
    // Two ranges with different formulas: a small argument follows an inverse square root (0.5
    // gives about 1.443), a large one approaches 1 (12 gives 1.0108).
    EXPECT_NEAR(hypergeom_gain(0.5f), 1.02017f / std::sqrt(0.5001f), 1e-5);
    EXPECT_NEAR(hypergeom_gain(12.0f), 1.0f + 0.1296f / 12.0f, 1e-6);
}

// Two suppressors fed the same two tones, one with the low shelf: the 50 Hz tone
// comes out at half the amplitude, the 1 kHz tone unchanged.
TEST(NoiseSuppressorShelf, HalvesTheFirstFourBins) {
    QV_AEC_Params with = aectest::device_params(), without = with;
    with.shelf_hz = 100;
    with.shelf_gain = 50;
    ns_state *a = nullptr, *b = nullptr;
    ASSERT_EQ(noise_suppress_init(&a, 320, 16000, &with, libc_mem()), 0);
    ASSERT_EQ(noise_suppress_init(&b, 320, 16000, &without, libc_mem()), 0);
    // The suppressor's bins are rate / 2N = 16000 / 640 = 25 Hz wide, so a corner of 100 Hz covers
    // 4 bins and, further down, 200 Hz covers 8.
    EXPECT_EQ(a->shelf_bins, 4);
    std::vector<float> acc_a(2, 0.0), acc_b(2, 0.0);
    qvr_dft *dft = qvr_dft_init(320, libc_mem());
    std::vector<float> fa(320), fb(320), Xa(320), Xb(320);
    for (int f = 0; f < 60; ++f) {
        std::vector<int16_t> x(320);
        for (int i = 0; i < 320; ++i) {
            const double t = (f * 320 + i) / 16000.0;
            x[i] = static_cast<int16_t>(std::lround(6000 * std::sin(2 * M_PI * 50 * t) + 6000 * std::sin(2 * M_PI * 1000 * t)));
        }
        // Processing is in place, so each suppressor needs its own copy of the same input.
        auto y = x;
        noise_suppress_process(a, x.data());
        noise_suppress_process(b, y.data());
        if (f < 40) continue;
        for (int i = 0; i < 320; ++i) fa[i] = x[i], fb[i] = y[i];
        // A frame of 320 samples holds one whole period of 50 Hz and twenty of 1 kHz, so each tone
        // falls into a single bin and does not leak into the other.
        qvr_dft_process(dft, fa.data(), Xa.data());
        qvr_dft_process(dft, fb.data(), Xb.data());
        for (int j = 0; j < 2; ++j) {
            const int k = j == 0 ? 1 : 20;  // 50 Hz and 1 kHz in 50 Hz bins of a 320-point transform
            acc_a[j] += std::hypot(Xa[2 * k - 1], Xa[2 * k]);
            acc_b[j] += std::hypot(Xb[2 * k - 1], Xb[2 * k]);
        }
    }
    // Dividing by the suppressor without a shelf cancels whatever gain both apply, leaving only
    // the effect of the shelf.
    EXPECT_NEAR(acc_a[0] / acc_b[0], 0.5, 0.05);
    EXPECT_NEAR(acc_a[1] / acc_b[1], 1.0, 0.05);
    // A refused corner returns -2 and must leave the earlier bin count in force.
    EXPECT_EQ(ns_set_shelf_corner(a, 301, 16000, 320), -2);
    EXPECT_EQ(a->shelf_bins, 4);
    EXPECT_EQ(ns_set_shelf_corner(a, 100, 100, 320), -2);  // rate below 2N: no bin width
    EXPECT_EQ(a->shelf_bins, 4);
    EXPECT_EQ(ns_set_shelf_corner(a, 200, 16000, 320), 0);
    EXPECT_EQ(a->shelf_bins, 8);
    qvr_dft_finish(dft);
    noise_suppress_finish(a);
    noise_suppress_finish(b);
}

// Spectral placement with a fourfold output gain drives overlap-add past full
// scale: samples clip with their sign kept instead of wrapping around.
TEST(NoiseSuppressorSynthesis, SaturatesInsteadOfWrapping) {
    QV_AEC_Params p = aectest::device_params();
    ns_state *plain = nullptr, *loud = nullptr;
    ASSERT_EQ(noise_suppress_init(&plain, 320, 16000, &p, libc_mem()), 0);
    ASSERT_EQ(noise_suppress_init(&loud, 320, 16000, &p, libc_mem()), 0);
    int clipped = 0, checked = 0;
    aectest::Lcg rng(3);
    for (int f = 0; f < 24; ++f) {
        // Low noise first, so the sudden tone is kept near unit gain.
        std::vector<int16_t> x = tone(320, 500, 16000, f < 20 ? 0 : 20000, f * 320);
        for (auto &v : x) v = static_cast<int16_t>(v + 100 * rng.centred());
        // Copied after the noise was added, so both suppressors see identical samples and differ
        // only in output gain.
        std::vector<int16_t> y = x;
        plain->dap_mode = loud->dap_mode = 2;
        set_amp_gain(plain, 100, 100);
        set_amp_gain(loud, 400, 100);
        noise_suppress_process(plain, x.data());
        noise_suppress_process(loud, y.data());
        for (int i = 0; i < 320; ++i) {
            // Samples near zero crossings say little about the sign. From 10000 up, a fourfold
            // gain asks for at least 40000, beyond 32767.
            if (std::abs(x[i]) < 10000) continue;
            ++checked;
            // Wrapped around, 40000 would become -25536, so a flipped sign gives the fault away.
            ASSERT_EQ(x[i] > 0, y[i] > 0) << f << "," << i;
            ASSERT_GE(std::abs(y[i]), std::abs(x[i]));
            if (y[i] == 32767 || y[i] == -32768) ++clipped;
        }
    }
    // Guards against an empty check: the loop skips quiet samples, so without these counts it
    // could pass having compared nothing or having clipped nothing.
    EXPECT_GT(checked, 100);
    EXPECT_GT(clipped, 50);
    noise_suppress_finish(plain);
    noise_suppress_finish(loud);
}

// ---- Comfort noise ----

TEST(ComfortNoise, RepeatsFromItsSeeds) {
    // The reset takes no state argument: the generator's seeds are shared, and any earlier use
    // would shift the sequence.
    cng_reset_seeds();
    std::vector<float> a(640), b(640);
    cng_generate(a.data(), 640);
    cng_reset_seeds();
    cng_generate(b.data(), 640);
    EXPECT_EQ(a, b);
    // s1 = 171, s2 = 1720000 mod 30307, s3 = 510000 mod 30323; product low 32 bits >> 16, - 32768, as int16.
    const int64_t s1 = 171, s2 = 1720000 % 30307, s3 = 510000 % 30323;
    // Worked through: 171 * 22808 * 24832 = 96848971776, whose low 32 bits are 2359691264. As a
    // signed value shifted right by 16 that is -29530; less 32768 it is -62298, which wraps to
    // 3238 as int16.
    const auto w = static_cast<int32_t>(static_cast<uint32_t>(s1 * s2 * s3));
    const auto v = static_cast<int16_t>((w >> 16) - 32768);
    EXPECT_FLOAT_EQ(a[0], v / 1024.0f);
    EXPECT_FLOAT_EQ(a[0], 3238 / 1024.0f);
    float mn = 0, mx = 0;
    for (float s : a) mn = std::min(mn, s), mx = std::max(mx, s);
    // An int16 divided by 1024 lies between -32 and 32, so reaching past 20 on both sides shows
    // that the noise uses most of its range.
    EXPECT_LT(mn, -20.0f);
    EXPECT_GT(mx, 20.0f);
}

TEST(ComfortNoise, FillsOnlyQuietBins) {
    cng_state *c = nullptr;
    ASSERT_EQ(cng_init(&c, 640, 100, libc_mem()), 0);
    // The shape falls in a straight line, 1 - k / 321 with 321 = 640 / 2 + 1: about 0.997 at bin 1
    // and 0.003 at bin 320.
    EXPECT_NEAR(c->shape[1], 1.0f - 1.0f / 321, 1e-6);
    EXPECT_NEAR(c->shape[320], 1.0f - 320.0f / 321, 1e-6);
    std::vector<float> X(640, 0.0f);
    X[2 * 5 - 1] = 1000.0f;  // a loud bin stays
    cng_process_flt(c, X.data());
    EXPECT_EQ(X[2 * 5 - 1], 1000.0f);
    // Bin 0 stays empty: comfort noise must not add an offset to the signal.
    EXPECT_EQ(X[0], 0.0f);
    int filled = 0;
    for (int k = 1; k < 320; ++k)
        if (X[2 * k - 1] != 0 || X[2 * k] != 0) ++filled;
    // 319 bins are counted and the loud one is among them. The bound leaves room for bins that
    // receive no noise.
    EXPECT_GT(filled, 250);
    cng_finish(c);
    // An odd transform size has no middle bin and is refused.
    EXPECT_EQ(cng_init(&c, 641, 100, libc_mem()), -1);
}

}  // namespace
