#define LOG_TAG "appledevd"
#include <appledevd/appledevd.h>
#include <hu/stopsignals.h>
#include <iap1/iap1.h>
#include <log/log.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

int g_stop_fd = -1;

// On the stop signals' thread: the loop sees the descriptor turn readable.
void ask_stop(int, void*) {
  const uint64_t one = 1;
  ssize_t w = write(g_stop_fd, &one, sizeof one);
  (void)w;  // only a full counter fails, and it is readable then
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: each keeps the stop signals blocked; a thread
  // of their own takes them and ends the daemon's loop, whose clean-up runs.
  if (hu_stop_signals_block() != 0) {
    ALOGE("cannot block the stop signals (%s)", strerror(errno));
    return 1;
  }
  g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stop_fd < 0) {
    ALOGE("cannot make the stop descriptor (%s)", strerror(errno));
    return 1;
  }
  if (int err = hu_stop_signals_take(ask_stop, nullptr)) {
    ALOGE("cannot start the stop signals' thread (%s)", strerror(err));
    return 1;
  }
  appledevd_set_stop_fd(g_stop_fd);
  appledevd_set_iap1_handler(iap1_handler_process);
  const int status = appledevd_main(argc, argv);
  if (const int sig = hu_stop_signal()) ALOGI("iPod_daemon stopped (signal %d), status %d", sig, status);
  return status;
}
