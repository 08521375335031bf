#define LOG_TAG "MicomLinkDaemon"
#include <vlink/MicomLinkDaemon.h>

#include <log/log.h>

int main() {
  MicomLinkDaemon* daemon = new MicomLinkDaemon();
  daemon->run();
  ALOGE("Exit vehiclelinkd");
  delete daemon;
  return 0;
}
