// The audio DSP daemon: text commands on the reserved socket "dspd".
#include "DiranaControlDaemon.h"

#include <android/log.h>
#include <hu/instance.h>
#include <hu/stopsignals.h>

#include <cerrno>
#include <csignal>
#include <cstring>

int main() {
  // Before any thread starts: each keeps the stop signals blocked, and this
  // thread takes them once the daemon serves.
  if (hu_stop_signals_block() != 0) {
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "cannot block the stop signals (%s)", strerror(errno));
    return 1;
  }
  // A client that goes away while we answer must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  __android_log_print(ANDROID_LOG_INFO, "dspd", "dspd started");
  // Before the board is opened: one copy drives the DSP.
  if (hu_instance_lock("dspd") < 0) return 1;
  auto* daemon = new dspd::DiranaControlDaemon("dspd");
  if (daemon->service()->initHw(false) != 0) {
    const int err = errno;
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "Unable to init dirana3 (%s)", strerror(err));
    delete daemon;
    return -1;
  }
  if (daemon->startListener() != 0) {
    const int err = errno;
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "Unable to start DiranaControlDaemon (%s)", strerror(err));
    delete daemon;
    return -1;
  }
  // Published once it serves. A registry that is not there leaves it
  // unpublished (the audio is served); no thread to serve it is a start
  // that failed.
  const android::status_t published = daemon->service()->publish();
  if (published == android::WOULD_BLOCK || published == android::NO_MEMORY) {
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "Unable to publish dirana_daemon (%s)", strerror(-published));
    delete daemon;
    return -1;
  }
  // Serves until a stop signal; then the daemon's own teardown: the board's
  // calls end at their next pause, the listener stops (what was answered
  // still goes out, within its bound) and the board is closed.
  const int sig = hu_stop_signals_wait();
  __android_log_print(ANDROID_LOG_INFO, "dspd", "dspd stopping (signal %d)", sig);
  delete daemon;
  __android_log_print(ANDROID_LOG_INFO, "dspd", "dspd stopped");
  return 0;
}
