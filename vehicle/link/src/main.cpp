#define LOG_TAG "MicomLinkDaemon"
#include <vlink/MicomLinkDaemon.h>

#include <hu/instance.h>
#include <hu/stopsignals.h>
#include <log/log.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The daemon a stop signal ends, while its loop may run: the signals'
// thread never reaches one that is being deleted.
std::mutex g_mu;
MicomLinkDaemon* g_running = nullptr;

void stop(int, void*) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_running) g_running->exitLoop();
}

}  // namespace

int main() {
  // Before any thread starts: each keeps the stop signals blocked; a thread
  // of their own takes them and ends the daemon's loop.
  if (hu_stop_signals_block() != 0) {
    ALOGE("cannot block the stop signals (%s)", strerror(errno));
    return 1;
  }
  // Before the serial line is opened: two writers on it would interleave
  // their frames to the micro-controller.
  if (hu_instance_lock("vehiclelinkd") < 0) return 1;
  MicomLinkDaemon* daemon = new MicomLinkDaemon();
  g_running = daemon;
  // A stop signal ends run's loop (one that came before is taken at once);
  // the shutdown then runs here, in the destructor.
  int status = 1;
  if (int err = hu_stop_signals_take(stop, nullptr)) {
    ALOGE("cannot start the stop signals' thread (%s): vehiclelinkd ends", strerror(err));
  } else {
    status = daemon->run() < 0 ? 1 : 0;
    ALOGE("Exit vehiclelinkd");
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_running = nullptr;
  }
  delete daemon;
  return status;
}
