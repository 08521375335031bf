// Test stand-in of the USB accessory adapter's entries.
#include <aap/android_usb.h>
#include <aap/usb_double.h>
#include <hu/devfile.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Plays the USB accessory adapter over sockets, with one configured device at a time. A test adds
// devices by serial, and a successful configure makes one device's socket the active one that
// reads and writes use. A transfer first takes an injected result, then checks for an unplugged
// device, and only then polls and moves bytes. g_mu guards the shared state but is released before
// the poll, so unplug can run while a transfer waits.
struct Device {
  bool aoa = false;
  int fd = -1;
  bool gone = false;
};

std::mutex g_mu;
std::map<std::string, Device> g_devices;
int g_active_fd = -1;
bool g_active_gone = false;
int g_init = 0;
int g_configure = 0;
std::deque<std::pair<int, int>> g_reads, g_writes;
std::map<std::string, int> g_calls;

// Takes and releases g_mu by itself; entries call it before locking, since the mutex is not
// recursive.
void count(const char* e) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls[e]++;
}

// Entries are used in the order they were injected, one per transfer, and errno is written only
// when one was taken.
bool injected(std::deque<std::pair<int, int>>* q, int* r) {
  std::lock_guard<std::mutex> l(g_mu);
  if (q->empty()) return false;
  *r = q->front().first;
  errno = q->front().second;
  q->pop_front();
  return true;
}

int active_fd() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_active_fd;
}

// The configured device has gone: its transfers fail as a vanished node's.
bool active_gone() {
  std::lock_guard<std::mutex> l(g_mu);
  // errno is set only on the true path; the transfers rely on this to choose between ENODEV and
  // EIO.
  if (!g_active_gone) return false;
  errno = ENODEV;
  return true;
}

}  // namespace

namespace usbdouble {

void reset() {
  std::lock_guard<std::mutex> l(g_mu);
  for (auto& d : g_devices)
    if (d.second.fd >= 0) ::close(d.second.fd);
  g_devices.clear();
  g_active_fd = -1;
  g_active_gone = false;
  g_init = g_configure = 0;
  g_reads.clear();
  g_writes.clear();
  g_calls.clear();
}

void add_device(const std::string& serial, bool accessory_mode, int fd) {
  std::lock_guard<std::mutex> l(g_mu);
  // Adding a serial again clears its gone mark, but transfers use the new socket only after
  // another configure.
  g_devices[serial] = Device{accessory_mode, fd};
}

void set_init_result(int r) {
  std::lock_guard<std::mutex> l(g_mu);
  g_init = r;
}

void set_configure_result(int r) {
  std::lock_guard<std::mutex> l(g_mu);
  g_configure = r;
}

void inject_read(int result, int err) {
  std::lock_guard<std::mutex> l(g_mu);
  g_reads.emplace_back(result, err);
}

void inject_write(int result, int err) {
  std::lock_guard<std::mutex> l(g_mu);
  g_writes.emplace_back(result, err);
}

void unplug(const std::string& serial) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_devices.find(serial);
  if (it == g_devices.end() || it->second.gone) return;
  it->second.gone = true;
  // Set under the same lock as the shutdown, so a woken transfer finds the flag and reports
  // ENODEV, not EIO.
  if (it->second.fd >= 0 && it->second.fd == g_active_fd) g_active_gone = true;
  // Wakes a transfer that waits on it.
  if (it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
}

int calls(const std::string& entry) {
  std::lock_guard<std::mutex> l(g_mu);
  // find keeps a query for an uncalled entry from adding it to the map.
  auto it = g_calls.find(entry);
  return it == g_calls.end() ? 0 : it->second;
}

}  // namespace usbdouble

extern "C" int32_t android_usb_init(void) {
  count("init");
  std::lock_guard<std::mutex> l(g_mu);
  return g_init;
}

extern "C" int32_t android_usb_check_aoa_mode_with_serial_id(const char* serial) {
  count("check");
  std::lock_guard<std::mutex> l(g_mu);
  if (serial == nullptr) return -1;
  auto it = g_devices.find(serial);
  return it != g_devices.end() && it->second.aoa && !it->second.gone ? 1 : 0;
}

extern "C" int32_t android_usb_configure_aoa_device(const char* serial) {
  count("configure");
  std::lock_guard<std::mutex> l(g_mu);
  if (serial == nullptr) return -1;
  auto it = g_devices.find(serial);
  if (it == g_devices.end() || it->second.gone) return -1;
  // A scripted failure leaves the previously active socket in use. The accessory mode is not
  // looked at here.
  if (g_configure == 0) {
    g_active_fd = it->second.fd;
    g_active_gone = false;
  }
  return g_configure;
}

extern "C" int32_t android_usb_bulk_transfer_write(const uint8_t* buffer, int32_t length,
                                                   int32_t timeout_ms) {
  count("write");
  int r;
  // Injected results come first, so they work even with no device configured.
  if (injected(&g_writes, &r)) return r;
  if (active_gone()) return -1;
  int fd = active_fd();
  pollfd p{fd, POLLOUT, 0};
  int w = hu_dev_poll(&p, 1, timeout_ms);
  if (w == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // MSG_DONTWAIT keeps the send from blocking past the timeout, and MSG_NOSIGNAL turns a closed
  // peer into an error instead of SIGPIPE. A short send returns the smaller count.
  ssize_t n = w > 0 ? ::send(fd, buffer, (size_t)length, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
  if (n < 0) {
    if (!active_gone()) errno = EIO;
    return -1;
  }
  return (int32_t)n;
}

extern "C" int32_t android_usb_bulk_transfer_read(uint8_t* buffer, int32_t length,
                                                  int32_t timeout_ms) {
  count("read");
  int r;
  if (injected(&g_reads, &r)) return r;
  if (active_gone()) return -1;
  int fd = active_fd();
  pollfd p{fd, POLLIN, 0};
  int w = hu_dev_poll(&p, 1, timeout_ms);
  if (w == 0) return 0;  // the Java side answers a time-out with no bytes
  ssize_t n = w > 0 ? ::recv(fd, buffer, (size_t)length, MSG_DONTWAIT) : -1;
  // recv gives 0 when the peer has closed or the socket was shut down; that becomes -1, so 0 from
  // this entry means only a timeout, unless a test injects it.
  if (n <= 0) {
    if (!active_gone()) errno = EIO;
    return -1;
  }
  return (int32_t)n;
}

// Only counted: the active socket stays usable, and reset is what closes descriptors.
extern "C" int32_t android_usb_release_interface(const char*) {
  count("release");
  return 0;
}

extern "C" void android_usb_close(const char*) { count("close"); }

extern "C" void android_usb_exit(void) { count("exit"); }
