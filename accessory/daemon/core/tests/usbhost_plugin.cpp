// A USB host-mode plug-in for tests; its init answers USBHOST_INIT_RESULT.
// It records its calls; a test that opens the same file (dlopen) reads the
// record and sets the answers.
#include <mutex>
#include <string>

#ifndef USBHOST_INIT_RESULT
#define USBHOST_INIT_RESULT 0
#endif

namespace {
std::mutex g_mu;
std::string g_calls;
int g_supported = 1;
int g_to_host = 0;
void note(const std::string& call) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_calls += call + ";";
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int ipod_platform_init(void) { return USBHOST_INIT_RESULT; }
__attribute__((visibility("default"))) int ipod_is_host_mode_supported(int bus, int address, int) {
  note("supported(" + std::to_string(bus) + "," + std::to_string(address) + ")");
  std::lock_guard<std::mutex> lk(g_mu);
  return g_supported;
}
__attribute__((visibility("default"))) int ipod_to_host_mode(void) {
  note("to_host");
  std::lock_guard<std::mutex> lk(g_mu);
  return g_to_host;
}
__attribute__((visibility("default"))) int ipod_to_device_mode(void) {
  note("to_device");
  return 0;
}
// Test side.
__attribute__((visibility("default"))) void usbhost_test_set(int supported, int to_host) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_supported = supported;
  g_to_host = to_host;
  g_calls.clear();
}
__attribute__((visibility("default"))) const char* usbhost_test_calls(void) {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_mu);
  copy = g_calls;
  return copy.c_str();
}
}
