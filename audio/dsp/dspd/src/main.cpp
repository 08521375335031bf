// The audio DSP daemon: text commands on the reserved socket "dspd".
#include "DiranaControlDaemon.h"

#include <android/log.h>
#include <hu/clock.h>
#include <hu/instance.h>

#include <cerrno>
#include <csignal>
#include <cstring>

int main() {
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
  for (;;) hu_sleep_ns(1000LL * 1000000000LL);
}
