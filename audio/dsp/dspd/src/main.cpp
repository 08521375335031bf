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
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "Unable to init dirana3 (%s)", strerror(errno));
    delete daemon;
    return -1;
  }
  if (daemon->startListener() != 0) {
    __android_log_print(ANDROID_LOG_ERROR, "dspd", "Unable to start DiranaControlDaemon (%s)", strerror(errno));
    return -1;
  }
  for (;;) hu_sleep_ns(1000LL * 1000000000LL);
}
