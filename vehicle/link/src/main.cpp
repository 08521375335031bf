#define LOG_TAG "MicomLinkDaemon"
#include <vlink/MicomLinkDaemon.h>

#include <hu/instance.h>
#include <log/log.h>

int main() {
  // Before the serial line is opened: two writers on it would interleave
  // their frames to the micro-controller.
  if (hu_instance_lock("vehiclelinkd") < 0) return 1;
  MicomLinkDaemon* daemon = new MicomLinkDaemon();
  int status = daemon->run() < 0 ? 1 : 0;
  ALOGE("Exit vehiclelinkd");
  delete daemon;
  return status;
}
