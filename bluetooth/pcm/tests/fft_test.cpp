// Real FFT: packed order, 1/L scaling and the round trip against a naive DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "aec_test_util.h"

namespace {

// Owns the transform's configuration for one test. d is null when the length is refused, so check
// it before use.
struct Dft {
    explicit Dft(int L) : d(qvr_dft_init(L, aectest::libc_mem())) {}
    ~Dft() { qvr_dft_finish(d); }
    qvr_dft *d;
};

std::vector<float> random_frame(int L, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-20000.0f, 20000.0f);
    std::vector<float> x(L);
    for (auto &v : x) v = u(rng);
    return x;
}

// Naive DFT in double, scaled by 1/L, in the packed layout.
std::vector<double> naive_packed(const std::vector<float> &x) {
    const int L = static_cast<int>(x.size());
    std::vector<double> out(L);
    // Real input makes the upper half of the spectrum a mirror image, so bins 0 to L/2 are enough.
    for (int k = 0; k <= L / 2; ++k) {
        double re = 0, im = 0;
        for (int t = 0; t < L; ++t) {
            const double ph = -2.0 * M_PI * static_cast<double>(k) * t / L;
            re += x[t] * std::cos(ph);
            im += x[t] * std::sin(ph);
        }
        re /= L;
        im /= L;
        // Bins 0 and L/2 have no imaginary part and take one slot each. For L = 4 the order is
        // re0, re1, im1, re2; for L = 2 only the two real slots exist.
        if (k == 0)
            out[0] = re;
        else if (k == L / 2)
            out[L - 1] = re;
        else {
            out[2 * k - 1] = re;
            out[2 * k] = im;
        }
    }
    return out;
}

class FftLength : public ::testing::TestWithParam<int> {};

TEST_P(FftLength, MatchesNaiveDftAndRoundTrips) {
    const int L = GetParam();
    Dft dft(L);
    ASSERT_NE(dft.d, nullptr);
    // Seeding with the length repeats the same frame on every run.
    const auto x = random_frame(L, static_cast<unsigned>(L));
    std::vector<float> X(L), back(L);
    qvr_dft_process(dft.d, x.data(), X.data());
    const auto ref = naive_packed(x);
    double peak = 0;
    for (double v : ref) peak = std::max(peak, std::fabs(v));
    // The tolerance grows with the largest bin, as float rounding error does, and the constant
    // covers bins near zero.
    for (int i = 0; i < L; ++i) ASSERT_NEAR(X[i], ref[i], 2e-5 * peak + 1e-3) << "L=" << L << " element " << i;

    qvr_idft_process(dft.d, X.data(), back.data());
    // The forward transform already divided by L, so the inverse must return x with no further
    // scaling.
    for (int i = 0; i < L; ++i) ASSERT_NEAR(back[i], x[i], 0.05) << "L=" << L << " sample " << i;
}

// 320 and 640 are the pipeline's; 6 and 42 bring radix 3 and the generic radix 7;
// 2 and 4 are the smallest; 34 gives a radix-17 stage.
INSTANTIATE_TEST_SUITE_P(Lengths, FftLength, ::testing::Values(2, 4, 6, 20, 42, 34, 160, 320, 640, 960));

TEST(Fft, ImpulseAndConstant) {
    for (int L : {320, 640}) {
        Dft dft(L);
        std::vector<float> x(L, 0.0f), X(L);
        // An impulse at sample 0 has the same real value in every bin, 1/320 = 0.003125 for L =
        // 320, and no imaginary part.
        x[0] = 1.0f;
        qvr_dft_process(dft.d, x.data(), X.data());
        for (int k = 1; k < L / 2; ++k) {
            EXPECT_NEAR(X[2 * k - 1], 1.0f / L, 1e-7);
            EXPECT_NEAR(X[2 * k], 0.0f, 1e-7);
        }
        EXPECT_NEAR(X[0], 1.0f / L, 1e-7);
        EXPECT_NEAR(X[L - 1], 1.0f / L, 1e-7);

        // A constant lands wholly in bin 0, and the 1/L scaling makes that bin the constant
        // itself.
        std::fill(x.begin(), x.end(), 123.5f);
        qvr_dft_process(dft.d, x.data(), X.data());
        EXPECT_NEAR(X[0], 123.5f, 1e-3);
        for (int i = 1; i < L; ++i) EXPECT_NEAR(X[i], 0.0f, 1e-3);
    }
}

TEST(Fft, OddOrBadLengthGivesNoConfiguration) {
    const auto mem = aectest::libc_mem();
    // Covers odd lengths as well as zero and a negative even one, which a parity test alone would
    // let through.
    for (int L : {1, 3, 321, 0, -4}) {
        EXPECT_EQ(qvr_dft_alloc(L, 0, mem), nullptr) << L;
        EXPECT_EQ(qvr_dft_init(L, mem), nullptr) << L;
    }
}

TEST(Fft, FactorsOfThePipelineLengths) {
    const auto mem = aectest::libc_mem();
    qvr_rfft *c = qvr_dft_alloc(640, 0, mem);
    ASSERT_NE(c, nullptr);
    // Pairs of radix and remaining length. The first pair multiplies to 320, half of 640, because
    // the real transform runs on a complex one of half the length; then 80 = 4 * 20, 20 = 4 * 5
    // and 5 = 5 * 1.
    EXPECT_EQ(std::vector<int>(c->cfg.factors, c->cfg.factors + 8), (std::vector<int>{4, 80, 4, 20, 4, 5, 5, 1}));
    qvr_dft_free(c, mem);
    c = qvr_dft_alloc(320, 1, mem);
    ASSERT_NE(c, nullptr);
    // Half of 320 is 160 = 4 * 40, then 40 = 4 * 10; 10 has no factor 4 left, so a radix 2 stage
    // follows before the 5.
    EXPECT_EQ(std::vector<int>(c->cfg.factors, c->cfg.factors + 8), (std::vector<int>{4, 40, 4, 10, 2, 5, 5, 1}));
    qvr_dft_free(c, mem);
}

}  // namespace
