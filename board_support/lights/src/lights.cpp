// Lights module: the display backlight and the button backlight are LED class
// brightness files; the other standard lights are accepted and do nothing.
#define LOG_TAG "lights"
#include <hardware/lights.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr const char* kLcdFile = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* kButtonFile = "/sys/class/leds/button-backlight/brightness";

// Guards the one-time setup of g_lock, which has no static initialiser; light_device_open runs it
// before handing out a device, so locked_write always finds a ready mutex.
pthread_once_t g_init = PTHREAD_ONCE_INIT;
pthread_mutex_t g_lock;
bool g_reported_write_failure = false;  // guarded by g_lock

// One is allocated per successful open and freed in light_device_close. The casts from the
// caller's pointer back to this type hold only while dev stays at offset zero.
struct LightDevice {
  light_device_t dev;  // first: the caller holds a pointer to it
  // Owned by the device and held open until close; -1 for lights without a file.
  int fd;
};

void init_globals() { pthread_mutex_init(&g_lock, nullptr); }

// Turns the colour into a grey level. The weights add up to 256, so the shift by 8 keeps the
// result in 0 to 255: white gives 255, pure green gives 150 * 255 >> 8 = 149. The mask drops the
// top byte.
int rgb_to_brightness(const light_state_t* state) {
  unsigned color = state->color & 0x00ffffffu;
  return static_cast<int>((77 * ((color >> 16) & 0xff) + 150 * ((color >> 8) & 0xff) + 29 * (color & 0xff)) >> 8);
}

// Called with g_lock held.
int write_brightness(int fd, int level) {
  if (fd >= 0) {
    // Large enough for any int with its sign, newline and terminator, so n is the full text
    // length.
    char text[20];
    int n = snprintf(text, sizeof text, "%d\n", level);
    ssize_t w = write(fd, text, static_cast<size_t>(n));
    return w > 0 ? 0 : -errno;
  }
  int err = errno ? errno : EBADF;
  if (!g_reported_write_failure) {
    ALOGE("write failed (%s)\n", strerror(err));
    g_reported_write_failure = true;
  }
  return -err;
}

// One lock serves both backlights, so their writes never overlap.
int locked_write(light_device_t* dev, int level) {
  pthread_mutex_lock(&g_lock);
  int r = write_brightness(reinterpret_cast<LightDevice*>(dev)->fd, level);
  pthread_mutex_unlock(&g_lock);
  return r;
}

int set_light_backlight(light_device_t* dev, const light_state_t* state) {
  return locked_write(dev, rgb_to_brightness(state));
}

int set_light_buttons(light_device_t* dev, const light_state_t* state) {
  int level = rgb_to_brightness(state);
  ALOGE("%s: level=%d", "set_light_buttons", level);
  return locked_write(dev, level);
}

// These four lights are opened with fd -1 and skip locked_write, so the caller sees success.
int set_light_keyboard(light_device_t*, const light_state_t*) { return 0; }
int set_light_battery(light_device_t*, const light_state_t*) { return 0; }
int set_light_notifications(light_device_t*, const light_state_t*) { return 0; }
int set_light_attention(light_device_t*, const light_state_t*) { return 0; }

// Frees the whole LightDevice through its first member, so the pointer is dead afterwards; null is
// accepted.
int light_device_close(hw_device_t* device) {
  auto* d = reinterpret_cast<LightDevice*>(device);
  if (!d) return 0;
  ALOGD(" (%s) fd:%d \n", "light_device_close", d->fd);
  if (d->fd >= 0) close(d->fd);
  free(d);
  return 0;
}

struct LightEntry {
  // Compared with the name passed to open; a later duplicate in the table would win.
  const char* name;
  // Null means there is nothing to open.
  const char* file;
  int (*set)(light_device_t*, const light_state_t*);
};

constexpr LightEntry kLights[] = {
    {LIGHT_ID_BACKLIGHT, kLcdFile, set_light_backlight},
    {LIGHT_ID_BUTTONS, kButtonFile, set_light_buttons},
    {LIGHT_ID_KEYBOARD, nullptr, set_light_keyboard},
    {LIGHT_ID_BATTERY, nullptr, set_light_battery},
    {LIGHT_ID_NOTIFICATIONS, nullptr, set_light_notifications},
    {LIGHT_ID_ATTENTION, nullptr, set_light_attention},
};

int light_device_open(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!name || !device) return -EINVAL;
  const LightEntry* entry = nullptr;
  for (const auto& e : kLights) {
    if (strcmp(e.name, name) == 0) entry = &e;
  }
  if (!entry) return -EINVAL;
  int fd = -1;
  if (entry->file) {
    // The file's name under the path root: without memory for it the open
    // answers as a device it cannot allocate.
    std::string path;
    if (!hu::no_throw(false, [&] {
          path = hu::path(entry->file);
          return true;
        })) {
      ALOGE("can't allocate memory");
      return 12;
    }
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      ALOGE("can't open file '%s' (%s)", entry->file, strerror(errno));
      return -EINVAL;
    }
  }
  pthread_once(&g_init, init_globals);
  auto* d = static_cast<LightDevice*>(calloc(1, sizeof(LightDevice)));
  if (!d) {
    ALOGE("can't allocate memory");
    // No device owns the descriptor yet, so it has to be closed here.
    if (fd >= 0) close(fd);
    return 12;
  }
  d->dev.common.tag = HARDWARE_DEVICE_TAG;
  d->dev.common.version = 0;
  d->dev.common.module = const_cast<hw_module_t*>(module);
  d->dev.common.close = light_device_close;
  // From here on, the caller's set_light goes straight to the handler of the chosen light.
  d->dev.set_light = entry->set;
  d->fd = fd;
  ALOGD(" (%s) fd:%d \n", "light_device_open", fd);
  *device = &d->dev.common;
  return 0;
}

hw_module_methods_t g_methods = {light_device_open};

}  // namespace

extern "C" {
// The hardware loader looks this symbol up by name, hence the C linkage and default visibility.
__attribute__((visibility("default"))) hw_module_t HMI = {
    HARDWARE_MODULE_TAG, 1, 0, LIGHTS_HARDWARE_MODULE_ID, "qvr741x lights module", "board support", &g_methods,
    nullptr, {}};
}
