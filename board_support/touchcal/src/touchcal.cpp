// Calibration values for the touch input plug-in: the stored point pairs are
// scaled from the reference screen to the device's axis ranges, then fitted.
#define LOG_TAG "tslib"
#include <touchcal/touchcal.h>

#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <mutex>
#include <unistd.h>

namespace {

constexpr const char* kPointercal = "/data/data/touchscreen.calibration/files/pointercal";
constexpr int32_t kDefaults[20] = {59, 81, 714, 77, 716, 403, 60, 407, 388, 241,
                                   50, 50, 750, 50, 750, 430, 50, 430, 400, 240};

std::mutex g_axes_lock;
input_absinfo g_abs_x{}, g_abs_y{};

// A shortage of memory or descriptors: the stored file may be there, the
// defaults would be a wrong calibration.
bool shortage(int err) { return err == ENOMEM || err == EMFILE || err == ENFILE; }

// Up to 20 space-separated decimal integers over the defaults: false when
// the file could not be looked at for a shortage (errno kept).
bool read_pointercal(int32_t values[20]) {
  const char* name = getenv("TSLIB_CALIBFILE");
  std::string path;
  if (!hu::no_throw(false, [&] {
        path = hu::path(name ? name : kPointercal);
        return true;
      })) {
    ALOGE("pointercal file not read (%s)", strerror(ENOMEM));
    errno = ENOMEM;
    return false;
  }
  // The calibration application's folder: its file is read, a link there
  // is not read through.
  int fd = hu_fixed_open(path.c_str(), O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
  if (fd < 0 && shortage(errno)) {
    int err = errno;
    ALOGE("pointercal file not read (%s)", strerror(err));
    errno = err;
    return false;
  }
  if (fd < 0) {
    ALOGE("open failed for pointercal file set default pointcal");
    return true;
  }
  char buf[201];
  ssize_t n = read(fd, buf, 200);
  close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  char* p = buf;
  for (int i = 0; i < 20; i++) {
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') p++;
    if (!*p) break;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    values[i] = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    p = end;
  }
  return true;
}

// The point scaled to the device's axis; false when it leaves int, where it
// would wrap to some other point.
bool scale(int32_t v, int32_t max, int32_t centre, int32_t* out) {
  int64_t s = static_cast<int64_t>(v) * max / (2 * static_cast<int64_t>(centre));
  if (s < INT32_MIN || s > INT32_MAX) return false;
  *out = static_cast<int32_t>(s);
  return true;
}

// A coefficient that is not finite or does not fit in int maps every touch
// off the screen, and converting it is undefined.
bool fits_int(float v) { return std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f; }

}  // namespace

extern "C" int getMaxMinValues(int fd) {
  input_absinfo x{}, y{};
  if (hu_dev_ioctl(fd, EVIOCGABS(ABS_X), &x) < 0) {
    ALOGE("Error reading absolute controller %d for fd %d\n", 0, fd);
    return -1;
  }
  if (hu_dev_ioctl(fd, EVIOCGABS(ABS_Y), &y) < 0) {
    ALOGE("Error reading absolute controller %d for fd %d\n", 1, fd);
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_axes_lock);
  g_abs_x = x;
  g_abs_y = y;
  return 0;
}

extern "C" int perform_calibration(calibration* cal) {
  float n = 5, x, y, x2, y2, xy, z, zx, zy;
  float det, a, b, c, e, f, i;
  float scaling = 65536.0f;

  x = y = x2 = y2 = xy = 0;
  for (int j = 0; j < 5; j++) {
    x += static_cast<float>(cal->x[j]);
    y += static_cast<float>(cal->y[j]);
    x2 += static_cast<float>(cal->x[j]) * static_cast<float>(cal->x[j]);
    y2 += static_cast<float>(cal->y[j]) * static_cast<float>(cal->y[j]);
    xy += static_cast<float>(cal->x[j]) * static_cast<float>(cal->y[j]);
  }
  det = n * (x2 * y2 - xy * xy) + x * (xy * y - x * y2) + y * (x * xy - y * x2);
  if (det < 0.1f && det > -0.1f) {
    ALOGE("ts_calibrate: determinant is too small -- %f\n", static_cast<double>(det));
    return 0;
  }
  a = (x2 * y2 - xy * xy) / det;
  b = (xy * y - x * y2) / det;
  c = (x * xy - y * x2) / det;
  e = (n * y2 - y * y) / det;
  f = (x * y - n * xy) / det;
  i = (n * x2 - x * x) / det;

  float coef[6];
  z = zx = zy = 0;
  for (int j = 0; j < 5; j++) {
    z += static_cast<float>(cal->xfb[j]);
    zx += static_cast<float>(cal->xfb[j]) * static_cast<float>(cal->x[j]);
    zy += static_cast<float>(cal->xfb[j]) * static_cast<float>(cal->y[j]);
  }
  coef[0] = (a * z + b * zx + c * zy) * scaling;
  coef[1] = (b * z + e * zx + f * zy) * scaling;
  coef[2] = (c * z + f * zx + i * zy) * scaling;

  z = zx = zy = 0;
  for (int j = 0; j < 5; j++) {
    z += static_cast<float>(cal->yfb[j]);
    zx += static_cast<float>(cal->yfb[j]) * static_cast<float>(cal->x[j]);
    zy += static_cast<float>(cal->yfb[j]) * static_cast<float>(cal->y[j]);
  }
  coef[3] = (a * z + b * zx + c * zy) * scaling;
  coef[4] = (b * z + e * zx + f * zy) * scaling;
  coef[5] = (c * z + f * zx + i * zy) * scaling;
  // All or nothing: a failed fit leaves the record's values as they were.
  for (int k = 0; k < 6; k++) {
    if (!fits_int(coef[k])) {
      ALOGE("ts_calibrate: coefficient a%d (%f) does not fit in an int\n", k, static_cast<double>(coef[k]));
      return 0;
    }
  }
  for (int k = 0; k < 6; k++) cal->a[k] = static_cast<int32_t>(coef[k]);
  cal->a[6] = static_cast<int32_t>(scaling);
  return 1;
}

extern "C" int calibrateAndroid(int32_t* out, int fd) {
  int32_t v[20];
  memcpy(v, kDefaults, sizeof v);
  if (!read_pointercal(v)) {
    ALOGE("Calibration failed.\n");
    return -1;
  }
  int32_t cx = v[18], cy = v[19];
  if (cx <= 0 || cy <= 0) {
    // The centre divides every coordinate below.
    ALOGE("pointercal centre (%d, %d) is not on the screen, using the default points", cx, cy);
    memcpy(v, kDefaults, sizeof v);
    cx = v[18];
    cy = v[19];
  }
  if (getMaxMinValues(fd) < 0) {
    ALOGE("Cannot access max and min values of touch screen from kernel");
    return -1;
  }
  int32_t max_x, max_y;
  {
    std::lock_guard<std::mutex> lk(g_axes_lock);
    max_x = g_abs_x.maximum;
    max_y = g_abs_y.maximum;
  }
  calibration cal{};
  for (int j = 0; j < 5; j++) {
    if (!scale(v[2 * j], max_x, cx, &cal.x[j]) || !scale(v[2 * j + 1], max_y, cy, &cal.y[j]) ||
        !scale(v[10 + 2 * j], max_x, cx, &cal.xfb[j]) || !scale(v[10 + 2 * j + 1], max_y, cy, &cal.yfb[j])) {
      ALOGE("pointercal point %d does not fit the touch device's range once scaled", j);
      ALOGE("Calibration failed.\n");
      return -1;
    }
  }
  if (!perform_calibration(&cal)) {
    ALOGE("Calibration failed.\n");
    return -1;
  }
  if (out) memcpy(out, cal.a, sizeof cal.a);
  return 7;
}
