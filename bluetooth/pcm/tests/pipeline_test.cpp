// The exported interface: set-up and its failures, the frame pipeline's gain
// stages, dither, controls, hook use and the library's exported names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "aec_test_util.h"

namespace {

using aectest::HookCounter;

// Values are uniform over -amp to amp with both ends included, so amp may be at most 32767 if the
// cast is to keep them. The same seed gives the same frame again, which makes a failing frame
// number enough to repeat a case.
std::vector<int16_t> noise(int n, unsigned seed, int amp) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(-amp, amp);
    std::vector<int16_t> x(n);
    for (auto &v : x) v = static_cast<int16_t>(u(rng));
    return x;
}

// offset is the index of the first sample in the whole signal. Passing f * n for frame f keeps the
// phase continuous from one frame to the next: with n = 320, frame 1 starts at sample 320, so
// there is no click at the joins. amp must stay within the 16-bit range.
std::vector<int16_t> sine(int n, double freq, double amp, int offset, double rate = 16000) {
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * (i + offset) / rate)));
    return x;
}

// Ties one handle to a scope, so a test that leaves early through an ASSERT still releases it.
// Keep one object per handle, since the destructor of a copy would finish the same handle again.
struct Instance {
    QV_AEC_Instance *h = nullptr;
    explicit Instance(QV_AEC_Params p, QV_AEC_Hooks hooks = aectest::libc_hooks()) {
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // permit. After a failed Init the test body therefore still runs.
        EXPECT_EQ(QV_AEC_Init(&h, p, hooks), 0);
    }
    ~Instance() { QV_AEC_Finish(h); }
    // Gives the live record inside the instance, not the p that was passed in, so a test can see
    // what a control call wrote there.
    QV_AEC_Params &params() { return h->params; }
};

TEST(Pipeline, BypassOutputEqualsNearFrame) {
    for (int rate : {16000, 8000}) {
        QV_AEC_Params p = aectest::device_params(rate);
        // This replaces the whole flag word, so whatever flags device_params sets are dropped.
        p.flags = QV_AEC_MODE_BYPASS;
        Instance inst(p);
        const int N = p.frame_len;
        for (int f = 0; f < 20; ++f) {
            // Near and far use different seeds, so far signal leaking into the output would show
            // up. Near peaks reach 32767, which the limiter would pull down to 29127, so equality
            // also shows that no limiting takes place on this path.
            const auto near = noise(N, f, 32767);
            auto far = noise(N, 100 + f, 20000);
            std::vector<int16_t> out(N);
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
            ASSERT_EQ(out, near) << rate << " frame " << f;
        }
    }
}

// Up to the knee at 26214 values pass unchanged. Above it the result is (466049 * x + 15270887066)
// >> 20, a slope of about 0.44: 30000 gives 29252357066 >> 20 = 27897. Larger inputs are held at
// the result for 32767, which is 29127, and negative inputs mirror positive ones.
TEST(Pipeline, SoftLimiterTable) {
    const std::pair<int64_t, int> cases[] = {
        {0, 0},           {26214, 26214},   {26215, 26214},   {26216, 26215},   {30000, 27897},
        {32767, 29127},   {32768, 29127},   {100000, 29127},  {-26214, -26214}, {-26216, -26215},
        {-32767, -29127}, {-32768, -29127}, {-100000, -29127}};
    for (auto [in, out] : cases) EXPECT_EQ(qv_soft_limit(in), out) << in;
}

// Output gain 200 in bypass: the near frame doubled (82/8192 per percent) and limited.
TEST(Pipeline, OutputGainAndLimiterInTheFrame) {
    // The gain factor is 200 * 82 / 8192 = 2.00195, slightly more than two, which is why 13000
    // becomes 26025 and not 26000. The samples are chosen to land below the knee, on the
    // compressed slope and past full scale, in both signs.
    QV_AEC_Params p = aectest::device_params();
    p.flags = QV_AEC_MODE_BYPASS | QV_AEC_F_NO_NES_ADAPT;
    p.out_gain = 200;
    Instance inst(p);
    std::vector<int16_t> near(320, 0), far(320, 0), out(320);
    near[0] = 16384;   // 32800 before limiting
    near[1] = 13000;   // 26025: below the knee
    near[2] = -16384;
    near[3] = 14000;   // 28027: compressed
    near[4] = 1;
    QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
    EXPECT_EQ(out[0], 29127);
    EXPECT_EQ(out[1], 26025);
    EXPECT_EQ(out[2], -29127);
    // The limiter's line is written out here so that the frame path is held to the same integer
    // arithmetic as the table above: 28332842389 >> 20 = 27020. The LL suffixes matter, because
    // the product does not fit in 32 bits.
    EXPECT_EQ(out[3], (466049LL * 28027 + 15270887066LL) >> 20);
    EXPECT_EQ(out[4], 2);
}

// Mean power per sample in dB, relative to an amplitude of 1. x must not be empty, and pure
// silence gives minus infinity, so use it only on frames that carry signal.
double level_db(const std::vector<int16_t> &x) { return 10 * std::log10(aectest::energy(x.data(), x.size()) / x.size()); }

// NES gain 50 halves the input and the output gain doubles it back: the level through
// the canceller stays where NES gain 100 puts it.
TEST(Pipeline, HalvedNesGainKeepsTheLevelThroughTheCanceller) {
    double lv[2];
    int idx = 0;
    // The order matters: index 0 of lv holds the result for gain 100, which serves as the
    // reference for gain 50.
    for (int g : {100, 50}) {
        QV_AEC_Params p = aectest::device_params();
        p.flags = QV_AEC_MODE_AEC;
        p.nes_gain = g;
        Instance inst(p);
        // A silent far end leaves no echo to cancel, so any change in level comes from the gain
        // stages or from the canceller harming the near signal.
        std::vector<int16_t> far(320, 0), out(320), all;
        for (int f = 0; f < 40; ++f) {
            const auto near = sine(320, 1000, 8000, f * 320);
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
            // The first 20 frames are left out so that start-up does not count. The remaining 6400
            // samples hold exactly 400 periods of the 1000 Hz tone, so no partial period distorts
            // the average.
            if (f >= 20) all.insert(all.end(), out.begin(), out.end());
        }
        // Control 4 returns the NES gain as its result; the third argument plays no part in it.
        EXPECT_EQ(QV_AEC_Control(inst.h, 4, 0), g);
        lv[idx++] = level_db(all);
    }
    // The mean square of a sine is half its squared amplitude, here 32000000, or about 75.05 dB.
    const double ref = 10 * std::log10(8000.0 * 8000.0 / 2);
    EXPECT_NEAR(lv[0], ref, 0.3);
    EXPECT_NEAR(lv[1], lv[0], 0.1);
}

TEST(Pipeline, NoHookCallsAcrossTenSecondsOfFrames) {
    // Each flag set takes a different route through the stages, so an allocation, copy or fill
    // made only by one optional stage is still noticed.
    for (int flags : {QV_AEC_MODE_AEC_NS | QV_AEC_F_FAR_DITHER | QV_AEC_F_OUT_DITHER | QV_AEC_F_CNG,
                      QV_AEC_MODE_AEC_NS | QV_AEC_F_EXPANSION, QV_AEC_MODE_NS, QV_AEC_MODE_AEC}) {
        HookCounter::reset();
        QV_AEC_Params p = aectest::device_params();
        p.flags = flags;
        // Gains other than 100 make sure the scaling steps have real work to do during the count.
        p.nes_gain = 80;
        p.out_gain = 150;
        QV_AEC_Instance *h = nullptr;
        ASSERT_EQ(QV_AEC_Init(&h, p, aectest::counting_hooks()), 0);
        const long init_allocs = HookCounter::allocs, init_frees = HookCounter::frees;
        // This guards the zero counts below: if Init did not go through the counting hooks, those
        // checks would pass without proving anything.
        EXPECT_GT(init_allocs, 10);
        EXPECT_EQ(init_frees, 0);
        // frees is not cleared because it was just checked to be 0. It runs on through Finish,
        // where it has to reach init_allocs.
        HookCounter::allocs = 0;
        HookCounter::copies = 0;
        HookCounter::fills = 0;
        std::vector<int16_t> out(320);
        for (int f = 0; f < 500; ++f) {
            // The far tone plays for 30 frames of every 50 and then stops, and its pitch steps
            // from 300 to 600 Hz. The stages thus see echo, pauses and changes of signal within
            // one run.
            auto far = sine(320, 300 + f % 7 * 50, f % 50 < 30 ? 9000 : 0, f * 320);
            auto near = noise(320, f, 2000);
            // A third of the far tone is added as echo. The sum stays within 2000 + 3000 = 5000,
            // so the cast loses nothing.
            for (int i = 0; i < 320; ++i) near[i] = static_cast<int16_t>(near[i] + far[i] / 3);
            QV_AEC_Process(h, near.data(), far.data(), out.data());
        }
        EXPECT_EQ(HookCounter::allocs, 0) << flags;
        EXPECT_EQ(HookCounter::frees, 0) << flags;
        EXPECT_EQ(HookCounter::copies, 0) << flags;
        EXPECT_EQ(HookCounter::fills, 0) << flags;
        QV_AEC_Finish(h);
        EXPECT_EQ(HookCounter::frees, init_allocs) << "every allocation released at Finish";
    }
}

// An allocator failing at each step in turn: Init fails cleanly, leaves the
// handle null and releases everything it had built.
TEST(Init, AllocatorFailingAtEachStep) {
    HookCounter::reset();
    QV_AEC_Instance *h = nullptr;
    const QV_AEC_Params p = aectest::device_params();
    // One undisturbed Init counts the allocations. The loop can then fail each of them by index,
    // and it grows by itself when a stage starts to allocate more.
    ASSERT_EQ(QV_AEC_Init(&h, p, aectest::counting_hooks()), 0);
    const long total = HookCounter::allocs;
    QV_AEC_Finish(h);
    std::set<int> codes;
    for (long k = 0; k < total; ++k) {
        HookCounter::reset();
        // This must come after reset so that the chosen step applies to this round only. The index
        // counts from 0, so k = 0 refuses the very first request.
        HookCounter::fail_at = k;
        // A non-null marker shows that Init itself writes null on failure. Starting from null
        // would hide an Init that never touches the handle.
        h = reinterpret_cast<QV_AEC_Instance *>(0x1);
        const int rc = QV_AEC_Init(&h, p, aectest::counting_hooks());
        EXPECT_TRUE(rc == -1 || rc == -117001) << k << ": " << rc;
        codes.insert(rc);
        EXPECT_EQ(h, nullptr) << k;
        // The refused request is counted in allocs but gave no memory. With k = 3 there are 4
        // requests and 3 blocks, so 3 frees are expected.
        EXPECT_EQ(HookCounter::frees, HookCounter::allocs - 1) << "step " << k << " leaked";
        if (k == 0 || k == total - 1) {
            EXPECT_EQ(rc, -1) << k;  // instance record; comfort noise last
        }
    }
    // Both codes have to turn up over the whole run, so a change that folded all failures into one
    // code would be caught.
    EXPECT_EQ(codes, (std::set<int>{-1, -117001}));
}

// Each case starts from a valid set-up and spoils one thing, so the code returned belongs to that
// change alone. The lambdas capture nothing, which lets them convert to the plain function
// pointers in the table.
TEST(Init, RefusedConfigurations) {
    struct Case {
        const char *what;
        void (*change)(QV_AEC_Params &, QV_AEC_Hooks &);
        int rc;
    };
    const Case cases[] = {
        {"no allocate-zeroed hook", [](QV_AEC_Params &, QV_AEC_Hooks &h) { h.alloc_zeroed = nullptr; }, -117008},
        {"no allocate hook", [](QV_AEC_Params &, QV_AEC_Hooks &h) { h.alloc = nullptr; }, -1},
        {"corner above 300", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.shelf_hz = 301; }, -117006},
        {"negative corner", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.shelf_hz = -1; }, -117006},
        {"cap exponent 16", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.cap_exp = 16; }, -117005},
        {"rate below 2N", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.sample_rate = 639; }, -117006},
        {"zero rate", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.sample_rate = 0; }, -117006},
        {"zero frame length", [](QV_AEC_Params &p, QV_AEC_Hooks &) { p.frame_len = 0; }, -117006},
    };
    for (const auto &c : cases) {
        HookCounter::reset();
        QV_AEC_Params p = aectest::device_params();
        QV_AEC_Hooks hooks = aectest::counting_hooks();
        c.change(p, hooks);
        QV_AEC_Instance *h = nullptr;
        EXPECT_EQ(QV_AEC_Init(&h, p, hooks), c.rc) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
        // Here no request is refused by the allocator, so the counts must match exactly, without
        // the one extra request seen in the failing-allocator test. Refusing before any allocation
        // also passes, as 0 equals 0.
        EXPECT_EQ(HookCounter::frees, HookCounter::allocs) << c.what;
    }
    // Edge values that are accepted: exactly 2N, corner 300, exponent 15, no tail.
    QV_AEC_Params p = aectest::device_params();
    // With 320 samples per frame, 2N is 640, so a rate of 640 makes each bin 1 Hz wide and the 300
    // Hz corner falls on bin 300. The cap is 1 << 15 = 32768.
    p.sample_rate = 640;
    p.shelf_hz = 300;
    p.cap_exp = 15;
    p.tail_len = 0;
    Instance inst(p);
    ASSERT_NE(inst.h, nullptr);
    EXPECT_EQ(inst.h->ns->shelf_bins, 300);
    EXPECT_EQ(inst.h->ns->gain_cap, 32768);
    EXPECT_EQ(inst.h->aec->M, 1);
}

TEST(Init, LinksTheStagesAndWritesTheLibrarySlots) {
    QV_AEC_Params p = aectest::device_params(8000);
    Instance inst(p);
    EXPECT_EQ(inst.h->ns->echo, inst.h->aec);
    EXPECT_EQ(inst.h->ns->cng, inst.h->cng);
    EXPECT_EQ(inst.h->aec->M, 5);
    EXPECT_EQ(inst.h->aec->notch_radius, 0.9f);
    // The slots are global to the process and earlier tests ran with counting hooks, so these
    // checks also show that a new Init replaces what an earlier one stored.
    EXPECT_EQ(gfpCalloc, &std::calloc);
    EXPECT_EQ(gfpFree, &std::free);
    EXPECT_EQ(gfpMemset, &std::memset);
    EXPECT_EQ(gfpMemcpy, &std::memcpy);
    EXPECT_EQ(gfpDFTFree, &std::free);
    // Memory from gfpMalloc has to arrive zeroed, unlike that of the C malloc, and it goes back
    // through gfpFree.
    void *b = gfpMalloc(64);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char *>(b)[i], 0);
    gfpFree(b);
    EXPECT_EQ(maximize_range(), 0);
    EXPECT_EQ(get_vad_size(inst.h->aec), 160);
}

// The calls build on one another in a single instance, so their order counts. Return values are 0
// for accepted, -1 for an unknown code and -2 for a value out of range, while code 4 returns the
// gain itself.
TEST(Control, Table) {
    Instance inst(aectest::device_params());
    QV_AEC_Params &w = inst.params();
    ns_state *ns = inst.h->ns;
    EXPECT_EQ(QV_AEC_Control(inst.h, 0, -20), 0);
    EXPECT_EQ(w.ns_level, -20);
    EXPECT_EQ(ns->noise_suppress, -20);
    EXPECT_EQ(QV_AEC_Control(inst.h, 1, -45), 0);
    EXPECT_EQ(ns->echo_suppress, -45);
    EXPECT_EQ(QV_AEC_Control(inst.h, 2, -30), 0);
    EXPECT_EQ(ns->echo_suppress_active, -30);
    EXPECT_EQ(QV_AEC_Control(inst.h, 3, 70), 0);
    EXPECT_EQ(QV_AEC_Control(inst.h, 4, 0), 70);
    EXPECT_EQ(QV_AEC_Control(inst.h, 5, 0), -1);
    EXPECT_EQ(QV_AEC_Control(inst.h, 6, 0x42), 0);
    EXPECT_EQ(w.flags, 0x42);
    EXPECT_EQ(QV_AEC_Control(inst.h, 7, 100), 0);
    // Bins are 16000 / 640 = 25 Hz wide, so a corner of 100 Hz gives 4 bins.
    EXPECT_EQ(ns->shelf_bins, 4);
    EXPECT_EQ(QV_AEC_Control(inst.h, 7, 301), -2);
    // A refused corner is still stored in the parameters, while the bin count in use stays as it
    // was. The cap exponent further down behaves differently and keeps both.
    EXPECT_EQ(w.shelf_hz, 301);
    EXPECT_EQ(ns->shelf_bins, 4);
    EXPECT_EQ(QV_AEC_Control(inst.h, 8, 40), 0);
    EXPECT_EQ(ns->shelf_gain, 40);
    EXPECT_EQ(w.shelf_gain, 100);
    EXPECT_EQ(QV_AEC_Control(inst.h, 9, 150), 0);
    EXPECT_EQ(w.out_gain, 150);
    EXPECT_EQ(QV_AEC_Control(inst.h, 10, 0), -1);
    EXPECT_EQ(QV_AEC_Control(inst.h, 12, 0), -1);
    EXPECT_EQ(QV_AEC_Control(inst.h, -1, 0), -1);
    // Cap exponent: 0..15 only; anything else changes nothing.
    EXPECT_EQ(QV_AEC_Control(inst.h, 11, 15), 0);
    EXPECT_EQ(ns->gain_cap, 32768);
    // The exponent becomes a shift count, so 16 probes the nearest refused value and the others
    // are counts that are undefined or overflow for a 32-bit int. Setting 15 beforehand gives a
    // known state to compare with.
    for (int bad : {16, 31, 32, -1, INT32_MIN}) {
        EXPECT_EQ(QV_AEC_Control(inst.h, 11, bad), -2) << bad;
        EXPECT_EQ(w.cap_exp, 15);
        EXPECT_EQ(ns->cap_exp, 15);
        EXPECT_EQ(ns->gain_cap, 32768);
    }
    EXPECT_EQ(QV_AEC_Control(inst.h, 11, 0), 0);
    EXPECT_EQ(ns->gain_cap, 1);
}

// A NES gain of 0 or below never divides, and extreme gains cannot overflow.
TEST(Pipeline, ExtremeGainsStayDefined) {
    for (int g : {0, -5}) {
        QV_AEC_Params p = aectest::device_params();
        p.flags = QV_AEC_MODE_AEC_NS | QV_AEC_F_CNG;
        Instance inst(p);
        ASSERT_EQ(QV_AEC_Control(inst.h, 3, g), 0);
        std::vector<int16_t> out(320);
        for (int f = 0; f < 20; ++f) {
            auto near = sine(320, 440, 8000, f * 320), far = sine(320, 300, 8000, f * 320);
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
        }
        // The suppressor's output gain is the output gain times 100 over the NES gain: 100 * 100 /
        // 50 would be 200. Gains of 0 and -5 both use 1 as the divisor, which gives 10000.
        EXPECT_EQ(inst.h->ns->out_gain, 100 * 100) << g;  // divisor 1
    }
    QV_AEC_Params p = aectest::device_params();
    p.flags = QV_AEC_MODE_BYPASS | QV_AEC_F_NO_NES_ADAPT;
    p.nes_gain = 1;
    // INT32_MAX * 82 already exceeds 32 bits before a sample is multiplied in, so the product has
    // to be held in 64 bits. A wrapped result could come out with the wrong sign or below the
    // ceiling.
    p.out_gain = INT32_MAX;
    Instance inst(p);
    std::vector<int16_t> near = {1000, -1000, 0, 32767, -32768}, far(5, 0), out(5);
    near.resize(320, 0);
    far.resize(320, 0);
    out.resize(320);
    QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
    EXPECT_EQ(out[0], 29127);
    EXPECT_EQ(out[1], -29127);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 29127);
    EXPECT_EQ(out[4], -29127);
}

// Quiet frames enter spectral placement of the output gain (2, then 1) unless
// flag 0x10 keeps it in the time domain; a loud burst leaves it (3, then 0).
TEST(Placement, QuietFramesEnterSpectralPlacementUnlessFlagged) {
    for (int flags : {0, QV_AEC_F_NO_PLACEMENT}) {
        QV_AEC_Params p = aectest::device_params();
        p.flags = QV_AEC_MODE_AEC_NS | flags;
        p.out_gain = 150;
        Instance inst(p);
        std::vector<int16_t> far(320, 0), out(320);
        std::vector<int> modes;
        for (int f = 0; f < 60; ++f) {
            auto near = noise(320, f, 30);
            // Five loud frames follow forty quiet ones, by which time the quiet state has been
            // entered, so the burst tests the way out.
            if (f >= 40 && f < 45) near = sine(320, 700, 12000, f * 320);
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
            modes.push_back(get_dap_mode(inst.h->ns));
        }
        if (flags) {
            // With the flag set, neither the quiet frames nor the burst may move the mode away
            // from 0.
            for (int m : modes) ASSERT_EQ(m, 0);
            continue;
        }
        // 2 and 3 are passing states that last one frame, on the way in and on the way out. The
        // search for 3 starts at the first 2, so the exit is only accepted after an entry.
        const auto first2 = std::find(modes.begin(), modes.end(), 2);
        ASSERT_NE(first2, modes.end());
        EXPECT_EQ(*(first2 + 1), 1);
        const auto first3 = std::find(first2, modes.end(), 3);
        ASSERT_NE(first3, modes.end());
        EXPECT_EQ(*(first3 + 1), 0);
    }
}

TEST(Pipeline, SilenceInSilenceOutUnlessComfortNoise) {
    for (int flags : {QV_AEC_MODE_AEC_NS, QV_AEC_MODE_NS, QV_AEC_MODE_AEC_NS | QV_AEC_F_CNG}) {
        QV_AEC_Params p = aectest::device_params();
        p.flags = flags;
        Instance inst(p);
        std::vector<int16_t> near(320, 0), far(320, 0), out(320);
        double e = 0;
        for (int f = 0; f < 50; ++f) {
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
            // Energy is added up from the very first frame, so a single non-zero sample at
            // start-up would fail the cases without comfort noise.
            e += aectest::energy(out.data(), 320);
        }
        if (flags & QV_AEC_F_CNG)
            EXPECT_GT(e, 0.0);
        else
            EXPECT_EQ(e, 0.0) << flags;
    }
}

// Instances on several threads at once share the dither positions and the
// comfort-noise seeds; set-up and release are serialised.
TEST(Pipeline, InstancesOnSeveralThreads) {
    std::vector<std::thread> threads;
    // Worker threads only count failures, and the main thread checks the total after joining them
    // all. An ASSERT inside the lambda would leave only the lambda, not the test.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 3; ++round) {
                // Alternating rates make instances with different settings run side by side. Three
                // rounds per thread let set-up and release in one thread overlap with frames being
                // processed in another.
                QV_AEC_Params p = aectest::device_params(t % 2 ? 8000 : 16000);
                p.flags = QV_AEC_MODE_AEC_NS | QV_AEC_F_FAR_DITHER | QV_AEC_F_OUT_DITHER | QV_AEC_F_CNG;
                QV_AEC_Instance *h = nullptr;
                if (QV_AEC_Init(&h, p, aectest::libc_hooks()) != 0) {
                    ++failures;
                    return;
                }
                const int N = p.frame_len;
                std::vector<int16_t> out(N);
                for (int f = 0; f < 20; ++f) {
                    auto near = noise(N, f + t, 3000), far = sine(N, 250, 5000, f * N);
                    QV_AEC_Process(h, near.data(), far.data(), out.data());
                }
                QV_AEC_Finish(h);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures, 0);
}

TEST(Pipeline, NullHandleIsHarmless) {
    std::vector<int16_t> a(320, 5), b(320, 6), out(320, 7);
    QV_AEC_Process(nullptr, a.data(), b.data(), out.data());
    // The output buffer keeps its old content of 7, so a caller with a null handle gets neither
    // silence nor a copy of the near frame.
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(QV_AEC_Control(nullptr, 3, 10), -1);
    QV_AEC_Finish(nullptr);
}

// Dither at full scale saturates; the far frame is dithered in place.
TEST(Dither, SaturatesAtFullScale) {
    QV_AEC_Params p = aectest::device_params();
    p.flags = QV_AEC_MODE_BYPASS | QV_AEC_F_FAR_DITHER | QV_AEC_F_OUT_DITHER | QV_AEC_F_NO_NES_ADAPT;
    Instance inst(p);
    for (int16_t full : {int16_t(32767), int16_t(-32768)}) {
        // Ten frames of 320 samples make 3200 reads, two passes over the 1600 entries, so the
        // largest values of both signs are met.
        for (int f = 0; f < 10; ++f) {
            std::vector<int16_t> near(320, full), far(320, full), out(320);
            QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
            for (int i = 0; i < 320; ++i) {
                if (full > 0) {
                    // The table spans -30 to 27, so the lowest correct value is 32737. A sum that
                    // wrapped instead of saturating would turn negative and fail at once.
                    ASSERT_GE(far[i], 32767 - 30);
                    ASSERT_GE(out[i], 32767 - 30);
                } else {
                    ASSERT_LE(far[i], -32768 + 27);
                    ASSERT_LE(out[i], -32768 + 27);
                }
            }
        }
    }
}

// A frame length that does not divide the table reads on across its end.
TEST(Dither, ReadsWrapAroundTheTable) {
    QV_AEC_Params p = aectest::device_params();
    p.frame_len = 480;
    p.flags = QV_AEC_MODE_BYPASS | QV_AEC_F_FAR_DITHER | QV_AEC_F_NO_NES_ADAPT;
    Instance inst(p);
    std::vector<int16_t> seq, near(480, 0), out(480);
    for (int f = 0; f < 10; ++f) {
        // A far frame of zeros comes back holding the bare table values, which can then be
        // compared directly.
        std::vector<int16_t> far(480, 0);
        QV_AEC_Process(inst.h, near.data(), far.data(), out.data());
        seq.insert(seq.end(), far.begin(), far.end());
    }
    int matches = 0;
    // Earlier tests have moved the shared read position, so every start is tried. From entry 0,
    // for example, the fourth frame would read 1440 to 1599 and then 0 to 319. Exactly one match
    // shows that frames follow on without gaps and that the start is unambiguous.
    for (int start = 0; start < 1600; ++start) {
        bool ok = true;
        for (size_t i = 0; i < seq.size() && ok; ++i) ok = seq[i] == qv_dither_table[(start + i) % 1600];
        matches += ok;
    }
    EXPECT_EQ(matches, 1);
}

TEST(Dither, TableFigures) {
    const int16_t head[16] = {-4, -5, -2, 1, -2, -4, -1, 2, 2, 4, 12, 13, 18, 19, 15, 13};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(qv_dither_table[i], head[i]);
    double e = 0, c = 0, e0 = 0;
    int mn = 0, mx = 0;
    for (int i = 0; i < 1600; ++i) {
        const double v = qv_dither_table[i];
        e += v * v;
        // The comma keeps both sums under the condition, so e0 covers the same 1599 samples as c.
        // Their ratio is the correlation between neighbouring entries, and about 0.90 means the
        // dither changes slowly rather than being white.
        if (i + 1 < 1600) c += v * qv_dither_table[i + 1], e0 += v * v;
        mn = std::min<int>(mn, qv_dither_table[i]);
        mx = std::max<int>(mx, qv_dither_table[i]);
    }
    // The saturation test takes its bounds from these two extremes, so a changed table needs both
    // places updated.
    EXPECT_EQ(mn, -30);
    EXPECT_EQ(mx, 27);
    EXPECT_NEAR(std::sqrt(e / 1600), 9.3, 0.15);
    EXPECT_NEAR(c / e0, 0.90, 0.015);
}

TEST(Library, ExportsTheInterfaceAndHidesTheStages) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's names out of the global scope.
    void *lib = dlopen(SCOPCM_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"QV_AEC_Init", "QV_AEC_Process", "QV_AEC_Control", "QV_AEC_Finish", "gfpCalloc",
                             "gfpFree", "gfpMemset", "gfpMemcpy", "gfpDFTMalloc", "gfpDFTFree", "gfpMalloc",
                             "maximize_range", "get_vad_size", "createBTHardware"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The mangled form of aec_init is looked up as well, because a C++ function would be absent
    // under its plain name even if it were exported.
    for (const char *name : {"aec_init", "noise_suppress_init", "qvr_dft_init", "_Z8aec_initPP9aec_stateiiRK6qv_memii"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;

    using InitFn = int32_t (*)(QV_AEC_Instance **, QV_AEC_Params, QV_AEC_Hooks);
    using ProcFn = void (*)(QV_AEC_Instance *, const int16_t *, int16_t *, int16_t *);
    using FinFn = void (*)(QV_AEC_Instance *);
    // dlsym gives an untyped pointer, so the compiler cannot check these types. They must be kept
    // in step with the header by hand, above all for the two structures passed by value.
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "QV_AEC_Init"));
    auto proc = reinterpret_cast<ProcFn>(dlsym(lib, "QV_AEC_Process"));
    auto fin = reinterpret_cast<FinFn>(dlsym(lib, "QV_AEC_Finish"));
    QV_AEC_Params p = aectest::device_params();
    p.flags = QV_AEC_MODE_BYPASS;
    QV_AEC_Instance *h = nullptr;
    ASSERT_EQ(init(&h, p, aectest::libc_hooks()), 0);
    const auto near = noise(320, 1, 10000);
    std::vector<int16_t> far(320, 0), out(320);
    proc(h, near.data(), far.data(), out.data());
    EXPECT_EQ(out, near);
    // The instance has to be finished before dlclose, since fin points into code that may be
    // unmapped after it.
    fin(h);
    dlclose(lib);
}

}  // namespace
