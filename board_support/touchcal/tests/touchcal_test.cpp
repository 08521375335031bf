// Calibration against the simulated touch device, with pointercal files under
// the path root.
#include <touchcal/touchcal.h>

#include <hu/devfile.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/plantedlink.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/touchdev.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>

namespace {

constexpr const char* kPointercal = "/data/data/touchscreen.calibration/files/pointercal";
constexpr std::array<int32_t, 20> kDefaults = {59, 81, 714, 77, 716, 403, 60, 407, 388, 241,
                                               50, 50, 750, 50, 750, 430, 50, 430, 400, 240};
using Values = std::array<int32_t, 7>;

std::string join(const std::array<int32_t, 20>& v, int scale = 1) {
  std::string s;
  for (int32_t x : v) s += std::to_string(static_cast<int64_t>(x) * scale) + " ";
  return s;
}

// The fit of five pairs given directly in device coordinates.
Values fit(const std::array<int32_t, 20>& v) {
  calibration cal{};
  for (int j = 0; j < 5; j++) {
    cal.x[j] = v[2 * j];
    cal.y[j] = v[2 * j + 1];
    cal.xfb[j] = v[10 + 2 * j];
    cal.yfb[j] = v[11 + 2 * j];
  }
  EXPECT_EQ(1, perform_calibration(&cal));
  Values out;
  std::copy(cal.a, cal.a + 7, out.begin());
  return out;
}

class TouchcalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TSLIB_CALIBFILE");
    fd_ = hu_dev_open(dev_.path().c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { hu_dev_close(fd_); }
  int run(Values& out) { return calibrateAndroid(out.data(), fd_); }

  hu::test::TempRoot root_;
  hu::sim::TouchDev dev_;
  int fd_ = -1;
};

TEST_F(TouchcalTest, DefaultsAreUnscaledOnTheReferenceScreen) {
  hu::LogCapture log;
  Values out{};
  ASSERT_EQ(7, run(out));
  EXPECT_TRUE(log.contains("open failed for pointercal file set default pointcal", "tslib"));
  EXPECT_EQ(fit(kDefaults), out);
  EXPECT_EQ(65536, out[6]);
  // The fitted map takes the centre touch point near the screen centre.
  double sx = (out[0] + out[1] * 388.0 + out[2] * 241.0) / out[6];
  double sy = (out[3] + out[4] * 388.0 + out[5] * 241.0) / out[6];
  EXPECT_NEAR(400, sx, 2);
  EXPECT_NEAR(240, sy, 2);
  EXPECT_EQ(2, dev_.axis_reads());
}

TEST_F(TouchcalTest, PointsScaleToTheAxisMaxima) {
  dev_.set_range(4095, 4095);
  Values out{};
  ASSERT_EQ(7, run(out));
  std::array<int32_t, 20> scaled{};
  for (int i = 0; i < 20; i++) scaled[i] = kDefaults[i] * 4095 / (i % 2 ? 480 : 800);
  EXPECT_EQ(302, scaled[0]);
  EXPECT_EQ(691, scaled[1]);
  EXPECT_EQ(fit(scaled), out);
}

TEST_F(TouchcalTest, PointercalFileReplacesTheValuesItHas) {
  struct Case {
    const char* name;
    std::string text;
    std::array<int32_t, 20> expect;
  };
  std::array<int32_t, 20> shifted = kDefaults;
  for (int i = 0; i < 10; i++) shifted[i] += 7;
  std::array<int32_t, 20> partial = kDefaults;
  partial[0] = 70;
  partial[1] = 90;
  partial[2] = 700;
  Case cases[] = {
      {"full", join(shifted), shifted},
      {"fewer than 20", "70 90 700\n", partial},
      {"empty", "", kDefaults},
      {"trailing garbage", join(shifted) + "12 13 x", shifted},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hu::test::write_file(kPointercal, c.text));
    Values out{};
    ASSERT_EQ(7, run(out)) << c.name;
    EXPECT_EQ(fit(c.expect), out) << c.name;
  }
  // TSLIB_CALIBFILE names another file.
  ASSERT_TRUE(hu::test::write_file("/data/other", join(shifted)));
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(kDefaults)));
  setenv("TSLIB_CALIBFILE", "/data/other", 1);
  Values out{};
  ASSERT_EQ(7, run(out));
  unsetenv("TSLIB_CALIBFILE");
  EXPECT_EQ(fit(shifted), out);
}

TEST_F(TouchcalTest, LargeCoordinatesScaleWithoutOverflow) {
  // A file recorded at 1000 times the reference size, on a 4095 x 4095 device:
  // the products pass 2^31 but the result is the defaults' own.
  dev_.set_range(4095, 4095);
  Values expect{};
  ASSERT_EQ(7, run(expect));
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(kDefaults, 1000)));
  Values out{};
  ASSERT_EQ(7, run(out));
  EXPECT_EQ(expect, out);
}

TEST_F(TouchcalTest, CentreOffTheScreenFallsBackToTheDefaults) {
  Values expect = fit(kDefaults);
  for (const char* centre : {"0 240", "400 0", "-400 240", "400 -1"}) {
    std::array<int32_t, 20> v = kDefaults;
    for (int i = 0; i < 10; i++) v[i] += 3;
    std::string text = join(v).substr(0, 0);
    for (int i = 0; i < 18; i++) text += std::to_string(v[i]) + " ";
    text += centre;
    ASSERT_TRUE(hu::test::write_file(kPointercal, text));
    hu::LogCapture log;
    Values out{};
    ASSERT_EQ(7, run(out)) << centre;
    EXPECT_EQ(expect, out) << centre;
    EXPECT_TRUE(log.contains("using the default points", "tslib")) << centre;
  }
}

TEST_F(TouchcalTest, IdenticalPointsFail) {
  std::array<int32_t, 20> v = kDefaults;
  for (int i = 0; i < 10; i++) v[i] = 100;
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(v)));
  hu::LogCapture log;
  Values out{};
  out.fill(-5);
  EXPECT_EQ(-1, run(out));
  EXPECT_TRUE(log.contains("ts_calibrate: determinant is too small -- 0.0", "tslib"));
  EXPECT_TRUE(log.contains("Calibration failed.\n", "tslib"));
  EXPECT_EQ(-5, out[0]);  // untouched
}

// Values whose fit cannot be a calibration: every one fails with -1 and its
// log line, and leaves the caller's values as they were (the fit's
// coefficients were converted to int past its range, undefined, and a huge
// screen y gave 7 with a3..a5 all INT32_MIN).
TEST_F(TouchcalTest, UnfittableValuesFailAndKeepTheCalibration) {
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  struct Case {
    const char* name;
    std::array<int32_t, 20> values;
    int range;  // axis maxima of the device, both
    const char* log;
  };
  auto with = [](std::initializer_list<std::pair<int, int32_t>> edits) {
    std::array<int32_t, 20> v = kDefaults;
    for (auto [i, x] : edits) v[i] = x;
    return v;
  };
  const Case cases[] = {
      {"screen y of the first point 2147483647", with({{11, kMax}}), 480, "coefficient a3 ("},
      {"screen x of the first point -2147483648", with({{10, kMin}}), 480, "coefficient a0 ("},
      {"touch points at 2147483647", with({{0, kMax}, {1, kMax}, {2, kMax}, {3, kMax}, {4, kMax}, {5, kMax},
                                           {6, kMax}, {7, kMax}, {8, kMax}, {9, kMax}}),
       480, "coefficient a0 ("},
      {"touch points on one line", with({{0, 100}, {1, 100}, {2, 200}, {3, 200}, {4, 300}, {5, 300}, {6, 400},
                                         {7, 400}, {8, 250}, {9, 250}}),
       480, "determinant is too small"},
      {"screen y 2147483647 scaled to a 4095 device", with({{11, kMax}}), 4095,
       "pointercal point 0 does not fit the touch device's range once scaled"},
      {"touch x -2147483648 scaled to a 4095 device", with({{0, kMin}}), 4095,
       "pointercal point 0 does not fit the touch device's range once scaled"},
  };
  for (const Case& c : cases) {
    dev_.set_range(c.range == 480 ? 800 : c.range, c.range);
    ASSERT_TRUE(hu::test::write_file(kPointercal, join(c.values)));
    hu::LogCapture log;
    Values out{};
    out.fill(-5);
    EXPECT_EQ(-1, run(out)) << c.name;
    EXPECT_TRUE(log.contains(c.log, "tslib")) << c.name;
    EXPECT_TRUE(log.contains("Calibration failed.\n", "tslib")) << c.name;
    EXPECT_EQ(out, (Values{-5, -5, -5, -5, -5, -5, -5})) << c.name;
  }
  // The fit itself leaves the record's values alone when it fails.
  calibration cal{};
  for (int j = 0; j < 5; j++) {
    cal.x[j] = kDefaults[2 * j];
    cal.y[j] = kDefaults[2 * j + 1];
    cal.xfb[j] = kDefaults[10 + 2 * j];
    cal.yfb[j] = kDefaults[11 + 2 * j];
  }
  cal.yfb[0] = kMax;
  for (int32_t& a : cal.a) a = 9;
  EXPECT_EQ(0, perform_calibration(&cal));
  for (int32_t a : cal.a) EXPECT_EQ(9, a);
  // A good file afterwards calibrates as before.
  dev_.set_range(800, 480);
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(kDefaults)));
  Values out{};
  ASSERT_EQ(7, run(out));
  EXPECT_EQ(fit(kDefaults), out);
}

TEST_F(TouchcalTest, FailingAxisReadsFail) {
  for (int axis : {ABS_X, ABS_Y}) {
    ASSERT_EQ(0, hu_dev_fail_request(dev_.path().c_str(), EVIOCGABS(axis), EIO, 1));
    hu::LogCapture log;
    Values out{};
    EXPECT_EQ(-1, run(out)) << axis;
    EXPECT_TRUE(log.contains("Error reading absolute controller " + std::to_string(axis) + " for fd " +
                             std::to_string(fd_)))
        << axis;
    EXPECT_TRUE(log.contains("Cannot access max and min values of touch screen from kernel"));
    EXPECT_EQ(-1, getMaxMinValues(-1));  // not a device at all
  }
}

// Each entry with each of its allocations failing, then with 0 to 5
// descriptors free: done as with memory, or (calibrateAndroid) -1 with the
// output untouched; never the default points in place of a stored file,
// never an exception, no descriptor kept.
TEST_F(TouchcalTest, ShortOfMemoryOrDescriptors) {
  hu::test::start_hang_guard();
  std::array<int32_t, 20> shifted = kDefaults;
  for (int i = 0; i < 10; i++) shifted[i] += 7;
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(shifted)));
  const Values stored = fit(shifted);
  const Values untouched = {1, 2, 3, 4, 5, 6, 7};
  calibration cal{};
  for (int j = 0; j < 5; j++) {
    cal.x[j] = shifted[2 * j];
    cal.y[j] = shifted[2 * j + 1];
    cal.xfb[j] = shifted[10 + 2 * j];
    cal.yfb[j] = shifted[11 + 2 * j];
  }
  Values out = untouched;
  struct Entry {
    const char* what;
    std::function<int()> call;
    int done;           // the answer with memory and descriptors
    bool may_refuse;    // -1 short of memory or descriptors
  } entries[] = {
      {"calibrateAndroid", [&] { return calibrateAndroid(out.data(), fd_); }, 7, true},
      {"getMaxMinValues", [&] { return getMaxMinValues(fd_); }, 0, false},
      {"perform_calibration",
       [&] {
         calibration c = cal;
         return perform_calibration(&c);
       },
       1, false},
  };
  for (const Entry& e : entries) {
    const int fds = hu::test::process_fds(getpid());
    const auto check = [&](const std::string& at, int r) {
      if (e.may_refuse && r == -1) {
        EXPECT_EQ(untouched, out) << at;
      } else {
        EXPECT_EQ(e.done, r) << at;
        if (e.may_refuse) {
          EXPECT_EQ(stored, out) << at;
        }
      }
      out = untouched;
      EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
    };
    EXPECT_GE(hu::test::walk_failing_allocations(
                  e.what, e.call,
                  [&](long n, bool, int r) { check(std::string(e.what) + ", allocation " + std::to_string(n), r); }),
              0);
    hu::test::walk_descriptor_limits(e.what, e.call, [&](int extra, int r) {
      check(std::string(e.what) + ", " + std::to_string(extra) + " descriptors free", r);
    });
  }
}

}  // namespace

// The pointercal file lies in the calibration application's folder: a link
// there is not read through (the defaults are used, nothing of its target),
// and the target keeps its bytes; the application's own file is read.
TEST_F(TouchcalTest, ALinkAtThePointercalNameIsNotReadThrough) {
  using hu::test::Plant;
  std::array<int32_t, 20> shifted = kDefaults;
  for (int i = 0; i < 10; i++) shifted[i] += 9;
  const std::string at = hu::path(kPointercal);
  for (Plant p : {Plant::kSymlink, Plant::kHardLink}) {
    SCOPED_TRACE(hu::test::plant_name(p));
    hu::test::Secret secret("pointercal", join(shifted));
    ASSERT_TRUE(secret.ok());
    hu_mkdirs("/data/data/touchscreen.calibration/files", 0771);
    ASSERT_TRUE(hu::test::plant(p, secret, at));
    hu::LogCapture log;
    Values out{};
    ASSERT_EQ(7, run(out));
    EXPECT_EQ(fit(kDefaults), out);
    EXPECT_TRUE(log.contains("open failed for pointercal file set default pointcal", "tslib"));
    EXPECT_EQ("", secret.changed());
  }
  if (geteuid() != 0) return;  // a file of another user needs root to be made
  ASSERT_EQ(0, unlink(at.c_str()));
  ASSERT_TRUE(hu::test::write_file(kPointercal, join(shifted)));
  ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
  Values out{};
  ASSERT_EQ(7, run(out));
  EXPECT_EQ(fit(shifted), out);
}
